#include "server/internal/transport/events.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/format/format.h"

namespace corvanta::transport {
namespace {

template <class T>
std::string JSON(const T& v) {
  auto out = MarshalJSON(v);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? *out : "";
}

TEST(RecordsJSON, SessionOmitsEmptyDirectoriesAndAbsentCapabilities) {
  SessionDTO s;
  s.SID = "$1";
  s.Name = "main<dev>";
  s.Windows = 2;
  s.Created = "1700000000";
  s.Backend = "tmux";
  EXPECT_EQ(JSON(s),
            R"({"sid":"$1","name":"main\u003cdev\u003e","windows":2,"created":"1700000000","attached":false,)"
            R"("backend":"tmux","server_id":"","backend_instance_id":""})");

  s.CWD = "/home/u";
  s.DefaultCWD = "/srv";
  s.Capabilities = SessionCapabilitiesDTO{};
  s.Capabilities->Windows = true;
  s.Capabilities->ZoomPane = false;
  EXPECT_EQ(JSON(s),
            R"({"sid":"$1","name":"main\u003cdev\u003e","cwd":"/home/u","default_cwd":"/srv","windows":2,)"
            R"("created":"1700000000","attached":false,"backend":"tmux","server_id":"","backend_instance_id":"",)"
            R"("capabilities":{"windows":true,"panes":false,"paneCwd":false,"agentWindows":false,)"
            R"("tmuxCommands":false,"copyMode":false,"agentModelArguments":false,"workspaceManagement":false,)"
            R"("layoutEditing":false,"terminalScroll":false,"zoomPane":false}})");
}

TEST(RecordsJSON, CapabilitiesWithOnlyPlainFlagsHaveTenMembers) {
  auto parsed = base::json::Parse(JSON(SessionCapabilitiesDTO{}));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Members().size(), 10u);
}

TEST(RecordsJSON, PaneAndWindowOptionalAgentFields) {
  PaneDTO p;
  p.ID = "%3";
  p.WindowID = "@1";
  p.Width = 80;
  p.Height = 24;
  EXPECT_EQ(JSON(p),
            R"({"index":0,"windowIndex":0,"id":"%3","active":false,"zoomed":false,"inMode":false,"mode":"",)"
            R"("historySize":0,"scrollPosition":0,"title":"","command":"","left":0,"top":0,"width":80,)"
            R"("height":24,"alternateOn":false,"windowId":"@1","statusTopLines":0})");

  WindowDTO w;
  w.WindowID = "@1";
  w.AgentStatus = "";
  w.AgentType = "claude";
  EXPECT_EQ(JSON(w),
            R"({"windowId":"@1","index":0,"name":"","active":false,"panes":0,"zoomed":false,)"
            R"("agentStatus":"","agentType":"claude"})");
}

TEST(RecordsJSON, BackendHealthRecords) {
  SessionBackendFailureDTO f;
  f.Backend = "herdr";
  f.Stage = "launch";
  f.ExitCode = -1;
  f.Message = "exited";
  f.At = "2024-05-01T10:00:00Z";
  SessionBackendsDTO b;
  b.DefaultCreateBackend = "herdr";
  b.Backends.push_back({"herdr", {false, true, f}, {}});
  b.Installation = SessionBackendInstallationDTO{"darwin", "arm64", {"tmux"}, "", "t1", ""};
  EXPECT_EQ(JSON(b),
            R"({"defaultCreateBackend":"herdr","backends":[{"name":"herdr","health":{"healthy":false,)"
            R"("usingLKG":true,"lastError":{"backend":"herdr","stage":"launch","exitCode":-1,"message":"exited",)"
            R"("at":"2024-05-01T10:00:00Z"}},"capabilities":{"windows":false,"panes":false,"paneCwd":false,)"
            R"("agentWindows":false,"tmuxCommands":false,"copyMode":false,"agentModelArguments":false,)"
            R"("workspaceManagement":false,"layoutEditing":false,"terminalScroll":false}}],)"
            R"("installation":{"platform":"darwin","arch":"arm64","installableBackends":["tmux"],)"
            R"("activeTaskId":"t1"}})");
  EXPECT_EQ(JSON(ServerHealthResponse{"ok"}), R"({"status":"ok"})");
  EXPECT_EQ(JSON(ServerVersionResponse{"1.2.3"}), R"({"version":"1.2.3"})");
}

TEST(SessionIDs, Parse) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string in;
    std::optional<uint64_t> want;
  } cases[] = {
      {" $12 ", 12},
      {"12", 12},
      {"\t$0\n", 0},
      {"$18446744073709551615", kMax},
      {"$18446744073709551616", std::nullopt},
      {"$", std::nullopt},
      {"", std::nullopt},
      {"$-1", std::nullopt},
      {"$+1", std::nullopt},
      {"$$1", std::nullopt},
      {"$1 2", std::nullopt},
      {"$1a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SIDFromSessionID(c.in), c.want) << '"' << c.in << '"';
  EXPECT_EQ(SessionIDFromSID(0), "$0");
  EXPECT_EQ(SIDFromSessionID(SessionIDFromSID(kMax)), kMax);
}

TEST(Builders, ErrorMessageOfEmptyAndMissingErrors) {
  Message err = ErrorMessage(base::New(""));
  EXPECT_EQ(err.Type, "error");
  EXPECT_EQ(err.Error, "");
  EXPECT_EQ(ErrorMessage(base::Errorf("wrap: %w", base::New("boom"))).Error, "wrap: boom");
  EXPECT_EQ(ErrorText(base::Error()), "");
}

}  // namespace
}  // namespace corvanta::transport
