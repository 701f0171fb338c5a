// A tunnel handler served over in-process connections whose requests carry a
// device principal (as the end-to-end channel's bridge hands them in), a
// limiter that records its calls, and a loopback target.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/net/net.h"
#include "base/sync/signal.h"
#include "server/internal/auth/auth.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/tunnel/tunnel.h"

namespace corvanta::tunnel::testing {

class recordingLimiter final : public Limiter {
 public:
  bool AcquireSlot() override {
    note("acquire");
    return allow;
  }
  void RegisterActive(const std::shared_ptr<ShutdownCloser>& c) override {
    std::lock_guard lock(mu_);
    calls_.push_back("register");
    active_ = c;
    registered_.Fire();
  }
  void ReleaseSlot() override {
    note("release");
    released_.Fire();
  }
  void UnregisterActive(const std::shared_ptr<ShutdownCloser>& c) override {
    std::lock_guard lock(mu_);
    calls_.push_back(c == active_ ? "unregister" : "unregister other");
    active_.reset();
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::shared_ptr<ShutdownCloser> active() {
    std::lock_guard lock(mu_);
    return active_;
  }
  // The handler has returned (the slot is given back last).
  bool WaitReleased() { return released_.WaitFor(20 * base::Second); }
  bool WaitRegistered() { return registered_.WaitFor(20 * base::Second); }

  bool allow = true;

 private:
  void note(const char* what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;          // guarded by mu_
  std::shared_ptr<ShutdownCloser> active_;  // guarded by mu_
  base::Signal registered_, released_;
};

inline base::Context DeviceContext() {
  auto p = auth::NewDevicePrincipalForServer("device-1", std::string(64, 'a'), std::string(64, 'b'));
  EXPECT_TRUE(p.has_value());
  return auth::ContextWithPrincipal(base::Background(), *p);
}

// A server whose handler is the tunnel's; each Open serves one in-process
// connection and dials a WebSocket over it.
class tunnelServer {
 public:
  explicit tunnelServer(Deps deps) : limiter(std::make_shared<recordingLimiter>()) {
    if (!deps.limiter) deps.limiter = limiter;
    server_ = std::make_unique<netadapter::Server>(std::make_shared<Handler>(std::move(deps)));
  }
  // Waits for the handler's return before the server goes.
  ~tunnelServer() {
    if (opened_) {
      EXPECT_TRUE(limiter->WaitReleased());
    }
  }

  base::Result<std::shared_ptr<netadapter::WsConn>> Open(const std::string& query, const std::string& origin = "",
                                                         base::Context ctx = DeviceContext()) {
    auto pair = netadapter::NewConnPair();
    if (!pair.ok()) return pair.error();
    if (base::Error err = server_->ServeConn(std::move(pair->first), std::move(ctx), "192.0.2.1:1234")) return err;
    opened_ = true;
    auto client_end = std::make_shared<std::unique_ptr<netadapter::Conn>>(std::move(pair->second));
    netadapter::WsDialOptions opts;
    opts.subprotocols = {std::string(kSubprotocol)};
    if (!origin.empty()) opts.header.Set("Origin", origin);
    opts.dial.conn = [client_end]() -> base::Result<std::unique_ptr<netadapter::Conn>> {
      return std::move(*client_end);
    };
    return netadapter::DialWebSocket("ws://tunnel.test/v3/tunnel?" + query, std::move(opts));
  }

  std::shared_ptr<recordingLimiter> limiter;

 private:
  std::unique_ptr<netadapter::Server> server_;
  bool opened_ = false;
};

// A listening loopback socket standing for the user's program.
class loopbackTarget {
 public:
  explicit loopbackTarget(const std::string& addr = "127.0.0.1:0") {
    auto fd = base::net::ListenTCP(addr);
    EXPECT_TRUE(fd.ok()) << (fd.ok() ? "" : fd.error().Message());
    if (fd.ok()) listen_fd = *fd;
  }
  ~loopbackTarget() {
    if (conn_fd >= 0) ::close(conn_fd);
    if (listen_fd >= 0) ::close(listen_fd);
  }
  int Port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  }
  // Accepts the tunnel's connection (blocking).
  void Accept() { conn_fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }
  void Write(std::string_view data) const { ASSERT_EQ(::write(conn_fd, data.data(), data.size()), ssize_t(data.size())); }
  // Reads until `n` bytes or end of stream.
  std::string Read(size_t n) const {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t got = ::read(conn_fd, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the next read reports end of stream.
  bool ReadsEOF() const {
    char c;
    return ::read(conn_fd, &c, 1) == 0;
  }

  int listen_fd = -1;
  int conn_fd = -1;
};

}  // namespace corvanta::tunnel::testing
