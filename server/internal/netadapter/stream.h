// Private to this package: the blocking byte stream that the HTTP and
// WebSocket code runs over, and the deadlines of its operations. Calls run
// on the calling thread; only TLS hands its work to the I/O threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/netadapter/conn.h"

namespace corvanta::netadapter {
class ResponseWriter;
}

namespace corvanta::netadapter::detail {

using boost::system::error_code;
using ConstBuffers = std::span<const std::string_view>;

// One connection's bytes. One reader and one writer may use it at the same
// time; Close may come from any thread and makes blocked calls return.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::string local, std::string remote, bool tls)
      : local_(std::move(local)), remote_(std::move(remote)), tls_(tls) {}
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }
  bool tls() const { return tls_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Reads at least one byte. Errors: eof at the end of the stream,
  // operation_aborted once closed here.
  size_t ReadSome(std::span<char> out, error_code& ec);
  // Writes every buffer, in order, or fails.
  error_code Write(ConstBuffers bufs);
  // Ends both directions; idempotent.
  void Close();
  // Makes a pending read and every later one fail while writes still go
  // out, so that a close frame can follow a read that timed out. A stream
  // that cannot stop one direction alone is closed.
  void InterruptRead();
  // Bytes read ahead by a previous owner, delivered before the stream's
  // own. Call before handing the stream on.
  void Prepend(std::string_view bytes);
  // Whether a deadline needs to close the stream only while an operation
  // waits for its peer: such a stream tells its deadline when it waits.
  virtual bool ReportsWaits() const { return false; }

 protected:
  virtual size_t DoReadSome(std::span<char> out, error_code& ec) = 0;
  virtual error_code DoWrite(ConstBuffers bufs) = 0;
  // Runs once, from any thread.
  virtual void DoClose() = 0;
  // Runs at most once, from any thread, before Close.
  virtual void DoInterruptRead() { Close(); }

 private:
  std::string local_, remote_;
  bool tls_;
  std::string pending_;  // the reader's
  size_t pending_off_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> read_interrupted_{false};
};

// A stream over a connected socket (TCP, unix, socket pair); takes the
// descriptor, which is used in blocking mode (writes try it without blocking
// first).
std::shared_ptr<Stream> MakeFdStream(int fd, std::string local, std::string remote);
// A stream over a Conn: socket pairs made by NewConnPair use their
// descriptor, other Conns are called directly.
std::shared_ptr<Stream> StreamFromConn(std::unique_ptr<Conn> conn);
// The proxy a request goes through.
struct ProxyRoute {
  std::string host, port;
  std::string userinfo;       // as written in the proxy URL (for ProxyFor)
  std::string authorization;  // "Basic ..." for Proxy-Authorization, or ""
};
// An http:// proxy URL ("http://" assumed when the value has no scheme).
base::Result<ProxyRoute> ParseProxyURL(std::string_view value);
// The proxy of a request to `url` under `config`; none: go direct.
base::Result<std::optional<ProxyRoute>> RouteFor(const ProxyConfig& config, const URL& url);

// Set by DialStream when an http request is to be forwarded by a proxy: the
// stream leads to the proxy, and the request names its absolute URL and
// carries `authorization` as Proxy-Authorization.
struct ProxyForward {
  bool active = false;
  std::string authorization;
};

// Dials what `url` names (or what `options` supply instead), through the
// proxy of `options` if any, and completes TLS for https and wss.
// `deadline` bounds it (zero: none). An http request goes to a proxy as a
// forwarded request when `forward` is given (it is then filled in); every
// other proxied request goes through a CONNECT tunnel.
base::Result<std::shared_ptr<Stream>> DialStream(const URL& url, const DialOptions& options, base::Time deadline,
                                                 ProxyForward* forward = nullptr);
const base::Clock& ClockOr(const base::Clock* clock);

// The deadline of one kind of operation on a stream. When it passes, an
// operation waiting for the peer fails: a read by interrupting the stream's
// reads (writes still go out), a write by closing the stream. One that is not
// waiting fails when it next would, and one that completes without waiting
// keeps its result and the stream. (Streams that do not report their waits
// are closed whenever an operation is pending.)
class Deadline {
 public:
  explicit Deadline(const base::Clock& clock);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Set(base::Time t);
  // Starts an operation; false when the deadline has passed already.
  bool Begin(const std::shared_ptr<Stream>& s);
  // Ends it; true when the deadline passed while it was pending.
  bool End();

  struct State;  // shared with the alarm, which may outlive this object

 private:
  std::shared_ptr<State> s_;
};

struct OpResult {
  error_code ec;
  size_t n = 0;
  bool timed_out = false;
};

// Runs `op(error_code&) -> size_t` under `deadline` (which may be null).
template <class Op>
OpResult RunWithDeadline(Deadline* deadline, const std::shared_ptr<Stream>& s, Op&& op) {
  if (deadline && !deadline->Begin(s)) return OpResult{boost::asio::error::timed_out, 0, true};
  OpResult r;
  r.n = op(r.ec);
  if (deadline && deadline->End() && r.ec) r.timed_out = true;
  return r;
}

// The error of a failed operation `op` ("read", "write", ...).
base::Error NetError(std::string_view op, const OpResult& r, const Stream& s);

// Takes the connection of a request away from the HTTP server (for an
// upgrade), with any bytes read past the request put back. Fails once the
// response has begun.
base::Result<std::shared_ptr<Stream>> Hijack(ResponseWriter& w);

// Appends "name: value\r\n"; invalid names are dropped, and line breaks in
// values become spaces so that they never break the framing.
void AppendField(std::string& out, std::string_view name, std::string_view value);

}  // namespace corvanta::netadapter::detail
