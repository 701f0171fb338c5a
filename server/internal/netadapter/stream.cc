// Streams over descriptors and Conns, run on the calling thread, and the
// deadlines that close them.
#include "server/internal/netadapter/stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format/format.h"
#include "server/internal/netadapter/fdconn.h"

namespace corvanta::netadapter::detail {

namespace asio_error = boost::asio::error;

size_t Stream::ReadSome(std::span<char> out, error_code& ec) {
  ec = {};
  if (pending_off_ < pending_.size() && !out.empty()) {
    size_t n = std::min(out.size(), pending_.size() - pending_off_);
    std::memcpy(out.data(), pending_.data() + pending_off_, n);
    pending_off_ += n;
    if (pending_off_ == pending_.size()) {
      pending_.clear();
      pending_off_ = 0;
    }
    return n;
  }
  if (closed()) {
    ec = asio_error::operation_aborted;
    return 0;
  }
  // Only a deadline interrupts reads.
  if (read_interrupted_.load(std::memory_order_acquire)) {
    ec = asio_error::timed_out;
    return 0;
  }
  if (out.empty()) return 0;
  size_t n = DoReadSome(out, ec);
  if (ec && closed()) {
    ec = asio_error::operation_aborted;
  } else if (ec && read_interrupted_.load(std::memory_order_acquire)) {
    ec = asio_error::timed_out;
  }
  return n;
}

error_code Stream::Write(ConstBuffers bufs) {
  if (closed()) return asio_error::operation_aborted;
  error_code ec = DoWrite(bufs);
  if (ec && closed()) ec = asio_error::operation_aborted;
  return ec;
}

void Stream::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  DoClose();
}

void Stream::InterruptRead() {
  if (closed() || read_interrupted_.exchange(true, std::memory_order_acq_rel)) return;
  DoInterruptRead();
}

void Stream::Prepend(std::string_view bytes) {
  pending_ = std::string(bytes) + pending_.substr(pending_off_);
  pending_off_ = 0;
}

namespace {

// The deadline of the operation running on this thread, if any: set by
// Deadline::Begin, put back by Deadline::End.
thread_local Deadline::State* current_op = nullptr;

// Called by a stream that reports its waits before it waits for the peer;
// false when the operation's deadline has passed already.
bool EnterWait(const Stream* s, bool read);
void LeaveWait(const Stream* s);

// A socket that is never connected: Close puts it in the place of a
// closed stream's descriptor.
int DeadSocket() {
  static const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd;
}

// Calls on the caller's thread, telling their deadline when they wait: a
// write tries the socket without blocking and waits in poll(2) only when it
// must; a read waits in the call. Close wakes the waits through shutdown(2)
// and then swaps a dead socket in for the descriptor: the connection is
// released (and the peer sees it go, with a reset when our side left bytes
// unread) once no call uses it any more, while the descriptor's number stays
// taken until the destructor, so that a call still in progress cannot reach a
// file opened later.
class FdStream final : public Stream {
 public:
  FdStream(int fd, std::string local, std::string remote) : Stream(std::move(local), std::move(remote), false), fd_(fd) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  }
  ~FdStream() override { ::close(fd_); }

  bool ReportsWaits() const override { return true; }

