// HTTP/1.1 server: handlers run on worker threads with blocking request body
// reads and a streaming response writer; connections come from a TCP
// listener or are handed in (in-process pairs, multiplexed streams).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/netadapter/conn.h"
#include "server/internal/netadapter/header.h"

namespace corvanta::netadapter {

// Returned by Serve after Shutdown or Close.
inline const base::Error& ErrServerClosed = base::Sentinel("http: Server closed");
// A request or response body larger than the caller allows.
inline const base::Error& ErrBodyTooLarge = base::Sentinel("http: body too large");
// A read of a request body after it was closed.
inline const base::Error& ErrBodyReadAfterClose = base::Sentinel("http: invalid Read on closed Body");
// A body written for a status that has none (1xx, 204, 304).
extern const base::Error& ErrBodyNotAllowed;
// No writer in a chain offers the capability asked for.
inline const base::Error& ErrNotSupported = base::Sentinel("feature not supported");

namespace detail {
class ServerConn;
class ResponseWriterImpl;
}  // namespace detail

// A request body. Reads and Close come from the handler's thread, except
// that Close may also come from another thread to end a blocked Read.
class Body {
 public:
  virtual ~Body() = default;
  // Reads the next part; 0 bytes at its end.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Error Close() = 0;
};

// Visits every (key, value) of a form-encoded query in order ("+" is a
// space, %XX a byte); a pair with a bad escape or a ";" is skipped. `fn`
// returns false to stop.
void EachQueryPair(std::string_view query, const std::function<bool(const std::string&, const std::string&)>& fn);

// One request as the handler sees it.
class Request {
 public:
  std::string method;
  std::string target;  // as sent: path and optional query
  std::string proto;   // "HTTP/1.1"
  std::string host;    // the Host header
  Header header;
  std::string remote_addr;  // "host:port" of the peer
  int64_t content_length = -1;  // -1 when unknown (chunked)
  bool tls = false;
  // Carries values such as the principal; ends when the handler returns or
  // the server closes.
  base::Context ctx;

  // The target before "?".
  std::string_view Path() const;
  // The target after "?", or "".
  std::string_view RawQuery() const;
  // The first value of the query parameter `name`, or "".
  std::string QueryValue(std::string_view name) const;

  // The body; null when the request has none (which is not the same as an
  // empty one). Handlers and middleware may replace it, for instance by a
  // reader that limits its size.
  std::shared_ptr<Body> body;

  // Reads the next part of the body; 0 bytes at its end or without a body.
  base::Result<size_t> ReadBody(std::span<char> buf);
  // The rest of the body; ErrBodyTooLarge past `limit` bytes.
  base::Result<std::string> ReadAll(size_t limit);

  // The unescaped value of the route wildcard `name`, set by the router that
  // matched the request; "" when there is none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

 private:
  std::map<std::string, std::string, std::less<>> path_values_;
};

// Builds the response of one request. Not thread-safe: the handler's thread
// uses it. Code outside this package may implement it, and may wrap another
// writer; optional capabilities (Flusher, ReadDeadlineSetter,
// ResponseBufferReserver) are found through the chain of Unwrap.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after the first Write or Flush are ignored.
  virtual Header& header() = 0;
  // Sends the status line and header (200 when not called before Write). Any
  // status from 100 to 999 is sent as given.
  virtual void WriteHeader(int status) = 0;
  // Adds body bytes. The server's writer buffers them; they go out with a
  // flush, when the buffer fills, or when the handler returns. Without a
  // Content-Length field a body that outgrows the buffer is sent chunked.
  virtual base::Error Write(std::string_view data) = 0;
  // The writer this one wraps, or null.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

// Sends everything written so far.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual base::Error Flush() = 0;
};

// Takes body bytes made in place in the writer's own buffer, which spares
// copying a message encoded only to be written. Offered by the server's
// writer; looked for on the writer itself, never through Unwrap, since a
// wrapper's own Write must see every byte.
class InPlaceWriter {
 public:
  virtual ~InPlaceWriter() = default;
  // As Write of the `n` bytes that `fill` makes at the room it is given.
  virtual base::Error WriteInPlace(size_t n, const std::function<void(char*)>& fill) = 0;
};

// Moves the deadline of the connection's reads (the request body); a zero
// time clears it. A read blocked past the new deadline fails.
class ReadDeadlineSetter {
 public:
  virtual ~ReadDeadlineSetter() = default;
  virtual base::Error SetReadDeadline(base::Time t) = 0;
};

// Keeps the memory of buffered responses within a budget: reserves `bytes`
// before a response of that size is built. The release function acts once.
class ResponseBufferReserver {
 public:
  virtual ~ResponseBufferReserver() = default;
  virtual base::Result<std::function<void()>> ReserveResponseBuffer(int64_t bytes) = 0;
};

// The first writer of the chain from `w` through Unwrap that offers `Cap`.
template <class Cap>
Cap* FindCapability(ResponseWriter& w) {
  for (ResponseWriter* cur = &w; cur != nullptr; cur = cur->Unwrap()) {
    if (auto* cap = dynamic_cast<Cap*>(cur)) return cap;
  }
  return nullptr;
}

// Flush and SetReadDeadline through the chain; ErrNotSupported when no
// writer offers them.
base::Error Flush(ResponseWriter& w);
base::Error SetReadDeadline(ResponseWriter& w, base::Time t);

// Answers `status` with `text` and a newline as plain text.
void WriteError(ResponseWriter& w, std::string_view text, int status);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// A Handler made from a function.
class HandlerFunc final : public Handler {
 public:
  explicit HandlerFunc(std::function<void(ResponseWriter&, Request&)> fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  std::function<void(ResponseWriter&, Request&)> fn_;
};

struct ServerOptions {
  // Zero durations mean no limit.
  base::Duration read_header_timeout;  // to read a request's header
  base::Duration read_timeout;         // to read a whole request
  base::Duration write_timeout;        // to write a response
  base::Duration idle_timeout;         // between kept-alive requests
  size_t max_header_bytes = 1 << 20;
  // Parent of every request's context (a background context when empty).
  base::Context base_context;
  const base::Clock* clock = nullptr;  // the real clock when null
  // Called on the accept thread with each accepted TCP socket and its peer's
  // "host:port" before the connection is served (socket options).
  std::function<void(int fd, std::string_view remote)> on_accept;
};

// An HTTP/1.1 server. Handlers run on one worker thread per connection.
class Server {
 public:
  Server(std::shared_ptr<Handler> handler, ServerOptions options = {});
  // Closes the server (see Close). Call after upgraded connections' handlers
  // have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the TCP listener on "host:port"; returns the bound address.
  base::Result<std::string> Listen(std::string_view addr);
  // Accepts connections on the listener until Shutdown or Close; then
  // returns ErrServerClosed.
  base::Error Serve();
  // Serves one connection handed in from an in-process source. Its requests
  // carry `ctx` (values such as the principal) and `remote_addr`.
  base::Error ServeConn(std::unique_ptr<Conn> conn, base::Context ctx, std::string remote_addr);

  // Stops accepting, closes idle connections and waits until active requests
  // finish or `deadline` passes (then they are closed). Connections taken
  // over by a WebSocket are left alone. Returns ErrTimeout at the deadline.
  base::Error Shutdown(base::Time deadline);
  // Stops accepting and closes every connection at once (not the upgraded ones).
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvanta::netadapter
