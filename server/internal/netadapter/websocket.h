// WebSocket connections: server upgrade of an HTTP request, client dial, and
// WsConn, a thread-safe blocking connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/netadapter/conn.h"
#include "server/internal/netadapter/header.h"
#include "server/internal/netadapter/http.h"

namespace corvanta::netadapter {

// Message type numbers as on the wire.
enum class MessageType : int { kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close codes used across the system.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kClosePolicy = 1008;
inline constexpr int kCloseTooBig = 1009;
inline constexpr int kCloseTryAgainLater = 1013;

// The read limit was passed; the connection was closed with 1009.
inline const base::Error& ErrReadLimit = base::Sentinel("websocket: read limit exceeded");
// A close frame was already sent (or the connection closed).
inline const base::Error& ErrCloseSent = base::Sentinel("websocket: close sent");
// A control frame whose payload is over 125 bytes (close reason over 123).
inline const base::Error& ErrInvalidControlFrame = base::Sentinel("websocket: invalid control frame");

// A message reader whose message a later read skipped before its end.
inline const base::Error& ErrMessageSkipped = base::Sentinel("websocket: message skipped by a later read");

// The peer's close frame: "websocket: close <code> (<name>)[: <text>]".
class CloseError : public base::ErrorNode {
 public:
  CloseError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code() const { return code_; }
  const std::string& text() const { return text_; }
  std::string Message() const override;

 private:
  int code_;
  std::string text_;
};

// A refused handshake: "websocket: bad handshake" with the HTTP status (0
// when no response was read).
class HandshakeError : public base::ErrorNode {
 public:
  HandshakeError(int status, Header header, std::string body, base::Error cause)
      : status_(status), header_(std::move(header)), body_(std::move(body)), cause_(std::move(cause)) {}
  int status() const { return status_; }
  const Header& header() const { return header_; }
  const std::string& body() const { return body_; }
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;

 private:
  int status_;
  Header header_;
  std::string body_;
  base::Error cause_;
};

struct WsMessage {
  MessageType type = MessageType::kBinary;
  std::string data;
};

namespace detail {
struct WsImpl;
}

// One data message read in pieces as its frames arrive (WsConn::NextReader).
class WsMessageReader {
 public:
  WsMessageReader(std::shared_ptr<detail::WsImpl> impl, uint64_t gen, MessageType type)
      : impl_(std::move(impl)), gen_(gen), type_(type) {}

  MessageType type() const { return type_; }
  // At least one byte of the message (0 only for an empty `buf`); ErrEOF at
  // its end; ErrMessageSkipped once a later read (NextReader, ReadMessage,
  // or WriteClose waiting for the peer's close) skipped the rest of it. The
  // connection's errors as ReadMessage has them. Each call waits under the
  // read deadline.
  base::Result<size_t> Read(std::span<char> buf);
  // The bytes that the header of the frame being read announced and that are
  // not read yet: a hint for sizing a buffer, not a promise (the message may
  // have further frames, and a peer may send less than it announced). 0 once
  // the message has ended or was skipped.
  uint64_t Announced() const;

 private:
  std::shared_ptr<detail::WsImpl> impl_;
  uint64_t gen_;
  MessageType type_;
};

// A WebSocket connection. One thread may read and one other may write data
// messages at a time; control frames (ping, pong, close) and Close may come
// from any thread. Pings are answered and a peer's close is echoed while a
// read is in progress.
class WsConn {
 public:
  explicit WsConn(std::shared_ptr<detail::WsImpl> impl);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // The next data message, whose bytes are then read from the reader as
  // they arrive; what is left unread of the previous one is skipped. Errors:
  // CloseError (peer's close frame), ErrEOF (the stream ended without one),
  // ErrReadLimit, ErrTimeout, others; once a read failed, every later read
  // fails the same way.
  base::Result<WsMessageReader> NextReader();
  // The next data message whole; errors as NextReader.
  base::Result<WsMessage> ReadMessage();
  // Largest message accepted; 0 means no limit. A longer one closes with
  // 1009 as soon as a frame header announces more than the limit.
  void SetReadLimit(int64_t bytes);
  // Zero time clears. A read still pending at the deadline fails with
  // ErrTimeout and the connection is closed.
  void SetReadDeadline(base::Time t);
  // Runs for every pong received, on an I/O thread: keep it short.
  void SetPongHandler(std::function<void(std::string_view payload)> fn);

  // Sends one text or binary message.
  base::Error WriteMessage(MessageType type, std::string_view data);
  // Sends one message whose bytes are `parts` in order, without joining them
  // first (a header and a body kept apart, say).
  base::Error WriteMessage(MessageType type, std::span<const std::string_view> parts);
  // As SetReadDeadline, for WriteMessage.
  void SetWriteDeadline(base::Time t);

  // Sends a ping or pong with `payload` (at most 125 bytes).
  base::Error WriteControl(MessageType type, std::string_view payload, base::Time deadline);
  // Sends the close frame (only the first one goes out; code 1005 sends an
  // empty payload). Returns when the frame is out or the closing handshake
  // has ended. A reason over 123 bytes fails and sends nothing.
  base::Error WriteClose(int code, std::string_view reason, base::Time deadline);
  // Closes the connection without a close frame; pending calls fail.
  // Idempotent.
  void Close();

  const std::string& Subprotocol() const;
  const std::string& RemoteAddr() const;
  const std::string& LocalAddr() const;

 private:
  std::shared_ptr<detail::WsImpl> impl_;
};

struct UpgradeOptions {
  // The one subprotocol the server offers; chosen when the client asks for it.
  std::string subprotocol;
  // Decides whether the request's origin is allowed; refusals answer 403.
  // When empty, browser requests from another host are refused.
  std::function<bool(const Request&)> check_origin;
  const base::Clock* clock = nullptr;
};

// Takes over the request's connection: answers the handshake and returns
// the connection. On failure an error response has been written already.
base::Result<std::shared_ptr<WsConn>> Upgrade(ResponseWriter& w, Request& r, const UpgradeOptions& options);

struct WsDialOptions {
  // Request header fields; the handshake's own fields (Upgrade, Connection,
  // Sec-WebSocket-Key, -Version, -Extensions) are refused.
  Header header;
  std::vector<std::string> subprotocols;
  base::Duration handshake_timeout;  // zero: none
  // Transport: TLS, unix socket path or caller-supplied connection.
  DialOptions dial;
};

// Dials "ws://" or "wss://" `url`.
base::Result<std::shared_ptr<WsConn>> DialWebSocket(std::string_view url, WsDialOptions options);

}  // namespace corvanta::netadapter
