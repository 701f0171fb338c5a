#include "server/internal/app/notsent_lowat.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/net/net.h"
#include "server/internal/app/log_watch_for_test.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/testutil.h"

namespace corvanta::app {
namespace {

// One request over a fresh connection; the whole response.
std::string get(const std::string& addr) {
  auto fd = base::net::DialTCP(addr);
  if (!fd.ok()) return "dial: " + fd.error().Message();
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!::write(*fd, req.data(), req.size());
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(*fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(*fd);
  return out;
}

auto okHandler() {
  return std::make_shared<netadapter::HandlerFunc>([](netadapter::ResponseWriter& w, netadapter::Request&) {
    (void)w.Write("ok");
  });
}

TEST(NotsentLowat, AcceptedConnectionsGetTheMark) {
  std::mutex mu;
  int seen = -1;
  netadapter::ServerOptions opts;
  opts.on_accept = [&](int fd, std::string_view remote) {
    applyNotsentLowat(fd, remote);
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &len), 0);
    std::lock_guard lock(mu);
    seen = value;
  };
  netadapter::testutil::LoopbackServer srv(okHandler(), std::move(opts));
  EXPECT_NE(get(srv.addr).find("\r\n\r\nok"), std::string::npos);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, kTCPNotsentLowat);
}

TEST(NotsentLowat, AFailedOptionIsLoggedAndTheConnectionServed) {
  logWatch log;
  setTCPNotsentLowat.store([](int) { return base::SyscallErr("setsockopt", ENOPROTOOPT); });
  std::mutex mu;
  std::string peer;
  netadapter::ServerOptions opts;
  opts.on_accept = [&](int fd, std::string_view remote) {
    {
      std::lock_guard lock(mu);
      peer = remote;
    }
    applyNotsentLowat(fd, remote);
  };
  netadapter::testutil::LoopbackServer srv(okHandler(), std::move(opts));
  EXPECT_NE(get(srv.addr).find("\r\n\r\nok"), std::string::npos);
  setTCPNotsentLowat.store(&setTCPNotsentLowatOn);
  std::string remote;
  {
    std::lock_guard lock(mu);
    remote = peer;
  }
  EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
  EXPECT_TRUE(log.saw("warn", "SERVER", "TCP_NOTSENT_LOWAT on " + remote + " failed: setsockopt: protocol not available"));
  EXPECT_EQ(setTCPNotsentLowatOn(-1).Message(), "setsockopt: invalid argument");
}

}  // namespace
}  // namespace corvanta::app
