#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>

#include "base/encoding/encoding.h"
#include "base/net/net.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"
#include "server/internal/deviceauth/lease.h"
#include "server/internal/netadapter/client.h"
#include "testing/serverproc.h"

namespace corvanta::cli {
namespace {

using corvanta::testing::ServerProcess;

base::Result<netadapter::ClientResponse> httpGet(int port, const std::string& path) {
  netadapter::HttpClient client;
  netadapter::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.ctx = base::Background();
  return client.Do(req);
}

int httpGetStatus(int port, const std::string& path) {
  auto resp = httpGet(port, path);
  return resp ? resp->status : -1;
}

// SIGTERM, then the exit status 0.
void stopInOrder(ServerProcess& server) {
  ASSERT_FALSE(server.Signal(SIGTERM));
  std::optional<ServerProcess::Exit> exit = server.Wait();
  ASSERT_TRUE(exit) << server.Output();
  EXPECT_EQ(exit->signal, 0) << server.Output();
  EXPECT_EQ(exit->code, 0) << server.Output();
}

TEST(ServeProcess, ServesHealthAndStopsInOrderOnSigterm) {
  ServerProcess server;
  // Blank trusted proxies count as none.
  server.WriteSettings("session_backends = \"shell\"\ntrusted_proxies = \"   \"\n");
  ASSERT_FALSE(server.StartServe());
  std::optional<int> port = server.WaitListeningPort();
  ASSERT_TRUE(port) << server.Output();
  const std::string expected =
      "corvanta " + corvanta::testing::ServerBuildVersion() + " listening on 127.0.0.1:" + std::to_string(*port);
  EXPECT_TRUE(server.WaitForLine(expected)) << server.Output();
  EXPECT_EQ(httpGetStatus(*port, "/v3/healthz"), 200);

  // A running server holds the pairing lifecycle lease: a rotation is refused.
  const std::string lock = server.home() + "/pairing_auth.lifecycle.lock";
  auto busy = deviceauth::AcquireRotationLease(lock);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(base::Is(busy.error(), deviceauth::ErrServerDaemonRunning)) << busy.error().Message();

  ASSERT_FALSE(server.Signal(SIGTERM));
  EXPECT_TRUE(server.WaitForLine("shutting down...")) << server.Output();
  std::optional<ServerProcess::Exit> exit = server.Wait();
  ASSERT_TRUE(exit) << server.Output();
  EXPECT_EQ(exit->signal, 0) << server.Output();
  EXPECT_EQ(exit->code, 0) << server.Output();

  auto free = deviceauth::AcquireRotationLease(lock);
  EXPECT_TRUE(free.ok()) << free.error().Message();
}

TEST(ServeProcess, AJournalLeftByAnInterruptedRotationIsAppliedBeforeServing) {
  ServerProcess server;
  server.WriteSettings("session_backends = \"shell\"\n");
  const auto store = relayagent::e2eidentity::NewStore(server.home() + "/e2e_identity.json");
  auto old_id = store.LoadOrCreate();
  ASSERT_TRUE(old_id.ok()) << old_id.error().Message();
  auto journaled = store.PrepareRotation();
  ASSERT_TRUE(journaled.ok()) << journaled.error().Message();

  ASSERT_FALSE(server.StartServe());
  std::optional<int> port = server.WaitListeningPort();
  ASSERT_TRUE(port) << server.Output();
  auto doc = httpGet(*port, "/.well-known/corvanta-server-capability");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_NE(doc->body.find("\"identity_fingerprint\":\"" + base::encoding::HexEncode(journaled->Fingerprint) + "\""),
            std::string::npos)
      << doc->body;
  EXPECT_FALSE(std::filesystem::exists(store.RotationJournalPath()));
  stopInOrder(server);
}

TEST(ServeProcess, RunsOnAPrivateTmux) {
  ServerProcess server;
  const std::string socket = server.tmuxTmpDir() + "/sock";
  server.WriteSettings("session_backends = \"tmux\"\ntmux_socket = \"" + socket + "\"\n");
  ASSERT_FALSE(server.StartServe());
  std::optional<int> port = server.WaitListeningPort();
  ASSERT_TRUE(port) << server.Output();
  EXPECT_EQ(httpGetStatus(*port, "/v3/healthz"), 200);
  stopInOrder(server);
  // The tmux server outlives ours by design; this test's ends here.
  (void)std::system(("tmux -S '" + socket + "' kill-server 2>/dev/null").c_str());
  EXPECT_EQ(server.Output().find("refusing tmux backend"), std::string::npos) << server.Output();
}

TEST(ServeProcess, ALinkedTmuxSocketDirectoryLeavesTheOtherBackendsServing) {
  ServerProcess server;
  const std::string real = server.home() + "/real";
  ASSERT_TRUE(std::filesystem::create_directory(real));
  std::filesystem::permissions(real, std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(real, server.home() + "/link");
  server.WriteSettings("session_backends = \"tmux,shell\"\ntmux_socket = \"" + server.home() + "/link/sock\"\n");
  ASSERT_FALSE(server.StartServe());
  std::optional<int> port = server.WaitListeningPort();
  ASSERT_TRUE(port) << server.Output();
  EXPECT_TRUE(server.WaitForLine("The server keeps running without tmux")) << server.Output();
  EXPECT_EQ(httpGetStatus(*port, "/v3/healthz"), 200);
  stopInOrder(server);
  EXPECT_FALSE(std::filesystem::exists(real + "/sock"));
}

// Whether the process still catches `sig` (its SigCgt mask in /proc).
bool catchesSignal(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }
  return false;
}

TEST(ServeProcess, ASecondSigtermAfterTheShutdownBeganGetsTheDefaultAction) {
  ServerProcess server;
  server.WriteSettings("session_backends = \"shell\"\n");
  ASSERT_FALSE(server.StartServe());
  std::optional<int> port = server.WaitListeningPort();
  ASSERT_TRUE(port) << server.Output();

  // A request whose body never comes keeps the graceful shutdown waiting
  // (for its 3 s budget), so the process is still there for the second signal.
  auto fd = base::net::DialTCP("127.0.0.1:" + std::to_string(*port));
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  const std::string req = "POST /v3/healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n";
  ASSERT_EQ(write(*fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string reply;
  char buf[512];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = read(*fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    reply.append(buf, static_cast<size_t>(n));
  }

  ASSERT_FALSE(server.Signal(SIGTERM));
  ASSERT_TRUE(server.WaitForLine("shutting down...")) << server.Output();
  // The shutdown gives the signal back to the system before it closes anything.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (catchesSignal(server.pid(), SIGTERM) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(catchesSignal(server.pid(), SIGTERM));
  ASSERT_FALSE(server.Signal(SIGTERM));
  std::optional<ServerProcess::Exit> exit = server.Wait();
  close(*fd);
  ASSERT_TRUE(exit) << server.Output();
  EXPECT_EQ(exit->signal, SIGTERM) << server.Output();
}

// Binds a free loopback port and keeps it.
int occupiedPort(int* fd) {
  auto l = base::net::ListenTCP("127.0.0.1:0");
  if (!l) return -1;
  *fd = *l;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

TEST(ServeProcess, FatalStartFailuresEndWithOneServerLineAndStatusOne) {
  int busy_fd = -1;
  const int busy = occupiedPort(&busy_fd);
  ASSERT_GT(busy, 0);
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> flags;
    std::string message;
  };
  const Case cases[] = {
      {"address in use", "session_backends = \"shell\"\n", {"--debug-addr", "127.0.0.1:" + std::to_string(busy)},
       "address already in use"},
      {"bad trusted proxies", "session_backends = \"shell\"\ntrusted_proxies = \"10.0.0.0/99\"\n", {},
       "initialize pairing authentication: invalid CORVANTA_TRUSTED_PROXIES: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.WriteSettings(c.settings);
    ASSERT_FALSE(server.StartServe(c.flags));
    std::optional<ServerProcess::Exit> exit = server.Wait();
    ASSERT_TRUE(exit) << server.Output();
    EXPECT_EQ(exit->code, 1) << server.Output();
    const std::string out = server.Output();
    size_t fatal_lines = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("FATAL") == std::string::npos) continue;
      ++fatal_lines;
      EXPECT_NE(line.find("[SERVER]"), std::string::npos) << line;
      EXPECT_NE(line.find(c.message), std::string::npos) << line;
    }
    EXPECT_EQ(fatal_lines, 1u) << out;
  }
  close(busy_fd);
}

}  // namespace
}  // namespace corvanta::cli
