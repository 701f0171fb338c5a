// For targets that decode protobuf: the library's complaints about hostile
// input (one per bad string field) are counted, not printed.
#pragma once

#include <atomic>
#include <cstdint>

#include "server/internal/wirepb/protolog.h"

namespace corvanta::fuzz {

inline void CountProtobufLogs() {
  static std::atomic<uint64_t> messages{0};
  wirepb::SetProtobufLogSink([](wirepb::ProtobufLogLevel, std::string_view, int, std::string_view) { ++messages; });
}

}  // namespace corvanta::fuzz
