#include "server/internal/wirepb/protolog.h"

#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace corvanta::wirepb {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

// Shared so that a message being delivered keeps its sink alive while another
// thread replaces it.
std::shared_ptr<const ProtobufLogSink>& CurrentSink() {
  static std::shared_ptr<const ProtobufLogSink> sink;
  return sink;
}

const char* LevelText(ProtobufLogLevel level) {
  switch (level) {
    case ProtobufLogLevel::kInfo:
      return "INFO";
    case ProtobufLogLevel::kWarning:
      return "WARNING";
    case ProtobufLogLevel::kError:
      return "ERROR";
    case ProtobufLogLevel::kFatal:
      return "FATAL";
  }
  return "ERROR";
}

ProtobufLogLevel FromLibrary(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return ProtobufLogLevel::kInfo;
    case google::protobuf::LOGLEVEL_WARNING:
      return ProtobufLogLevel::kWarning;
    case google::protobuf::LOGLEVEL_ERROR:
      return ProtobufLogLevel::kError;
    case google::protobuf::LOGLEVEL_FATAL:
      return ProtobufLogLevel::kFatal;
  }
  return ProtobufLogLevel::kError;
}

void Handler(google::protobuf::LogLevel library_level, const char* filename, int line,
             const std::string& message) {
  const ProtobufLogLevel level = FromLibrary(library_level);
  std::shared_ptr<const ProtobufLogSink> sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = CurrentSink();
  }
  const std::string_view file = filename != nullptr ? filename : "";
  if (sink) {
    (*sink)(level, file, line, message);
    return;
  }
  if (level == ProtobufLogLevel::kInfo) return;
  // One write per line so that concurrent messages do not interleave.
  std::string text = std::string("protobuf ") + LevelText(level) + " " + std::string(file) + ":" +
                     std::to_string(line) + ": " + message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

void RouteProtobufLog() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&Handler); });
}

void SetProtobufLogSink(ProtobufLogSink sink) {
  std::shared_ptr<const ProtobufLogSink> next;
  if (sink) next = std::make_shared<const ProtobufLogSink>(std::move(sink));
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    CurrentSink() = std::move(next);
  }
  RouteProtobufLog();
}

}  // namespace corvanta::wirepb
