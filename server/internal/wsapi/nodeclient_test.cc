// The terminal protocol against an independent client: Node's ws with
// protobufjs reading the same .proto files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>

#include "base/process/process.h"
#include "server/internal/wsapi/testfake.h"

namespace corvanta::wsapi {
namespace {

using namespace testfake;

TEST(NodeClient, OpensATerminal) {
  const std::string dir = std::string(CORVANTA_SOURCE_DIR) + "/testing";
  if (access((dir + "/node_modules/ws/package.json").c_str(), R_OK) != 0 ||
      access((dir + "/node_modules/protobufjs/package.json").c_str(), R_OK) != 0) {
    if (std::getenv("CI") == nullptr) GTEST_SKIP() << "node_modules missing in " << dir << " (run scripts/setup)";
    FAIL() << "node_modules missing in " << dir;
  }
  Harness h;
  base::process::Options o;
  o.argv = {"node", dir + "/wsclient/terminal_client.js", std::string(CORVANTA_SOURCE_DIR) + "/server/internal/wirepb",
            h.server->URL("ws", "/v3/ws"), "s1", kInstance};
  o.env = base::process::Env::Current();
  o.out = base::process::Stdio::Pipe();
  o.err = base::process::Stdio::Stdout();
  auto p = base::process::Start(std::move(o));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(p->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_FALSE(p->Wait(base::Background(), 30 * base::Second));
  auto seen = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  EXPECT_EQ(seen["protocol"], "corvanta.v3");
  EXPECT_EQ(seen["controlError"], "CONTROL_ERROR_CODE_UNKNOWN_TYPE");
  EXPECT_EQ(seen["frames"], nlohmann::json({"flowConfig", "controlError", "terminal/opened", "terminal/screenBegin",
                                            "terminal/output", "terminal/screenEnd", "terminal/switchComplete"}));
  EXPECT_EQ(seen["output"], "hello");
  EXPECT_EQ(seen["activePane"], "%1");
  EXPECT_EQ(seen["finalSeq"], 1);
  EXPECT_EQ(seen["close"]["code"], 1000);
}

}  // namespace
}  // namespace corvanta::wsapi
