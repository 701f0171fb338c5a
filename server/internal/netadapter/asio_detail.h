// Private to this package's .cc files: the Asio runtime, the type-erased
// stream every transport is seen through, and blocking waits for
// asynchronous operations. Never include it from a public header.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/time/time.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/netadapter/conn.h"

namespace corvanta::netadapter {
class ResponseWriter;
}

namespace corvanta::netadapter::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// The process's I/O threads. Only short completion work runs there.
asio::io_context& IoContext();
Strand NewStrand();
const base::Clock& ClockOr(const base::Clock* clock);

inline constexpr size_t kMaxWriteBuffers = 8;
struct WriteBuffers {
  std::array<asio::const_buffer, kMaxWriteBuffers> b;
  size_t n = 0;
};

// One concrete byte stream (socket, TLS, pumped Conn). Called on the strand.
class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual void ReadSome(asio::mutable_buffer b, IoHandler h) = 0;
  virtual void WriteSome(const WriteBuffers& b, IoHandler h) = 0;
  // Ends the stream: pending operations complete with an error.
  virtual void Close() = 0;
};

// A stream with its strand, addresses and read-ahead bytes. Shared by the
// code that drives it; destroyed on its strand.
class Transport {
 public:
  Transport(Strand strand, std::unique_ptr<StreamImpl> impl, std::string local, std::string remote, bool tls)
      : strand_(std::move(strand)), impl_(std::move(impl)), local_(std::move(local)), remote_(std::move(remote)),
        tls_(tls) {}

  const Strand& strand() const { return strand_; }
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }
  bool tls() const { return tls_; }
  bool closed() const { return closed_; }

  // On the strand.
  void ReadSome(asio::mutable_buffer b, IoHandler h);
  void WriteSome(const WriteBuffers& b, IoHandler h);
  void CloseOnStrand();
  // Bytes read ahead by a previous owner, delivered before the stream's own.
  // Call before handing the transport on (on the strand or before any use).
  void Prepend(std::string bytes) { pending_ = std::move(bytes) + pending_; }
  // From any thread.
  void Close();

 private:
  Strand strand_;
  std::unique_ptr<StreamImpl> impl_;
  std::string local_, remote_;
  bool tls_;
  std::string pending_;
  std::atomic<bool> closed_{false};
};

// Makes a Transport whose last reference is released on its strand.
std::shared_ptr<Transport> MakeTransport(Strand strand, std::unique_ptr<StreamImpl> impl, std::string local,
                                         std::string remote, bool tls);
// A stream over a connected TCP socket.
std::unique_ptr<StreamImpl> MakeSocketStream(asio::ip::tcp::socket s);
// A Transport over a Conn: socket pairs made by NewConnPair are used
// directly, other Conns through two pump threads.
std::shared_ptr<Transport> TransportFromConn(std::unique_ptr<Conn> conn);
// Dials what `url` names (or what `options` supply instead) and completes
// TLS for https and wss. `deadline` bounds it (zero: none).
base::Result<std::shared_ptr<Transport>> DialTransport(const URL& url, const DialOptions& options,
                                                      base::Time deadline);

// The deadline of one kind of operation on a transport. An operation that
// is still pending when it passes closes the transport, so that everything
// on it fails.
class Deadline {
 public:
  explicit Deadline(const base::Clock& clock);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Set(base::Time t);
  // Starts an operation; false when the deadline has passed already.
  bool Begin(const std::shared_ptr<Transport>& t);
  // Ends it; true when the deadline passed while it was pending.
  bool End();
  const base::Clock& clock() const { return clock_; }

 private:
  void ArmLocked();

  struct State;  // shared with the alarm, which may outlive this object
  const base::Clock& clock_;
  std::shared_ptr<State> s_;
};

struct OpResult {
  error_code ec;
  size_t n = 0;
  bool timed_out = false;
};

namespace internal {
// The meeting point of a blocked caller and the completion of its operation:
// an atomic flag waited on directly (one futex call each side), because the
// thread hand-over is most of the cost of a small operation.
struct OpState {
  std::atomic<bool> done{false};
  error_code ec;
  size_t n = 0;

  void Wait() { done.wait(false, std::memory_order_acquire); }
};
struct OpHandler {
  std::shared_ptr<OpState> s;
  void operator()(error_code ec, size_t n = 0) const {
    s->ec = ec;
    s->n = n;
    s->done.store(true, std::memory_order_release);
    s->done.notify_one();
  }
};
}  // namespace internal

// Runs `start(handler)` on the transport's strand and waits until the
// handler is called. `deadline` may be null.
template <class Start>
OpResult RunOp(const std::shared_ptr<Transport>& t, Deadline* deadline, Start&& start) {
  if (deadline && !deadline->Begin(t)) return OpResult{asio::error::timed_out, 0, true};
  auto state = std::make_shared<internal::OpState>();
  asio::post(t->strand(), [start = std::forward<Start>(start), h = internal::OpHandler{state}]() mutable {
    start(std::move(h));
  });
  state->Wait();
  OpResult r{state->ec, state->n, false};
  if (deadline && deadline->End() && r.ec) r.timed_out = true;
  return r;
}

// The error of a failed operation `op` ("read", "write", ...).
base::Error NetError(std::string_view op, const OpResult& r, const Transport& t);

// A transport as Beast's next layer.
class AnyStream {
 public:
  using executor_type = Strand;
  explicit AnyStream(std::shared_ptr<Transport> t) : t_(std::move(t)) {}

  executor_type get_executor() const noexcept { return t_->strand(); }
  Transport& transport() const { return *t_; }

  template <class MutableBufferSequence, class Handler>
  auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [](auto h, Transport* t, asio::mutable_buffer b) { t->ReadSome(b, IoHandler(std::move(h))); }, handler,
        t_.get(), first);
  }

  template <class ConstBufferSequence, class Handler>
  auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    WriteBuffers wb;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && wb.n < kMaxWriteBuffers; ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) wb.b[wb.n++] = b;
    }
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [](auto h, Transport* t, const WriteBuffers& wb) { t->WriteSome(wb, IoHandler(std::move(h))); }, handler,
        t_.get(), wb);
  }

  friend void beast_close_socket(AnyStream& s) { s.transport().CloseOnStrand(); }

 private:
  std::shared_ptr<Transport> t_;
};

// The end of a WebSocket session: the transport is closed once the close
// frames have been exchanged.
void teardown(boost::beast::role_type role, AnyStream& s, error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, AnyStream& s, Handler&& handler) {
  s.transport().CloseOnStrand();
  auto ex = asio::get_associated_executor(handler, s.get_executor());
  asio::post(ex, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code{}); });
}

// Takes the connection of a request away from the HTTP server (for an
// upgrade): the transport, with any bytes read past the request already
// put back. Fails once the response has begun.
base::Result<std::shared_ptr<Transport>> Hijack(ResponseWriter& w);

}  // namespace corvanta::netadapter::detail
