#include "server/internal/sessionwire/sessionwire.h"

#include <gtest/gtest.h>

namespace corvanta::sessionwire {
namespace {

TEST(TextTest, ReplacesEachInvalidRunOnce) {
  EXPECT_EQ(Text("a\xFF\xFE" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Text("x\xC3" "y\xFF"), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(Text("héllo"), "héllo");
}

TEST(SessionSummaryTest, RepairsTextButNotIdentifiers) {
  transport::SessionDTO s;
  s.SID = "$1\xFF";
  s.ServerID = "srv\xFE";
  s.Name = "n\xFF";
  s.CWD = "/tmp/\xFF";
  transport::SessionCapabilitiesDTO caps;
  caps.ZoomPane = false;
  s.Capabilities = caps;
  wire::SessionSummary m = SessionSummary(s);
  EXPECT_EQ(m.sid(), "$1\xFF");
  EXPECT_EQ(m.server_id(), "srv\xFE");
  EXPECT_EQ(m.name(), "n\xEF\xBF\xBD");
  EXPECT_EQ(m.cwd(), "/tmp/\xEF\xBF\xBD");
  EXPECT_FALSE(m.has_default_cwd());
  ASSERT_TRUE(m.has_capabilities());
  EXPECT_TRUE(m.capabilities().has_zoom_pane());
  EXPECT_FALSE(m.capabilities().zoom_pane());
  EXPECT_FALSE(m.capabilities().has_close_pane());

  s.Capabilities.reset();
  s.CWD.clear();
  m = SessionSummary(s);
  EXPECT_FALSE(m.has_capabilities());
  EXPECT_FALSE(m.has_cwd());

  EXPECT_TRUE(IsIdentifierField(wire::SessionSummary::descriptor()->FindFieldByName("sid")));
  EXPECT_TRUE(IsIdentifierField(wire::PaneSummary::descriptor()->FindFieldByName("window_id")));
  EXPECT_FALSE(IsIdentifierField(wire::SessionSummary::descriptor()->FindFieldByName("name")));
}

TEST(AgentStatusTest, ExactTextsOnly) {
  struct Case {
    std::optional<std::string> status;
    wire::AgentStatus state;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, wire::AGENT_STATUS_UNSPECIFIED, std::nullopt},
      {"working", wire::AGENT_STATUS_WORKING, "working"},
      {"Working", wire::AGENT_STATUS_UNKNOWN, "unknown"},
      {"", wire::AGENT_STATUS_UNKNOWN, "unknown"},
  };
  for (const Case& c : cases) {
    transport::WindowDTO w;
    w.AgentStatus = c.status;
    wire::WindowSummary wm = WindowSummary(w);
    transport::PaneDTO p;
    p.AgentStatus = c.status;
    wire::PaneSummary pm = PaneSummary(p);
    EXPECT_EQ(wm.agent_state(), c.state);
    EXPECT_EQ(pm.agent_state(), c.state);
    EXPECT_EQ(wm.has_agent_status(), c.text.has_value());
    EXPECT_EQ(pm.has_agent_status(), c.text.has_value());
    EXPECT_EQ(pm.agent_status(), c.text.value_or(""));
    EXPECT_FALSE(wm.has_agent_type());
  }
}

TEST(BackendFailureTest, OptionalFieldsAndExitCodeNarrowing) {
  EXPECT_FALSE(BackendFailure(std::nullopt).has_value());
  transport::SessionBackendFailureDTO f;
  f.Backend = "herdr";
  f.ExitCode = (int64_t{1} << 32) + 1;
  f.Message = "m\xFF";
  auto m = BackendFailure(f);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->exit_code(), 1);
  EXPECT_FALSE(m->has_code());
  EXPECT_FALSE(m->has_command());
  EXPECT_EQ(m->message(), "m\xEF\xBF\xBD");
  EXPECT_TRUE(BackendFailures({}).empty());
  EXPECT_EQ(BackendFailures({f, f}).size(), 2u);
}

}  // namespace
}  // namespace corvanta::sessionwire
