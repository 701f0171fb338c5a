#include "server/internal/applog/writer.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/sync/select.h"
#include "base/time/time.h"

namespace corvanta::applog {

WriteResult FdSink::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, base::Errno(errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, base::Error()};
}

namespace detail {

asyncWriter::asyncWriter(Sink& target, const base::Clock& clock) : target_(target) {
  base::Ticker ticker = base::NewTicker(clock, kFlushInterval);
  base::Error err = base::Go(tasks_, "applog-flush", [this, ticker] { RunFlusher(ticker); });
  if (err) {
    // Without a flusher every line has to go straight to the target.
    ticker.Stop();
    closed_ = true;
    std::call_once(close_once_, [] {});
    done_.Fire();
  }
}

asyncWriter::~asyncWriter() { Close(); }

WriteResult asyncWriter::WriteDirect(std::string_view data) {
  std::lock_guard lock(sync_mu_);
  return target_.Write(data);
}

WriteResult asyncWriter::Write(std::string_view data) {
  if (data.empty()) return {};
  std::shared_lock lock(close_mu_);
  if (closed_) {
    lock.unlock();
    return WriteDirect(data);
  }
  // Holding close_mu_ shared until the line is queued lets Close wait for it,
  // so the flusher's last pass sees every queued line.
  if (data.size() > kMaxQueuedLine) return WriteDirect(data);
  if (!queue_.TrySend(std::string(data))) return WriteDirect(data);
  return {data.size(), base::Error()};
}

void asyncWriter::WriteOut(std::string& buf) {
  if (buf.empty()) return;
  {
    std::lock_guard lock(sync_mu_);
    (void)target_.Write(buf);  // nobody is left to tell about a failed batch
  }
  buf.clear();
}

void asyncWriter::DrainInto(std::string& buf) {
  while (std::optional<std::string> line = queue_.TryRecv()) buf += *line;
}

void asyncWriter::RunFlusher(base::Ticker ticker) {
  std::string buf;
  for (;;) {
    std::optional<base::Time> tick;
    std::optional<base::Signal> reply;
    std::optional<std::string> line;
    const int chosen = base::Select({ticker.C().RecvCase(&tick), flush_req_.RecvCase(&reply),
                                     queue_.RecvCase(&line), base::SignalCase(stop_)});
    switch (chosen) {
      case 0:
        WriteOut(buf);
        break;
      case 1:
        DrainInto(buf);
        WriteOut(buf);
        if (reply) reply->Fire();
        break;
      case 2:
        // Take what else is waiting now rather than one select per line, but
        // no more than a queue's worth so flush and stop requests get a turn.
        for (size_t taken = 1;; ++taken) {
          buf += *line;
          if (buf.size() >= kBatchBytes) WriteOut(buf);
          if (taken == kQueueLines || !(line = queue_.TryRecv())) break;
        }
        break;
      default:
        DrainInto(buf);
        WriteOut(buf);
        ticker.Stop();
        done_.Fire();
        return;
    }
  }
}

void asyncWriter::Flush() {
  base::Signal reply;
  if (base::Select({flush_req_.SendCase(reply), base::SignalCase(done_)}) == 0) {
    reply.Wait();
    return;
  }
  std::string buf;
  DrainInto(buf);
  if (!buf.empty()) (void)WriteDirect(buf);
}

void asyncWriter::Close() {
  std::call_once(close_once_, [this] {
    std::unique_lock lock(close_mu_);
    closed_ = true;
    stop_.Fire();
  });
  done_.Wait();
}

void fallbackStderrWrite(std::string_view text) {
  FdSink err(STDERR_FILENO);
  (void)err.Write(text);
}

}  // namespace detail

namespace {

// `v` in exactly `width` decimal digits, zero-padded.
void AppendDigits(std::string& out, int v, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

}  // namespace

void LineLogger::Print(std::string_view message) {
  const base::Time::Fields t = clock_.Now().Local().Civil();
  std::string line;
  line.reserve(16 + message.size() + 1);
  AppendDigits(line, t.hour, 2);
  line += ':';
  AppendDigits(line, t.minute, 2);
  line += ':';
  AppendDigits(line, t.second, 2);
  if (microseconds_) {
    line += '.';
    AppendDigits(line, t.nanosecond / 1000, 6);
  }
  line += ' ';
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  (void)out_.Write(line);
}

}  // namespace corvanta::applog
