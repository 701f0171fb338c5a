#include "base/net/net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tempdir.h"
#include "testing/textrules.h"

namespace base::net {
namespace {

using corvanta::testing::LoadTextRules;
using corvanta::testing::TempDir;

std::string HexOf(const std::array<uint8_t, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A listening Unix socket at `path`, or -1.
int ListenUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(SplitHostPort, ReferenceCases) {
  for (const auto& c : LoadTextRules("net.jsonl", "split_host_port")) {
    SCOPED_TRACE("net.jsonl:" + std::to_string(c.line));
    auto got = SplitHostPort(c.data.at("in").get<std::string>());
    if (c.data.contains("err")) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.data.at("err").get<std::string>());
      EXPECT_NE(As<AddrError>(got.error()), nullptr);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->first, c.data.at("out")[0].get<std::string>());
      EXPECT_EQ(got->second, c.data.at("out")[1].get<std::string>());
    }
  }
}

TEST(SplitHostPort, BracketedAndMalformed) {
  auto v6 = SplitHostPort("[::1]:80");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->first, "::1");
  EXPECT_EQ(v6->second, "80");

  auto no_port = SplitHostPort("127.0.0.1");
  ASSERT_FALSE(no_port.ok());
  EXPECT_EQ(no_port.error().Message(), "address 127.0.0.1: missing port in address");
  const auto* addr = As<AddrError>(no_port.error());
  ASSERT_NE(addr, nullptr);
  EXPECT_EQ(addr->addr(), "127.0.0.1");
  EXPECT_EQ(addr->why(), "missing port in address");

  auto colons = SplitHostPort("::1");
  ASSERT_FALSE(colons.ok());
  EXPECT_EQ(colons.error().Message(), "address ::1: too many colons in address");
}

TEST(JoinHostPort, ReferenceCases) {
  for (const auto& c : LoadTextRules("net.jsonl", "join_host_port")) {
    SCOPED_TRACE("net.jsonl:" + std::to_string(c.line));
    EXPECT_EQ(JoinHostPort(c.data.at("host").get<std::string>(), c.data.at("port").get<std::string>()),
              c.data.at("out").get<std::string>());
  }
}

TEST(ParseIP, ReferenceCases) {
  for (const auto& c : LoadTextRules("net.jsonl", "parse_ip")) {
    SCOPED_TRACE("net.jsonl:" + std::to_string(c.line));
    auto ip = ParseIP(c.data.at("in").get<std::string>());
    if (c.data.contains("err")) {
      ASSERT_FALSE(ip.ok()) << ip->String();
      EXPECT_EQ(ip.error().Message(), c.data.at("err").get<std::string>());
      continue;
    }
    ASSERT_TRUE(ip.ok()) << ip.error().Message();
    EXPECT_EQ(ip->String(), c.data.at("out").get<std::string>());
    EXPECT_EQ(HexOf(ip->As16()), c.data.at("bytes16_hex").get<std::string>());
    EXPECT_EQ(ip->Is4(), c.data.at("is_v4").get<bool>());
    EXPECT_EQ(ip->IsLoopback(), c.data.at("loopback").get<bool>());
    EXPECT_EQ(ip->IsUnspecified(), c.data.at("unspecified").get<bool>());
    EXPECT_EQ(ip->IsPrivate(), c.data.at("private").get<bool>());
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.data.at("link_local").get<bool>());
  }
}

TEST(IP, MulticastAndGlobalUnicast) {
  struct Case {
    const char* ip;
    bool multicast, link_local_multicast, global_unicast;
  } cases[] = {
      {"224.0.0.251", true, true, false},   {"239.1.2.3", true, false, false},
      {"ff02::fb", true, true, false},      {"ff05::1", true, false, false},
      {"255.255.255.255", false, false, false}, {"169.254.1.1", false, false, false},
      {"fe80::1", false, false, false},     {"127.0.0.1", false, false, false},
      {"0.0.0.0", false, false, false},     {"::", false, false, false},
      {"192.168.1.20", false, false, true}, {"100.101.102.103", false, false, true},
      {"2001:db8::1", false, false, true},  {"::ffff:10.0.0.1", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip.ok());
    EXPECT_EQ(ip->IsMulticast(), c.multicast);
    EXPECT_EQ(ip->IsLinkLocalMulticast(), c.link_local_multicast);
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global_unicast);
  }
}

