// Routes the protobuf library's own log output (parse warnings, invalid UTF-8
// reports, fatal checks) to a sink that the process log plugs in. Until a sink
// is set, warnings and worse go to standard error as one line each.
#pragma once

#include <functional>
#include <string_view>

namespace corvanta::wirepb {

enum class ProtobufLogLevel { kInfo, kWarning, kError, kFatal };

using ProtobufLogSink =
    std::function<void(ProtobufLogLevel level, std::string_view file, int line, std::string_view message)>;

// Sends every later protobuf log message to `sink`; an empty sink restores the
// standard-error default. Safe to call from any thread.
void SetProtobufLogSink(ProtobufLogSink sink);

// Installs the routing with the current sink. Idempotent; the codec helpers
// call it, so code that only encodes and decodes need not.
void RouteProtobufLog();

}  // namespace corvanta::wirepb
