// HTTP/1.1 server: handlers run on worker threads with blocking request body
// reads and a streaming response writer; connections come from a TCP
// listener or are handed in (in-process pairs, multiplexed streams).
#pragma once

#include <cstdint>
#include <functional>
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

namespace detail {
class ServerConn;
class ResponseWriterImpl;
}  // namespace detail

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

  // Reads the next part of the body; 0 bytes at its end.
  base::Result<size_t> ReadBody(std::span<char> buf);
  // The rest of the body; ErrBodyTooLarge past `limit` bytes.
  base::Result<std::string> ReadAll(size_t limit);

 private:
  friend class detail::ServerConn;
  detail::ServerConn* conn_ = nullptr;
};

// Builds the response of one request. Not thread-safe: the handler's thread
// uses it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after the first Write or Flush are ignored.
  virtual Header& header() = 0;
  // Sends the status line and header (200 when not called before Write).
  virtual void WriteHeader(int status) = 0;
  // Adds body bytes; they are buffered and go out with Flush, when the buffer
  // fills, or when the handler returns. Without a Content-Length field a body
  // that outgrows the buffer is sent chunked.
  virtual base::Error Write(std::string_view data) = 0;
  // Sends everything written so far.
  virtual base::Error Flush() = 0;

 private:
  friend class detail::ResponseWriterImpl;
  ResponseWriter() = default;
};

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