TEST(ParseCIDR, ReferenceCases) {
  for (const auto& c : LoadTextRules("net.jsonl", "parse_cidr")) {
    SCOPED_TRACE("net.jsonl:" + std::to_string(c.line));
    auto got = ParseCIDR(c.data.at("in").get<std::string>());
    if (c.data.contains("err")) {
      ASSERT_FALSE(got.ok()) << got->net.String();
      EXPECT_EQ(got.error().Message(), c.data.at("err").get<std::string>());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->net.String(), c.data.at("out").get<std::string>());
    EXPECT_EQ(got->ip.String(), c.data.at("ip").get<std::string>());
    EXPECT_EQ(got->net.ones(), c.data.at("ones").get<int>());
    EXPECT_EQ(got->net.bits(), c.data.at("bits").get<int>());
  }
}

TEST(IPNet, ContainsReferenceCases) {
  for (const auto& c : LoadTextRules("net.jsonl", "cidr_contains")) {
    SCOPED_TRACE("net.jsonl:" + std::to_string(c.line));
    auto net = ParseCIDR(c.data.at("cidr").get<std::string>());
    auto ip = ParseIP(c.data.at("ip").get<std::string>());
    ASSERT_TRUE(net.ok() && ip.ok());
    EXPECT_EQ(net->net.Contains(*ip), c.data.at("out").get<bool>());
  }
}

TEST(OpError, DialAndListenReferenceCases) {
  TempDir dir;
  {
    std::ofstream(dir.Join("file")) << "x";
    ASSERT_EQ(chmod(dir.Join("file").c_str(), 0600), 0);
  }
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  std::string port = std::to_string(LocalPort(*listener));
  bool have_v6 = false;
  if (auto probe = ListenTCP("[::1]:0"); probe.ok()) {
    have_v6 = true;
    close(*probe);
  }

  int ran = 0;
  for (const auto& c : LoadTextRules("os_error.jsonl", "os_error")) {
    std::string op = c.data.at("op").get<std::string>();
    if (op != "dial" && op != "listen_in_use") continue;
    SCOPED_TRACE("os_error.jsonl:" + std::to_string(c.line));
    std::string path = Replace(Replace(c.data.at("path").get<std::string>(), "$DIR", dir.path()),
                               "$PORT", port);
    if (path.starts_with("[::1]") && !have_v6) continue;  // no IPv6 loopback on this host
    Result<int> got = -1;
    if (op == "listen_in_use") {
      got = ListenTCP(path);
    } else if (c.data.at("network") == "unix") {
      got = DialUnix(path);
    } else {
      got = DialTCP(path);
    }
    ++ran;
    ASSERT_FALSE(got.ok()) << "succeeded: " << path;
    std::string want = Replace(Replace(c.data.at("err").get<std::string>(), "$DIR", dir.path()),
                               "$PORT", port);
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_NE(As<OpError>(got.error()), nullptr);
  }
  EXPECT_GE(ran, 6);
  close(*listener);
}

