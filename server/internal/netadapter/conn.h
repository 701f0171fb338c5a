// Byte-stream connections the HTTP and WebSocket code runs over: sockets made
// here, and connections made elsewhere (in-process pairs, multiplexed streams)
// that implement Conn.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/error/io.h"
#include "base/time/time.h"

namespace corvanta::netadapter {

// End of stream: the peer finished writing (the one end-of-stream value of
// every byte stream).
using base::ErrEOF;
// A read or write passed its deadline.
inline const base::Error& ErrTimeout = base::Sentinel("i/o timeout");
// The connection was closed on this side.
inline const base::Error& ErrClosedConn = base::Sentinel("use of closed network connection");

// A blocking, bidirectional byte stream. One reader and one writer may use it
// at the same time; Close and the deadline setters may be called from any
// thread and wake blocked calls.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; ErrEOF (0 bytes) at end of stream.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of `data`, or fails.
  virtual base::Error Write(std::span<const char> data) = 0;
  // Closes both directions; blocked calls fail. Safe to call more than once.
  virtual base::Error Close() = 0;
  // "host:port" texts.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Zero time clears a deadline. Calls past it fail with ErrTimeout.
  virtual void SetReadDeadline(base::Time t) = 0;
  virtual void SetWriteDeadline(base::Time t) = 0;
  void SetDeadline(base::Time t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
};

// Closes only the writing side of a connection (a TCP half-close): the peer
// reads end of stream while this side can still read. An optional capability
// of a Conn, found with dynamic_cast.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual base::Error CloseWrite() = 0;
};

// Writes several buffers, in order, as one write (one message of a
// message-based carrier), so that a caller need not join them first. An
// optional capability of a Conn, found with dynamic_cast.
class BuffersWriter {
 public:
  virtual ~BuffersWriter() = default;
  virtual base::Error WriteBuffers(std::span<const std::string_view> bufs) = 0;
};

// Opens a TCP connection to a numeric "host:port" (IPv6 in brackets), giving
// up after `timeout` (zero: no limit) or when `ctx` ends (then ctx.Err()).
// The connection offers WriteCloser.
base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, std::string_view address,
                                            base::Duration timeout);

// Two connected in-process ends (a socket pair) with the given addresses:
// first.LocalAddr() is `first_addr`, first.RemoteAddr() is `second_addr`.
base::Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> NewConnPair(
    std::string first_addr = "127.0.0.1:0", std::string second_addr = "127.0.0.1:0");

}  // namespace corvanta::netadapter
