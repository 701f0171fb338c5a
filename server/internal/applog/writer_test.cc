#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/signal.h"
#include "server/internal/applog/writer.h"

namespace corvanta::applog {
namespace {

using detail::asyncWriter;

// Records every write with the thread that made it; can hold one write until
// released.
class RecordingSink final : public Sink {
 public:
  struct Record {
    std::string data;
    std::thread::id thread;
  };

  WriteResult Write(std::string_view data) override {
    if (hold_next_.exchange(false)) {
      entered_.Fire();
      release_.Wait();
    }
    std::lock_guard lock(mu_);
    records_.push_back({std::string(data), std::this_thread::get_id()});
    written_.Fire();
    return {data.size(), base::Error()};
  }

  void HoldNextWrite() { hold_next_ = true; }
  const base::Signal& Entered() const { return entered_; }
  void Release() { release_.Fire(); }
  const base::Signal& Written() const { return written_; }
  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::string All() const {
    std::string out;
    for (const Record& r : Records()) out += r.data;
    return out;
  }

 private:
  std::atomic<bool> hold_next_{false};
  base::Signal entered_, release_, written_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Whether thread `tid` of this process sleeps in a futex wait, as a thread
// blocked on a mutex does.
bool BlockedInFutex(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[64] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with(std::to_string(SYS_futex) + " ");
}

TEST(AsyncWriter, EmptyWriteTouchesNothing) {
  base::FakeClock clock;
  RecordingSink sink;
  asyncWriter w(sink, clock);
  WriteResult r = w.Write("");
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.ok());
  w.Flush();
  EXPECT_TRUE(sink.Records().empty());
}

TEST(AsyncWriter, LinesOverTheLimitBypassTheQueue) {
  base::FakeClock clock;
  RecordingSink sink;
  asyncWriter w(sink, clock);
  const std::string at_limit(detail::kMaxQueuedLine, 'q');
  const std::string over_limit(detail::kMaxQueuedLine + 1, 'd');
  EXPECT_EQ(w.Write(at_limit).n, at_limit.size());
  EXPECT_EQ(w.Write(over_limit).n, over_limit.size());
  w.Flush();
  std::vector<RecordingSink::Record> records = sink.Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    // Only the oversized line is written by the caller's own thread.
    EXPECT_EQ(r.thread == std::this_thread::get_id(), r.data == over_limit) << r.data.size();
  }
}

TEST(AsyncWriter, FlushReturnsOnlyWhenEveryEarlierLineIsOut) {
  base::FakeClock clock;  // never advanced: only Flush writes
  RecordingSink sink;
  asyncWriter w(sink, clock);
  std::string want;
  for (int i = 0; i < 100; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    want += line;
    ASSERT_EQ(w.Write(line).n, line.size());
  }
  w.Flush();
  EXPECT_EQ(sink.All(), want);
  EXPECT_EQ(sink.Records().size(), 1u) << "queued lines leave in one batch";
}

TEST(AsyncWriter, TicksWriteOutTheBuffer) {
  base::FakeClock clock;
  RecordingSink sink;
  asyncWriter w(sink, clock);
  w.Write("tick\n");
  // Each tick writes what the flusher has taken by then; keep ticking until
  // it has taken the line.
  while (!sink.Written().WaitFor(10 * base::Millisecond)) clock.Advance(detail::kFlushInterval);
  EXPECT_EQ(sink.All(), "tick\n");
}

TEST(AsyncWriter, FullQueueWritesDirectlyAndDropsNothing) {
  base::FakeClock clock;
  RecordingSink sink;
  asyncWriter w(sink, clock);

  // Hold the flusher inside a slow write of the first line.
  sink.HoldNextWrite();
  w.Write("first\n");
  std::thread flusher_kick([&] { w.Flush(); });
  sink.Entered().Wait();

  std::string queued;
  for (size_t i = 0; i < detail::kQueueLines; ++i) {
    const std::string line = "q" + std::to_string(i) + "\n";
    queued += line;
    WriteResult r = w.Write(line);
    ASSERT_EQ(r.n, line.size());
  }

  // The next line cannot be queued; it waits only for the target's lock,
  // which the stuck flusher holds.
  std::atomic<pid_t> writer_tid{0};
  std::thread::id overflow_id;
  WriteResult direct;
  std::thread overflow([&] {
    overflow_id = std::this_thread::get_id();
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    direct = w.Write("overflow\n");
  });
  while (writer_tid == 0 || !BlockedInFutex(writer_tid)) std::this_thread::yield();
  sink.Release();
  overflow.join();
  flusher_kick.join();
  EXPECT_EQ(direct.n, std::string("overflow\n").size());

  w.Flush();
  std::vector<RecordingSink::Record> records = sink.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].data, "first\n");
  EXPECT_EQ(records[1].data, "overflow\n");
  EXPECT_EQ(records[1].thread, overflow_id);
  EXPECT_EQ(records[2].data, queued);
}

TEST(AsyncWriter, CloseDrainsAndLaterWritesGoDirect) {
  base::FakeClock clock;
  RecordingSink sink;
  asyncWriter w(sink, clock);
  w.Write("before\n");
  w.Close();
  EXPECT_EQ(sink.All(), "before\n");
  w.Close();  // returns at once
  EXPECT_EQ(w.Write("after\n").n, 6u);
  std::vector<RecordingSink::Record> records = sink.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].data, "after\n");
  EXPECT_EQ(records[1].thread, std::this_thread::get_id());
  w.Flush();  // finds the flusher gone and returns
  EXPECT_EQ(sink.Records().size(), 2u);
}

}  // namespace
}  // namespace corvanta::applog
