// A stream multiplexer speaking the yamux protocol over one byte stream, in
// both roles: the relay link runs its client role over the registered
// WebSocket, and the test relay node runs the server role. It is given a
// netadapter::Conn and a Config (with the clock that drives keep-alive and
// the time-outs); each Stream it hands out is itself a netadapter::Conn, so
// the HTTP server and other stream users need nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "server/internal/netadapter/conn.h"

namespace corvanta::yamux {

// Frame types and flags of the wire protocol.
enum FrameType : uint8_t { kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3 };
enum FrameFlag : uint16_t { kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8 };
// Go Away codes.
enum GoAwayCode : uint32_t { kGoAwayNormal = 0, kGoAwayProtoErr = 1, kGoAwayInternalErr = 2 };

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// The window every stream starts with, in both directions.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

inline const base::Error& ErrInvalidVersion = base::Sentinel("invalid protocol version");
inline const base::Error& ErrInvalidMsgType = base::Sentinel("invalid msg type");
inline const base::Error& ErrSessionShutdown = base::Sentinel("session shutdown");
inline const base::Error& ErrStreamsExhausted = base::Sentinel("streams exhausted");
inline const base::Error& ErrDuplicateStream = base::Sentinel("duplicate stream initiated");
inline const base::Error& ErrRecvWindowExceeded = base::Sentinel("recv window exceeded");
inline const base::Error& ErrStreamClosed = base::Sentinel("stream closed");
inline const base::Error& ErrStreamReset = base::Sentinel("stream reset");
inline const base::Error& ErrRemoteGoAway = base::Sentinel("remote end is not accepting connections");
inline const base::Error& ErrConnectionWriteTimeout = base::Sentinel("connection write timeout");
inline const base::Error& ErrKeepAliveTimeout = base::Sentinel("keepalive timeout");
inline const base::Error& ErrStreamOpenTimeout = base::Sentinel("stream open timeout");
inline const base::Error& ErrUnexpectedFlag = base::Sentinel("unexpected flag");
inline const base::Error& ErrInvalidStreamID = base::Sentinel("invalid stream id");

// The 12-byte frame header: version, type, flags, stream id, length, the
// last three big-endian. For Window Update the length is the window delta,
// for Ping the opaque value, for Go Away the code.
struct Header {
  uint8_t version = kProtoVersion;
  uint8_t type = kTypeData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

// Writes the header's 12 bytes to `out`.
void EncodeHeader(const Header& h, std::span<char, kHeaderSize> out);
// Reads a header; ErrInvalidVersion or ErrInvalidMsgType for bytes no peer
// may send.
base::Result<Header> DecodeHeader(std::span<const char, kHeaderSize> in);

struct Config {
  // Incoming streams waiting for AcceptStream; one more is reset.
  size_t accept_backlog = 256;
  bool enable_keep_alive = true;
  base::Duration keep_alive_interval = base::Second * 30;
  // How long a frame may wait to go out on the connection, and how long a
  // ping waits for its answer; past it the session is closed.
  base::Duration connection_write_timeout = base::Second * 10;
  // The receive window of each stream.
  uint32_t max_stream_window_size = kInitialStreamWindow;
  // An opened stream not acknowledged in this time closes the session.
  base::Duration stream_open_timeout = base::Second * 75;
  // A stream closed here but not by the peer within this time is reset.
  base::Duration stream_close_timeout = base::Second * 300;
  // Drives keep-alive, the time-outs and stream deadlines.
  const base::Clock* clock = &base::RealClock();
};

// The settings of the relay link.
Config DefaultConfig();
// Refuses a config the session cannot run with.
base::Error VerifyConfig(const Config& config);

namespace detail {
class Core;
struct StreamState;
}  // namespace detail

// One logical stream of a session. Close sends FIN and ends this side's
// reading; CloseWrite sends FIN only. Destroying an open stream closes it.
class Stream final : public netadapter::Conn, public netadapter::WriteCloser {
 public:
  Stream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> state);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error Write(std::span<const char> data) override;
  base::Error Close() override;
  base::Error CloseWrite() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  void SetReadDeadline(base::Time t) override;
  void SetWriteDeadline(base::Time t) override;

  uint32_t StreamID() const;

 private:
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::StreamState> state_;
};

// One multiplexed connection. Thread-safe. Destroying it closes it and
// waits for its tasks; streams handed out outlive it and then fail.
class Session {
 public:
  // Starts the client role (odd stream ids) over `conn`.
  static base::Result<std::unique_ptr<Session>> Client(std::unique_ptr<netadapter::Conn> conn,
                                                        Config config = DefaultConfig());
  // Starts the server role (even stream ids) over `conn`.
  static base::Result<std::unique_ptr<Session>> Server(std::unique_ptr<netadapter::Conn> conn,
                                                        Config config = DefaultConfig());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream; fails after a Go Away from the peer or once closed.
  base::Result<std::unique_ptr<Stream>> OpenStream();
  // Waits for a stream the peer opened; ErrSessionShutdown once closed.
  base::Result<std::unique_ptr<Stream>> AcceptStream();
  // Sends a ping and waits for its answer; the round-trip time.
  base::Result<base::Duration> Ping();
  // Tells the peer to open no more streams; existing ones go on.
  base::Error GoAway();
  // Closes the connection and every stream. Safe to call more than once.
  base::Error Close();
  bool IsClosed() const;
  // Fires when the session closes.
  base::Signal CloseChan() const;
  // Why the session closed: null while open or after Close.
  base::Error CloseError() const;
  size_t NumStreams() const;
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  explicit Session(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  static base::Result<std::unique_ptr<Session>> Start(std::unique_ptr<netadapter::Conn> conn, Config config,
                                                       bool client);
  std::shared_ptr<detail::Core> core_;
  base::TaskGroup tasks_;  // the receiving and the sending task
};

}  // namespace corvanta::yamux
