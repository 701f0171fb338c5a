// The registry, executable and tunnel target routes, and a walk over every
// agent route to find none still answering the placeholder.
#include <gtest/gtest.h>

#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/exefinder/exefinder.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_agent_wizard.pb.h"
#include "server/internal/wirepb/http_tunnel.pb.h"

namespace corvanta::httpapi::v2 {
namespace {

using testing::Fixture;

TEST(AgentRegistryRoutes, EveryAgentCarriesBothControlFlags) {
  Fixture f;
  f.Serve();
  auto resp = f.Do("GET", "/v3/api/agent-wizard-registry");
  ASSERT_EQ(resp.status, 200);
  wire::AgentWizardRegistry reg;
  ASSERT_TRUE(reg.ParseFromString(resp.body));
  ASSERT_GT(reg.agents_size(), 0);
  for (const auto& a : reg.agents()) {
    EXPECT_TRUE(a.has_chat_launchable()) << a.id();
    EXPECT_TRUE(a.has_force_terminal_paste()) << a.id();
  }
  // An agent no provider declares gets false for both.
  agentwizard::RegistryProjection p;
  p.Agents.emplace_back();
  p.Agents[0].ID = "no-such-agent";
  auto declared = detail::declareAgentControls(p);
  EXPECT_EQ(declared.Agents[0].ChatLaunchable, std::optional<bool>(false));
  EXPECT_EQ(declared.Agents[0].ForceTerminalPaste, std::optional<bool>(false));
}

struct HalfResolver : agentwizard::BinaryResolver {
  base::Error Resolve(const base::Context&, const agentwizard::Snapshot& snap, const agentwizard::AgentDef& def,
                      exefinder::Resolution* out) const override {
    if (def.ID == snap.Agents.front().ID) return base::New("not found");
    out->Path = "/opt/bin/\xff" + def.ID;
    return {};
  }
};

TEST(AgentRegistryRoutes, ExecutablePathsKeepFailedLookups) {
  Fixture f;
  f.deps.AgentBinaryResolver = std::make_shared<HalfResolver>();
  f.Serve();
  auto resp = f.Do("GET", "/v3/api/agent-exe-paths");
  ASSERT_EQ(resp.status, 200);
  wire::AgentExePaths paths;
  ASSERT_TRUE(paths.ParseFromString(resp.body));
  auto snap = agentwizard::Current();
  ASSERT_EQ(static_cast<size_t>(paths.paths_size()), snap->Agents.size());
  EXPECT_FALSE(paths.paths().at(snap->Agents[0].ID).has_path());
  const std::string second = snap->Agents[1].ID;
  EXPECT_EQ(paths.paths().at(second).path(), "/opt/bin/\xEF\xBF\xBD" + second);
  EXPECT_EQ(paths.has_version(), snap->Version != 0);
}

TEST(AgentRegistryRoutes, TunnelTargets) {
  auto saved = detail::tunnelTargetScan;
  detail::tunnelTargetScan = [] {
    return base::Result<std::vector<tunnel::Target>>(
        std::vector<tunnel::Target>{{3000, "127.0.0.1", "no\xff" "de", 42}, {8080, "::1", "", 0}});
  };
  Fixture f;
  f.Serve();
  auto resp = f.Do("GET", "/v3/api/tunnel/targets");
  ASSERT_EQ(resp.status, 200);
  wire::TunnelTargetList list;
  ASSERT_TRUE(list.ParseFromString(resp.body));
  ASSERT_EQ(list.targets_size(), 2);
  EXPECT_EQ(list.targets(0).process(), "no\xEF\xBF\xBD" "de");
  EXPECT_EQ(list.targets(0).pid(), 42);
  EXPECT_EQ(list.targets(1).port(), 8080);

  detail::tunnelTargetScan = [] { return base::Result<std::vector<tunnel::Target>>(base::New("netlink refused")); };
  auto failed = f.Do("GET", "/v3/api/tunnel/targets");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Fixture::Error(failed).error(), "scan failed: netlink refused");
  EXPECT_EQ(Fixture::Error(failed).code(), wire::ERROR_CODE_UNSPECIFIED);
  detail::tunnelTargetScan = saved;
}

// Without any agent service wired, every agent route answers as its
// service being absent, never the placeholder.
TEST(AgentRoutes, NoneAnswersThePlaceholder) {
  Fixture f;
  detail::tunnelTargetScan = [] { return base::Result<std::vector<tunnel::Target>>(std::vector<tunnel::Target>{}); };
  f.Serve();
  int walked = 0;
  for (const std::string& pattern : detail::routePatterns()) {
    const size_t space = pattern.find(' ');
    const std::string method = pattern.substr(0, space);
    std::string path = pattern.substr(space + 1);
    if (!path.starts_with("/v3/api/dravik2/") && !path.starts_with("/v3/api/agentcontrol/") &&
        !path.starts_with("/v3/api/agent-") && path != "/v3/api/tunnel/targets") {
      continue;
    }
    for (const auto& [wild, value] : std::vector<std::pair<std::string, std::string>>{
             {"{sessionRef}", "ref-1"}, {"{actionID}", "act-1"}}) {
      if (size_t at = path.find(wild); at != std::string::npos) path.replace(at, wild.size(), value);
    }
    auto resp = f.Do(method, path);
    EXPECT_NE(resp.status, 501) << pattern;
    if (resp.status >= 400) {
      EXPECT_NE(Fixture::Error(resp).error(), "not implemented") << pattern;
    }
    ++walked;
  }
  EXPECT_EQ(walked, 33);
  detail::tunnelTargetScan = tunnel::ListLocalListenPorts;
}

}  // namespace
}  // namespace corvanta::httpapi::v2
