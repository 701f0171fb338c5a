#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

TEST(TunnelScan, ListsAnotherProgramsLiveListenersOnce) {
  auto python = base::process::LookPath("python3");
  if (!python.ok()) GTEST_SKIP() << "python3 is not installed";
  // One program listening on the same port on IPv4 and IPv6; it prints the
  // port and waits for its standard input to close.
  base::process::Options opts;
  opts.path = *python;
  opts.argv = {"python3", "-c",
               "import socket,sys\n"
               "a=socket.socket();a.bind(('0.0.0.0',0));a.listen()\n"
               "p=a.getsockname()[1]\n"
               "try:\n"
               " b=socket.socket(socket.AF_INET6);b.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,1)\n"
               " b.bind(('::',p));b.listen()\n"
               "except OSError: pass\n"
               "print(p,flush=True);sys.stdin.read()\n"};
  opts.env = base::process::Env::Current();
  opts.in = base::process::Stdio::Pipe();
  opts.out = base::process::Stdio::Pipe();
  auto child = base::process::Start(std::move(opts));
  ASSERT_TRUE(child.ok()) << child.error().Message();
  std::string line;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  const int port = std::stoi(line);

  // Our own listener is never offered.
  auto own = base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(own.ok());

  auto got = ListLocalListenPorts();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  int found = 0;
  for (const Target& t : *got) {
    if (t.Port == port) {
      ++found;
      EXPECT_EQ(t.Process, "python3");
      EXPECT_EQ(t.Pid, child->pid());
    }
    EXPECT_NE(t.Pid, ::getpid());
  }
  EXPECT_EQ(found, 1);
  ::close(*own);
  child->CloseStdin();
  EXPECT_FALSE(child->Wait(base::Background(), 20 * base::Second));
}

}  // namespace
}  // namespace corvanta::tunnel::detail
