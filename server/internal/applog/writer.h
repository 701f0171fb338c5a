// Byte sinks, the asynchronous writer in front of standard error and the
// shared line logger that stamps each line with the time of day.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/sync/timer.h"

namespace corvanta::applog {

struct WriteResult {
  size_t n = 0;
  base::Error err;
};

// Where log bytes go. Thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual WriteResult Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own, retrying short writes.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  WriteResult Write(std::string_view data) override;

 private:
  int fd_;
};

namespace detail {

inline constexpr size_t kQueueLines = 1024;
inline constexpr size_t kMaxQueuedLine = 65536;
inline constexpr size_t kBatchBytes = 65536;
inline constexpr base::Duration kFlushInterval = 100 * base::Millisecond;

// Hands lines to a flusher task through a bounded queue. A line that finds
// the queue full, is too large, or comes after Close is written straight to
// the target, so no line is lost and no logging thread waits for room.
class asyncWriter final : public Sink {
 public:
  explicit asyncWriter(Sink& target, const base::Clock& clock = base::RealClock());
  // Closes the writer.
  ~asyncWriter() override;
  asyncWriter(const asyncWriter&) = delete;
  asyncWriter& operator=(const asyncWriter&) = delete;

  WriteResult Write(std::string_view data) override;
  // Returns when every line accepted before the call is on the target.
  void Flush();
  // Writes out what is queued, stops the flusher and waits for it.
  void Close();

 private:
  WriteResult WriteDirect(std::string_view data);
  void WriteOut(std::string& buf);
  void DrainInto(std::string& buf);
  void RunFlusher(base::Ticker ticker);

  Sink& target_;
  base::Chan<std::string> queue_{kQueueLines};
  base::Signal stop_;
  base::Signal done_;
  base::Chan<base::Signal> flush_req_{0};
  std::shared_mutex close_mu_;
  std::once_flag close_once_;
  bool closed_ = false;  // guarded by close_mu_
  std::mutex sync_mu_;   // held around every write to target_
  base::TaskGroup tasks_;
};

// Writes `text` to standard error without any writer in between.
void fallbackStderrWrite(std::string_view text);

}  // namespace detail

// Prefixes each line with the local time of day (with microseconds when
// colours are on) and hands it to its sink in one write.
class LineLogger {
 public:
  LineLogger(Sink& out, bool microseconds, const base::Clock& clock = base::RealClock())
      : out_(out), microseconds_(microseconds), clock_(clock) {}

  // Writes `message` as one line, adding the newline when it is missing.
  void Print(std::string_view message);

 private:
  Sink& out_;
  bool microseconds_;
  const base::Clock& clock_;
};

// The line logger of the process, writing to standard error through the
// process writer. Any code may print through it.
LineLogger& SharedLineLogger();

}  // namespace corvanta::applog
