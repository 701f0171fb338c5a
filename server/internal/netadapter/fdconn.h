// A Conn over a socket descriptor (private to the package).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>

#include "server/internal/netadapter/conn.h"

namespace corvanta::netadapter::detail {

// "host:port" of a socket address, or "" for other families.
std::string SockaddrText(const sockaddr_storage& ss);
// The socket's own and its peer's "host:port", or "".
std::string LocalText(int fd);
std::string PeerText(int fd);

class FdConn final : public Conn, public WriteCloser {
 public:
  // Takes ownership of `fd` (made non-blocking here).
  FdConn(int fd, std::string local, std::string remote);
  ~FdConn() override;

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error Write(std::span<const char> data) override;
  base::Error Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  void SetReadDeadline(base::Time t) override;
  void SetWriteDeadline(base::Time t) override;
  base::Error CloseWrite() override;

  // Hands the descriptor to the caller; -1 once closed or taken. Must not
  // race with Read or Write.
  int ReleaseFd();

 private:
  // Waits until the descriptor is ready for `events` or the deadline passes.
  base::Error WaitReady(short events, const base::Time& deadline);

  std::atomic<int> fd_;
  std::atomic<bool> closed_{false};
  std::string local_, remote_;
  mutable std::mutex mu_;  // guards the deadlines
  base::Time read_deadline_, write_deadline_;
};

}  // namespace corvanta::netadapter::detail
