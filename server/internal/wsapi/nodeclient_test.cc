// The terminal protocol against an independent client: Node's ws with
// protobufjs reading the same .proto files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>

#include "base/process/process.h"
#include "server/internal/shellsession/terminal.h"
#include "server/internal/wsapi/testfake.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

namespace corvanta::wsapi {
namespace {

using namespace testfake;

const std::string kTestingDir = ::corvanta::testing::SourceDir() + "/testing";

bool NodePeerMissing() {
  return access((kTestingDir + "/node_modules/ws/package.json").c_str(), R_OK) != 0 ||
         access((kTestingDir + "/node_modules/protobufjs/package.json").c_str(), R_OK) != 0;
}

// Runs the client with `args` after the proto directory; its JSON line.
nlohmann::json RunClient(std::vector<std::string> args) {
  base::process::Options o;
  o.argv = {"node", kTestingDir + "/wsclient/terminal_client.js",
            ::corvanta::testing::SourceDir() + "/server/internal/wirepb"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = base::process::Env::Current();
  o.out = base::process::Stdio::Pipe();
  o.err = base::process::Stdio::Stdout();
  auto p = base::process::Start(std::move(o));
  EXPECT_TRUE(p.ok()) << p.error().Message();
  if (!p.ok()) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(p->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_FALSE(p->Wait(base::Background(), 30 * base::Second));
  auto seen = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  EXPECT_TRUE(seen.is_object()) << out;
  return seen.is_object() ? seen : nlohmann::json::object();
}

#define REQUIRE_NODE_PEER()                                                                              \
  if (NodePeerMissing()) {                                                                               \
    if (std::getenv("CI") == nullptr) GTEST_SKIP() << "node_modules missing in " << kTestingDir << " (run scripts/setup)"; \
    FAIL() << "node_modules missing in " << kTestingDir;                                                 \
  }

TEST(NodeClient, OpensATerminal) {
  REQUIRE_NODE_PEER();
  Harness h;
  auto seen = RunClient({h.server->URL("ws", "/v3/ws"), "s1", kInstance});
  EXPECT_EQ(seen["protocol"], "corvanta.v3");
  EXPECT_EQ(seen["controlError"], "CONTROL_ERROR_CODE_UNKNOWN_TYPE");
  EXPECT_EQ(seen["frames"], nlohmann::json({"flowConfig", "controlError", "terminal/opened", "terminal/screenBegin",
                                            "terminal/output", "terminal/screenEnd", "terminal/switchComplete"}));
  EXPECT_EQ(seen["output"], "hello");
  EXPECT_EQ(seen["activePane"], "%1");
  EXPECT_EQ(seen["finalSeq"], 1);
  EXPECT_EQ(seen["close"]["code"], 1000);
}

// Under credit, a command typed into a real login shell comes back.
TEST(NodeClient, TypesIntoALoginShell) {
  REQUIRE_NODE_PEER();
  corvanta::testing::TempDir home;
  std::string hp = home.path();
  auto service = shellsession::NewService("xterm-256color", "C.UTF-8",
                                          [hp](const std::string& name) -> std::optional<std::string> {
                                            if (name == "SHELL") return "/bin/sh";
                                            if (name == "HOME") return hp;
                                            return std::nullopt;
                                          });
  ASSERT_TRUE(service->Create(base::Background(), "", "").ok());
  auto provider = std::make_shared<shellsession::TerminalProvider>(service, kServerID);
  Harness h({.backend = NewTerminalBackendRouter(kServerID, {{"shell", provider}}, nullptr)});
  auto seen = RunClient({h.server->URL("ws", "/v3/ws"), "sh-1", service->BackendInstanceID(), "shell"});
  EXPECT_EQ(seen["frames"], nlohmann::json({"flowConfig", "controlError", "terminal/opened", "terminal/screenBegin",
                                            "terminal/output", "terminal/screenEnd", "terminal/switchComplete"}));
  EXPECT_EQ(seen["echoed"], true);
  EXPECT_FALSE(seen.contains("seqError")) << seen["seqError"];
  EXPECT_EQ(seen["close"]["code"], 1000);
}

}  // namespace
}  // namespace corvanta::wsapi
