#include "server/internal/relayagent/e2egateway/memconn.h"

#include <algorithm>
#include <cstring>

#include "server/internal/relayagent/e2egateway/errors.h"

namespace corvanta::relayagent::e2egateway::detail {

memStream::memStream(const base::Clock& clock, reserveFunc reserve, releaseFunc release)
    : clock_(clock), reserve_(std::move(reserve)), release_(std::move(release)) {}

memStream::~memStream() {
  readTimer_.Stop();
  writeTimer_.Stop();
}

bool memStream::deadlinePassedLocked(const base::Time& deadline) const {
  return !deadline.IsZero() && !clock_.Now().Before(deadline);
}

void memStream::drainedLocked() { (void)drained_.TrySend(true); }

ioResult memStream::read(std::span<char> p) {
  if (p.empty()) return {};
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The deadline wins even over buffered data.
    if (deadlinePassedLocked(readDeadline_)) return {0, netadapter::ErrTimeout};
    if (buffered_ > 0) {
      chunk& head = chunks_.front();
      const size_t n = std::min(head.len - head.read, p.size());
      std::memcpy(p.data(), head.data.get() + head.read, n);
      head.read += n;
      buffered_ -= static_cast<int64_t>(n);
      if (head.read == head.len) {
        // Space comes back only when a whole chunk leaves.
        const int64_t cap = static_cast<int64_t>(head.cap);
        chunks_.pop_front();
        allocated_ -= cap;
        if (buffered_ == 0) drainedLocked();
        if (release_) release_(cap + kMemStreamChunkOverhead);
        spaceCond_.notify_all();
      }
      return {n, {}};
    }
    if (readClosed_) return {0, base::ErrClosedPipe};
    if (writeClosed_) return {0, base::ErrEOF};
    dataCond_.wait(lock);
  }
}

ioResult memStream::write(std::span<const char> p) {
  std::unique_lock<std::mutex> lock(mu_);
  if (p.empty()) return {};
  size_t done = 0;
  // The reader is woken once the bytes are in, or before this waits for
  // room: a wake-up per chunk cost a context switch each under load.
  struct wakeReader {
    std::condition_variable& cond;
    const size_t& done;
    ~wakeReader() {
      if (done > 0) cond.notify_all();
    }
  } wake{dataCond_, done};
  while (done < p.size()) {
    if (deadlinePassedLocked(writeDeadline_)) return {done, netadapter::ErrTimeout};
    if (readClosed_ || writeClosed_) return {done, base::ErrClosedPipe};
    while (chunks_.empty() || chunks_.back().len == chunks_.back().cap) {
      if (readClosed_ || writeClosed_) return {done, base::ErrClosedPipe};
      if (deadlinePassedLocked(writeDeadline_)) return {done, netadapter::ErrTimeout};
      if (allocated_ < kMemStreamCapBytes) {
        const int64_t cap = std::min(kMemStreamChunkBytes, kMemStreamCapBytes - allocated_);
        if (reserve_ && !reserve_(cap + kMemStreamChunkOverhead)) return {done, ErrBackpressure};
        chunks_.push_back(chunk{std::unique_ptr<char[]>(new char[static_cast<size_t>(cap)]),
                                static_cast<size_t>(cap), 0, 0});
        allocated_ += cap;
      } else {
        if (done > 0) dataCond_.notify_all();
        spaceCond_.wait(lock);
      }
    }
    chunk& tail = chunks_.back();
    const size_t n = std::min(tail.cap - tail.len, p.size() - done);
    std::memcpy(tail.data.get() + tail.len, p.data() + done, n);
    tail.len += n;
    buffered_ += static_cast<int64_t>(n);
    done += n;
  }
  return {done, {}};
}

