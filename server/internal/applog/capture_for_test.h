// A logger wired to an in-memory sink, for tests of entry lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "server/internal/applog/applog.h"
#include "server/internal/applog/colors.h"
#include "server/internal/applog/stream.h"
#include "server/internal/applog/writer.h"

namespace corvanta::applog::testing {

class CaptureSink final : public Sink {
 public:
  WriteResult Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    return {data.size(), base::Error()};
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// Lines come out without the time prefix, which the tests of the line logger
// check on their own.
struct CapturedLog {
  explicit CapturedLog(const detail::Palette& palette = detail::PlainPalette())
      : line(sink, palette.on, clock), stream(detail::kStreamCapacity, clock), logger(palette, line, stream) {}

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const std::string& w : sink.Writes()) {
      const size_t space = w.find(' ');
      std::string body = w.substr(space + 1);
      if (!body.empty() && body.back() == '\n') body.pop_back();
      out.push_back(std::move(body));
    }
    return out;
  }

  base::FakeClock clock;
  CaptureSink sink;
  LineLogger line;
  detail::logStream stream;
  detail::runtimeLogger logger;
};

}  // namespace corvanta::applog::testing