TEST(OpError, CauseTreeMatchesOsSentinels) {
  TempDir dir;
  auto missing = DialUnix(dir.Join("missing.sock"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  const auto* op = As<OpError>(missing.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op(), "dial");
  EXPECT_EQ(op->network(), "unix");
  EXPECT_EQ(op->address(), dir.Join("missing.sock"));
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
}

TEST(Dial, ConnectsToListenersWithCloseOnExecSockets) {
  auto listener = ListenTCP("localhost:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  auto conn = DialTCP("127.0.0.1:" + std::to_string(LocalPort(*listener)));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  int peer = accept(*listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(*conn, "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(read(peer, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
  EXPECT_TRUE(CloseOnExec(*listener));
  EXPECT_TRUE(CloseOnExec(*conn));
  close(peer);
  close(*conn);
  close(*listener);

  TempDir dir;
  std::string sock_path = dir.Join("s.sock");
  int unix_listener = ListenUnix(sock_path);
  ASSERT_GE(unix_listener, 0);
  auto unix_conn = DialUnix(sock_path);
  ASSERT_TRUE(unix_conn.ok()) << unix_conn.error().Message();
  EXPECT_TRUE(CloseOnExec(*unix_conn));
  close(*unix_conn);
  close(unix_listener);
}

TEST(Dial, TimeoutAndCancelGiveUpOnAConnectThatDoesNotFinish) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  const std::string addr = "127.0.0.1:" + std::to_string(LocalPort(*listener));
  ASSERT_EQ(listen(*listener, 0), 0);  // a full accept queue leaves later connects pending

  auto first = DialTCPTimeout(addr, Duration(0), -1);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(CloseOnExec(*first));
  EXPECT_EQ(fcntl(*first, F_GETFL) & O_NONBLOCK, 0);

  int cancel[2];
  ASSERT_EQ(pipe2(cancel, O_CLOEXEC), 0);
  ASSERT_EQ(write(cancel[1], "x", 1), 1);
  std::vector<int> open_fds = {*first};
  bool canceled = false, timed_out = false;
  for (int i = 0; i < 8 && !(canceled && timed_out); ++i) {
    auto c = DialTCPTimeout(addr, Second * 10, cancel[0]);
    if (c.ok()) {
      open_fds.push_back(*c);
      continue;
    }
    EXPECT_TRUE(Is(c.error(), ErrDialCanceled)) << c.error().Message();
    canceled = true;
    auto t = DialTCPTimeout(addr, Millisecond * 50, -1);
    if (t.ok()) {
      open_fds.push_back(*t);
      continue;
    }
    EXPECT_EQ(ErrnoOf(t.error()), ETIMEDOUT) << t.error().Message();
    timed_out = true;
  }
  EXPECT_TRUE(canceled);
  EXPECT_TRUE(timed_out);
  for (int fd : open_fds) close(fd);
  close(cancel[0]);
  close(cancel[1]);
  close(*listener);

  auto refused = DialTCPTimeout(addr, Second, -1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ErrnoOf(refused.error()), ECONNREFUSED);
}

TEST(Listen, EmptyHostServesIPv4AndIPv6) {
  for (std::string_view hostport : {":0", ""}) {
    auto listener = ListenTCP(hostport);
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    std::string port = std::to_string(LocalPort(*listener));
    std::vector<std::string> targets = {"127.0.0.1:" + port};
    if (auto probe = ListenTCP("[::1]:0"); probe.ok()) {
      targets.push_back("[::1]:" + port);
      close(*probe);
    }
    for (const std::string& target : targets) {
      auto conn = DialTCP(target);
      ASSERT_TRUE(conn.ok()) << conn.error().Message();
      int peer = accept(*listener, nullptr, nullptr);
      EXPECT_GE(peer, 0) << target;
      close(peer);
      close(*conn);
    }
    close(*listener);
  }
}

// A path the socket address cannot hold whole must fail, not connect to a
// truncated name.
TEST(Dial, RefusesUnixPathsThatWouldBeCut) {
  TempDir dir;
  std::string cut = dir.Join("s");
  int l = ListenUnix(cut);
  ASSERT_GE(l, 0);

  std::string with_nul = cut + std::string(1, '\0') + "x";
  std::string too_long = cut + "/" + std::string(200, 'a');
  for (const std::string& path : {with_nul, too_long}) {
    auto got = DialUnix(path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "dial unix " + path + ": connect: invalid argument");
  }
  close(l);
}

TEST(Dial, AddressErrors) {
  struct Case {
    std::string_view hostport, want;
  } cases[] = {
      {"", "dial tcp: missing address"},
      {"127.0.0.1:http", "dial tcp: address http: unknown port"},
      {"127.0.0.1:-1", "dial tcp: address -1: invalid port"},
      {"example.com:80", "dial tcp: lookup example.com: host names are not resolved, use an IP address"},
  };
  for (const auto& c : cases) {
    auto got = DialTCP(c.hostport);
    ASSERT_FALSE(got.ok()) << c.hostport;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace base::net