void memStream::setDeadline(base::Time t, base::Time& deadline, base::Timer& timer, std::condition_variable& cond) {
  std::lock_guard<std::mutex> lock(mu_);
  deadline = t;
  timer.Stop();
  timer = base::Timer();
  if (t.IsZero()) return;
  const base::Duration left = t.Sub(clock_.Now());
  if (left <= base::Duration(0)) {
    cond.notify_all();
    return;
  }
  // The waiter wakes, finds the deadline passed and fails.
  timer = base::AfterFunc(clock_, left, [weak = weak_from_this(), &cond] {
    if (std::shared_ptr<memStream> self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->mu_);
      cond.notify_all();
    }
  });
}

void memStream::setReadDeadline(base::Time t) { setDeadline(t, readDeadline_, readTimer_, dataCond_); }

void memStream::setWriteDeadline(base::Time t) { setDeadline(t, writeDeadline_, writeTimer_, spaceCond_); }

void memStream::close(bool& flag, base::Timer& timer) {
  std::lock_guard<std::mutex> lock(mu_);
  flag = true;
  timer.Stop();
  timer = base::Timer();
  dataCond_.notify_all();
  spaceCond_.notify_all();
}

void memStream::closeWrite() { close(writeClosed_, writeTimer_); }

void memStream::closeRead() { close(readClosed_, readTimer_); }

bool memStream::waitDrained(base::Duration timeout) {
  base::Timer timer = base::NewTimer(clock_, timeout);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (buffered_ == 0) {
        timer.Stop();
        return true;
      }
    }
    // A signal left from an earlier drain only costs one more look.
    if (base::Select({drained_.RecvCase(), timer.C().RecvCase()}) == 1) return false;
  }
}

void memStream::discardLocked() {
  for (const chunk& c : chunks_) {
    const int64_t charge = static_cast<int64_t>(c.cap) + kMemStreamChunkOverhead;
    if (release_ && charge > 0) release_(charge);
  }
  chunks_.clear();
  buffered_ = 0;
  allocated_ = 0;
  drainedLocked();
}

void memStream::discard() {
  std::lock_guard<std::mutex> lock(mu_);
  discardLocked();
  spaceCond_.notify_all();
}

int64_t memStream::buffered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buffered_;
}

int64_t memStream::allocated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return allocated_;
}

memConn::~memConn() { (void)Close(); }

base::Result<size_t> memConn::Read(std::span<char> buf) {
  ioResult r = rd_->read(buf);
  if (r.err) return r.err;
  return r.n;
}

base::Error memConn::Write(std::span<const char> data) { return wr_->write(data).err; }

base::Error memConn::Close() {
  std::call_once(closeOnce_, [this] {
    wr_->closeWrite();
    rd_->closeRead();
  });
  return {};
}

void memConn::discardBuffers() {
  rd_->discard();
  wr_->discard();
}

std::pair<std::unique_ptr<memConn>, std::unique_ptr<memConn>> newBudgetedMemConnPairWithRemote(
    std::string remote, reserveFunc reserve, releaseFunc release, const base::Clock& clock) {
  auto s1 = std::make_shared<memStream>(clock, reserve, release);
  auto s2 = std::make_shared<memStream>(clock, std::move(reserve), std::move(release));
  if (remote.empty()) remote = kMemConnDefaultAddr;
  auto served = std::make_unique<memConn>(s2, s1, kMemConnDefaultAddr, remote);
  auto dialled = std::make_unique<memConn>(s1, s2, remote, kMemConnDefaultAddr);
  return {std::move(served), std::move(dialled)};
}

memListener::memListener(std::unique_ptr<netadapter::Conn> conn, std::string addr) : addr_(std::move(addr)) {
  if (conn) (void)connCh_.TrySend(std::move(conn));
}

base::Result<std::unique_ptr<netadapter::Conn>> memListener::Accept() {
  std::optional<std::unique_ptr<netadapter::Conn>> conn;
  if (base::Select({connCh_.RecvCase(&conn), base::SignalCase(closed_)}) == 0 && conn && *conn) {
    return std::move(*conn);
  }
  return netadapter::ErrClosedConn;
}

base::Error memListener::Close() {
  closed_.Fire();
  return {};
}

}  // namespace corvanta::relayagent::e2egateway::detail
