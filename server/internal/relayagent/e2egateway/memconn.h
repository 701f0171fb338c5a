// In-process connections for serving logical streams over the internal
// routes: each direction a bounded, chunked byte pipe whose chunk memory is
// charged to the session's byte budget, with deadlines on the injected
// clock, half-close and drain; and a listener that hands out one such
// connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/error/io.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/sync/timer.h"
#include "base/time/time.h"
#include "server/internal/netadapter/conn.h"

namespace corvanta::relayagent::e2egateway::detail {

inline constexpr int64_t kMemStreamCapBytes = 1'048'576;
inline constexpr int64_t kMemStreamChunkBytes = 16'384;
// Charged per chunk beyond its capacity, for the chunk's own bookkeeping.
inline constexpr int64_t kMemStreamChunkOverhead = 64;

// Asked before a chunk is added (false refuses it) and told when one leaves;
// both are called with the stream's lock held, so they must not call back
// into the stream.
using reserveFunc = std::function<bool(int64_t)>;
using releaseFunc = std::function<void(int64_t)>;

// What a read or a write did: bytes moved, and why it stopped short.
struct ioResult {
  size_t n = 0;
  base::Error err;
};

// One direction of bytes between one writing and one reading task. Held by
// shared_ptr: deadline timers keep only a weak reference.
class memStream : public std::enable_shared_from_this<memStream> {
 public:
  memStream(const base::Clock& clock, reserveFunc reserve, releaseFunc release);
  ~memStream();
  memStream(const memStream&) = delete;
  memStream& operator=(const memStream&) = delete;

  // Up to p.size() bytes from the oldest chunk (a read never spans chunks);
  // waits for data. Past the read deadline "i/o timeout", after closeRead
  // the closed-pipe error, after closeWrite end-of-stream, each once nothing
  // is buffered (the deadline even when something is).
  ioResult read(std::span<char> p);
  // All of p, waiting for room; stops short with the deadline, the
  // closed-pipe or the "backpressure" error, the bytes copied before staying
  // buffered.
  ioResult write(std::span<const char> p);
  // The zero time clears a deadline.
  void setReadDeadline(base::Time t);
  void setWriteDeadline(base::Time t);
  // Neither discards data: the reader still gets what is buffered.
  void closeWrite();
  void closeRead();
  // True once nothing is buffered; false when `timeout` passes first.
  bool waitDrained(base::Duration timeout);
  // Drops every chunk, returning its charge; does not close.
  void discard();

  int64_t buffered() const;
  int64_t allocated() const;

 private:
  struct chunk {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
    size_t len = 0;
    size_t read = 0;
  };
  bool deadlinePassedLocked(const base::Time& deadline) const;
  void setDeadline(base::Time t, base::Time& deadline, base::Timer& timer, std::condition_variable& cond);
  // Sets a closed flag and drops the timer of that direction.
  void close(bool& flag, base::Timer& timer);
  void discardLocked();
  void drainedLocked();

  const base::Clock& clock_;
  const reserveFunc reserve_;
  const releaseFunc release_;
  // Receives a signal whenever nothing is buffered any more.
  const base::Chan<bool> drained_{1};

  mutable std::mutex mu_;
  std::condition_variable dataCond_;   // readers wait here
  std::condition_variable spaceCond_;  // writers wait here
  std::deque<chunk> chunks_;           // oldest first
  int64_t buffered_ = 0;
  int64_t allocated_ = 0;
  bool writeClosed_ = false;
  bool readClosed_ = false;
  base::Time readDeadline_, writeDeadline_;
  base::Timer readTimer_, writeTimer_;
};

// One end of an in-process connection.
class memConn final : public netadapter::Conn {
 public:
  memConn(std::shared_ptr<memStream> rd, std::shared_ptr<memStream> wr, std::string local, std::string remote)
      : rd_(std::move(rd)), wr_(std::move(wr)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~memConn() override;

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error Write(std::span<const char> data) override;
  // Closes writing, then reading; once.
  base::Error Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  void SetReadDeadline(base::Time t) override { rd_->setReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { wr_->setWriteDeadline(t); }

  // Drops what both directions buffer.
  void discardBuffers();
  // Whether the peer read everything written within `timeout`.
  bool waitWriteDrained(base::Duration timeout) { return wr_->waitDrained(timeout); }

 private:
  const std::shared_ptr<memStream> rd_, wr_;
  const std::string local_, remote_;
  std::once_flag closeOnce_;
};

inline constexpr char kMemConnDefaultAddr[] = "127.0.0.1:0";

// Two connected ends whose chunks are charged through reserve and release.
// The first is served (local 127.0.0.1:0, remote `remote` or 127.0.0.1:0),
// the second dialled through (addresses swapped).
std::pair<std::unique_ptr<memConn>, std::unique_ptr<memConn>> newBudgetedMemConnPairWithRemote(
    std::string remote, reserveFunc reserve, releaseFunc release, const base::Clock& clock = base::RealClock());

// Hands out one connection, then waits in Accept until closed.
class memListener {
 public:
  explicit memListener(std::unique_ptr<netadapter::Conn> conn, std::string addr = kMemConnDefaultAddr);
  // The connection, or netadapter::ErrClosedConn once closed.
  base::Result<std::unique_ptr<netadapter::Conn>> Accept();
  base::Error Close();
  std::string Addr() const { return addr_; }

 private:
  const base::Chan<std::unique_ptr<netadapter::Conn>> connCh_{1};
  const base::Signal closed_;
  const std::string addr_;
};

}  // namespace corvanta::relayagent::e2egateway::detail