 protected:
  // A read mostly waits for the peer, so it waits inside the call itself
  // (a poll first would cost two system calls per message): bytes taken just
  // as the deadline passes are returned, with the stream closed after them.
  size_t DoReadSome(std::span<char> out, error_code& ec) override {
    for (;;) {
      if (!EnterWait(this, true)) {
        InterruptRead();
        ec = asio_error::timed_out;
        return 0;
      }
      ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
      const int err = errno;
      LeaveWait(this);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio_error::eof;
        return 0;
      }
      if (err == EINTR) continue;
      ec = error_code(err, boost::system::system_category());
      return 0;
    }
  }

  error_code DoWrite(ConstBuffers bufs) override {
    iovec iov[16];
    size_t first = 0, skip = 0;  // the next buffer and the bytes of it already sent
    while (first < bufs.size()) {
      size_t count = 0;
      for (size_t i = first; i < bufs.size() && count < std::size(iov); ++i) {
        std::string_view b = bufs[i].substr(i == first ? skip : 0);
        if (b.empty()) continue;
        iov[count++] = iovec{const_cast<char*>(b.data()), b.size()};
      }
      if (count == 0) return {};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (auto ec = WaitWritable()) return ec;
          continue;
        }
        return error_code(errno, boost::system::system_category());
      }
      auto sent = static_cast<size_t>(n);
      while (first < bufs.size() && sent >= bufs[first].size() - skip) {
        sent -= bufs[first].size() - skip;
        ++first;
        skip = 0;
      }
      skip += sent;
    }
    return {};
  }

  // A read blocked in recv(2) returns at once with the end of the stream.
  void DoInterruptRead() override { ::shutdown(fd_, SHUT_RD); }

  void DoClose() override {
    ::shutdown(fd_, SHUT_RDWR);
    if (int dead = DeadSocket(); dead >= 0) ::dup3(dead, fd_, O_CLOEXEC);
  }

 private:
  // Waits until the socket takes more, is closed, or the operation's
  // deadline passes (which closes the stream).
  error_code WaitWritable() {
    if (!EnterWait(this, false)) {
      Close();
      return asio_error::timed_out;
    }
    pollfd p{fd_, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, -1);
    } while (r < 0 && errno == EINTR);
    const int err = errno;
    LeaveWait(this);
    if (r < 0) return error_code(err, boost::system::system_category());
    return {};
  }

  const int fd_;
};

// A Conn of unknown kind: it is blocking and thread-safe already.
class ConnStream final : public Stream {
 public:
  explicit ConnStream(std::unique_ptr<Conn> conn)
      : Stream(conn->LocalAddr(), conn->RemoteAddr(), false), conn_(std::move(conn)) {}

 protected:
  size_t DoReadSome(std::span<char> out, error_code& ec) override {
    auto r = conn_->Read(out);
    if (r.ok()) return *r;
    ec = base::Is(r.error(), ErrEOF) ? error_code(asio_error::eof) : error_code(asio_error::connection_reset);
    return 0;
  }

  error_code DoWrite(ConstBuffers bufs) override {
    // Small pieces go out as one write: the Conn may frame each write.
    constexpr size_t kCoalesce = 16 << 10;
    size_t total = 0;
    for (auto b : bufs) total += b.size();
    if (bufs.size() > 1 && total <= kCoalesce) {
      std::string joined;
      joined.reserve(total);
      for (auto b : bufs) joined.append(b);
      return Put(joined);
    }
    for (auto b : bufs) {
      if (auto ec = Put(b)) return ec;
    }
    return {};
  }

  void DoClose() override { (void)conn_->Close(); }

 private:
  error_code Put(std::string_view b) {
    if (b.empty()) return {};
    if (conn_->Write(std::span<const char>(b.data(), b.size()))) return asio_error::broken_pipe;
    return {};
  }

  std::unique_ptr<Conn> conn_;
};

}  // namespace

std::shared_ptr<Stream> MakeFdStream(int fd, std::string local, std::string remote) {
  return std::make_shared<FdStream>(fd, std::move(local), std::move(remote));
}

std::shared_ptr<Stream> StreamFromConn(std::unique_ptr<Conn> conn) {
  if (auto* fc = dynamic_cast<FdConn*>(conn.get())) {
    std::string local = fc->LocalAddr(), remote = fc->RemoteAddr();
    if (int fd = fc->ReleaseFd(); fd >= 0) return MakeFdStream(fd, std::move(local), std::move(remote));
  }
  return std::make_shared<ConnStream>(std::move(conn));
}

const base::Clock& ClockOr(const base::Clock* clock) { return clock ? *clock : base::RealClock(); }

// On the real clock the alarm is left in place between operations and moved
// only when the deadline comes closer, so that the usual pattern (a
// deadline a little ahead, renewed before each call) costs no timer work per
// call. On other clocks an alarm exists only while an operation is pending,
// which is what tests of timeouts wait for.
struct Deadline::State {
  explicit State(const base::Clock& c) : clock(c), lazy(&c == &base::RealClock()) {}

  void ArmLocked();

