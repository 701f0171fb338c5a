#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/net/net.h"
#include "base/process/process.h"
#include "server/internal/tunnel/tunnel.h"
#include "testing/tempdir.h"

namespace corvanta::tunnel::detail {
namespace {

// Lines as the kernel writes them (x86: words in little-endian order).
constexpr char kTCP[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:1435 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1 0 100 0 0 10 0\n"
    "   1: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 102 1 0 100 0 0 10 0\n"
    "   2: 0A01A8C0:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 103 1 0 100 0 0 10 0\n"
    "   3: 0100007F:1F91 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 104 1 0 100 0 0 10 0\n"
    "   4: garbage\n";
constexpr char kTCP6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:1435 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 201 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 202 1 0 100 0 0 10 0\n";

TEST(TunnelScan, ParsesTheKernelSocketTables) {
  std::vector<procSocket> v4 = parseProcNetTCP(kTCP, false);
  ASSERT_EQ(v4.size(), 4u);
  EXPECT_EQ(v4[0].Addr, "0.0.0.0");
  EXPECT_EQ(v4[0].Port, 5173);
  EXPECT_EQ(v4[0].State, 0x0A);
  EXPECT_EQ(v4[0].Uid, 1000);
  EXPECT_EQ(v4[0].Inode, 101u);
  EXPECT_EQ(v4[1].Addr, "127.0.0.1");
  EXPECT_EQ(v4[1].Port, 22);
  EXPECT_EQ(v4[2].Addr, "192.168.1.10");
  EXPECT_EQ(v4[3].State, 0x01);
  std::vector<procSocket> v6 = parseProcNetTCP(kTCP6, true);
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6[0].Addr, "::");
  EXPECT_EQ(v6[1].Addr, "::1");
  EXPECT_EQ(v6[1].Port, 3000);
  EXPECT_EQ(v6[1].Uid, 1001);

  EXPECT_EQ(parseStatusUids("Name:\tvim\nUid:\t1000\t1000\t1000\t1000\nGid:\t5\n"),
            (std::vector<int32_t>{1000, 1000, 1000, 1000}));
  EXPECT_TRUE(parseStatusUids("Name:\tx\n").empty());
}

TEST(TunnelScan, FilterKeepsTheUsersLoopbackReachablePortsOnce) {
  const std::vector<listenConn> conns = {
      {5173, "0.0.0.0", 40, {1000}},    {5173, "::", 41, {1000}},         // one target, the first
      {8080, "127.0.0.1", 99, {1000}},                                    // the server itself
      {22, "127.0.0.1", 42, {1000}},    {53, "0.0.0.0", 42, {1000}},      // refused ports
      {9000, "192.168.1.10", 43, {1000}},                                 // not on loopback
      {9001, "127.0.0.1", 44, {1001}},  {9002, "127.0.0.1", 45, {}},      // another user, unknown user
      {3000, "::1", 46, {0, 1000}},     {70000, "127.0.0.1", 47, {1000}},
      {4000, "*", 0, {1000}},
  };
  auto name = [](int32_t pid) { return pid > 0 ? "p" + std::to_string(pid) : std::string(); };
  std::vector<Target> got = filterListenConns(conns, 99, 1000, name);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Port, 3000);
  EXPECT_EQ(got[0].Process, "p46");
  EXPECT_EQ(got[1].Port, 4000);
  EXPECT_EQ(got[1].Pid, 0);
  EXPECT_EQ(got[1].Process, "");
  EXPECT_EQ(got[2].Port, 5173);
  EXPECT_EQ(got[2].Addr, "0.0.0.0");
  EXPECT_EQ(got[2].Pid, 40);

  std::vector<listenConn> many;
  for (int port = 10250; port > 10000; --port) many.push_back({port, "127.0.0.1", 7, {1000}});
  std::vector<Target> capped = filterListenConns(many, 99, 1000, name);
  ASSERT_EQ(capped.size(), 200u);
  EXPECT_EQ(capped.front().Port, 10001);
  EXPECT_EQ(capped.back().Port, 10200);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(TunnelScan, JoinsSocketsWithTheirProcessesInAProcTree) {
  corvanta::testing::TempDir proc;
  ASSERT_EQ(::mkdir(proc.Join("net").c_str(), 0700), 0);
  WriteFile(proc.Join("net/tcp"), kTCP);
  WriteFile(proc.Join("net/tcp6"), kTCP6);
  for (const char* d : {"40", "40/fd", "41", "41/fd", "self"}) ASSERT_EQ(::mkdir(proc.Join(d).c_str(), 0700), 0);
  WriteFile(proc.Join("40/comm"), "vite\n");
  WriteFile(proc.Join("41/comm"), "node\n");
  ASSERT_EQ(::symlink("socket:[101]", proc.Join("40/fd/3").c_str()), 0);
  ASSERT_EQ(::symlink("socket:[201]", proc.Join("40/fd/4").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", proc.Join("40/fd/0").c_str()), 0);
  ASSERT_EQ(::symlink("socket:[103]", proc.Join("41/fd/7").c_str()), 0);

  auto got = listLocalListenPortsIn(proc.path(), 1, 1000);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Port, 5173);
  EXPECT_EQ((*got)[0].Addr, "0.0.0.0");
  EXPECT_EQ((*got)[0].Process, "vite");
  EXPECT_EQ((*got)[0].Pid, 40);

  ASSERT_EQ(::unlink(proc.Join("net/tcp").c_str()), 0);
  auto failed = listLocalListenPortsIn(proc.path(), 1, 1000);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), base::ErrNotExist)) << failed.error().Message();
}

// The second process of the live listing test: it listens on one port on
// IPv4 and IPv6 under a name of its own, reports the port on standard error
// and holds the sockets until its standard input closes.
constexpr char kListenerChildEnv[] = "TUNNEL_SCAN_LISTENER_CHILD";
constexpr char kListenerName[] = "tunnel-target";
constexpr char kPortLine[] = "listening port=";

TEST(TunnelScanListenerChild, Run) {
  if (std::getenv(kListenerChildEnv) == nullptr) GTEST_SKIP() << "runs only as the second process of another test";
  ASSERT_EQ(::prctl(PR_SET_NAME, kListenerName), 0);
  const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(v4, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;  // 0.0.0.0, any port
  ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  ASSERT_EQ(::listen(v4, 1), 0);
  socklen_t len = sizeof a4;
  ASSERT_EQ(::getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &len), 0);
  // The same port on [::] where the machine has IPv6.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6 >= 0) {
    const int one = 1;
    ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = a4.sin_port;
    if (::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) ::listen(v6, 1);
  }
  const std::string line = kPortLine + std::to_string(ntohs(a4.sin_port)) + "\n";
  ASSERT_EQ(::write(2, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::close(v4);
  if (v6 >= 0) ::close(v6);
}

TEST(TunnelScan, ListsAnotherProgramsLiveListenersOnce) {
  base::process::Options opts;
  opts.path = "/proc/self/exe";
  opts.argv = {"tunnel_scan_child", "--gtest_filter=TunnelScanListenerChild.Run"};
  opts.env = base::process::Env::Current();
  opts.env.Set(kListenerChildEnv, "1");
  opts.in = base::process::Stdio::Pipe();
  opts.err = base::process::Stdio::Pipe();
  auto child = base::process::Start(std::move(opts));
  ASSERT_TRUE(child.ok()) << child.error().Message();
  // Its report is one line of its standard error; anything else there is skipped.
  int port = 0;
  std::string line;
  char c;
  while (port == 0 && ::read(child->stderr_fd(), &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.starts_with(kPortLine)) port = std::stoi(line.substr(sizeof kPortLine - 1));
    line.clear();
  }
  ASSERT_GT(port, 0) << "the listener reported no port";

  // Our own listener is never offered.
  auto own = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(own.ok());

  auto got = ListLocalListenPorts();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  int found = 0;
  for (const Target& t : *got) {
    if (t.Port == port) {
      ++found;
      EXPECT_EQ(t.Process, kListenerName);
      EXPECT_EQ(t.Pid, child->pid());
    }
    EXPECT_NE(t.Pid, ::getpid());
  }
  EXPECT_EQ(found, 1);
  ::close(*own);
  child->CloseStdin();
  EXPECT_FALSE(child->Wait(base::Background(), 5 * base::Minute));
}

}  // namespace
}  // namespace corvanta::tunnel::detail