  const base::Clock& clock;
  const bool lazy;
  std::mutex mu;
  base::Time deadline;
  bool active = false;
  bool fired = false;
  // The pending operation is blocked on its peer (streams that report
  // their waits), or always taken to be (the others).
  bool waiting = false;
  bool waiting_read = false;  // what it waits for: reads are interrupted, writes closed
  bool reports_waits = false;
  base::Time armed;  // when the alarm goes off; zero: no alarm
  std::weak_ptr<Stream> stream;
  const Stream* target = nullptr;  // the pending operation's, for its waits
  State* outer = nullptr;          // the operation this one runs inside, on this thread
  std::weak_ptr<State> self;
  base::Alarm alarm;
};

namespace {

bool EnterWait(const Stream* s, bool read) {
  Deadline::State* st = current_op;
  if (st == nullptr || st->target != s) return true;
  std::lock_guard lock(st->mu);
  if (st->fired) return false;
  st->waiting = true;
  st->waiting_read = read;
  return true;
}

void LeaveWait(const Stream* s) {
  Deadline::State* st = current_op;
  if (st == nullptr || st->target != s) return;
  std::lock_guard lock(st->mu);
  st->waiting = false;
}

}  // namespace

void Deadline::State::ArmLocked() {
  alarm.Stop();
  armed = deadline;
  base::Duration left = deadline.Sub(clock.Now());
  alarm = clock.Schedule(clock.SteadyNow() + left, [weak = self] {
    auto s = weak.lock();
    if (!s) return;
    std::shared_ptr<Stream> target;
    bool read = false;
    {
      std::lock_guard lock(s->mu);
      s->armed = base::Time();
      if (!s->active || s->deadline.IsZero()) return;
      if (s->clock.Now().Before(s->deadline)) {
        s->ArmLocked();  // moved later while pending
        return;
      }
      s->fired = true;
      // An operation that is not waiting may have completed already (its
      // thread not yet past End): it fails only if it comes to wait.
      if (s->waiting || !s->reports_waits) target = s->stream.lock();
      read = s->waiting && s->waiting_read;
    }
    if (target && read) {
      target->InterruptRead();
    } else if (target) {
      target->Close();
    }
  });
}

Deadline::Deadline(const base::Clock& clock) : s_(std::make_shared<State>(clock)) { s_->self = s_; }

Deadline::~Deadline() {
  std::lock_guard lock(s_->mu);
  s_->alarm.Stop();
}

void Deadline::Set(base::Time t) {
  std::lock_guard lock(s_->mu);
  s_->deadline = t;
  if (s_->active && !t.IsZero() && (s_->armed.IsZero() || t.Before(s_->armed))) s_->ArmLocked();
}

bool Deadline::Begin(const std::shared_ptr<Stream>& s) {
  State& st = *s_;
  std::lock_guard lock(st.mu);
  if (!st.deadline.IsZero() && !st.clock.Now().Before(st.deadline)) return false;
  st.active = true;
  st.fired = false;
  st.waiting = false;
  st.reports_waits = s && s->ReportsWaits();
  st.stream = s;
  st.target = s.get();
  if (current_op != &st) {
    st.outer = current_op;
    current_op = &st;
  }
  if (!st.deadline.IsZero() && (st.armed.IsZero() || st.deadline.Before(st.armed))) st.ArmLocked();
  return true;
}

bool Deadline::End() {
  State& st = *s_;
  std::lock_guard lock(st.mu);
  if (current_op == &st) {
    current_op = st.outer;
    st.outer = nullptr;
  }
  st.active = false;
  st.waiting = false;
  st.stream.reset();
  st.target = nullptr;
  if (!st.lazy && !st.armed.IsZero()) {
    st.alarm.Stop();
    st.armed = base::Time();
  }
  return st.fired;
}

base::Error NetError(std::string_view op, const OpResult& r, const Stream& s) {
  if (r.timed_out || r.ec == asio_error::timed_out) return base::Errorf("%s: %w", op, ErrTimeout);
  if (r.ec == asio_error::eof) return ErrEOF;
  if (s.closed() && (r.ec == asio_error::operation_aborted || r.ec == asio_error::bad_descriptor)) {
    return base::Errorf("%s: %w", op, ErrClosedConn);
  }
  return base::Errorf("%s: %s", op, r.ec.message());
}

namespace {

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidFieldName(name)) return;
  out.append(name).append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

}  // namespace corvanta::netadapter::detail
