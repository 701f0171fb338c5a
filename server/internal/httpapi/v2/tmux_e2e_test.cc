// The session, window and pane routes over the real tmux services and the
// session catalog, against a private tmux server; and the same server
// driven by an independent Node client.
#include <gtest/gtest.h>
#include "base/text/text.h"
#include "server/internal/app/aggregated_sessions.h"
#include "server/internal/app/app.h"
#include "server/internal/app/app_fixture_for_test.h"
#include "server/internal/app/pty_http_ports.h"
#include "server/internal/app/pty_http_services.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/ptyorch/hub_testutil.h"
#include "server/internal/wirepb/http_sessions.pb.h"
#include "testing/tempdir.h"
#include "testing/tmuxserver.h"
#include "testing/sourcedir.h"

namespace corvanta::httpapi::v2 {
namespace {


using testing::DoAs;

// Polls `done` (tmux acts on its own time), at most 20 s.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class TmuxAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Start("main");
    a.sessionBackendName = "tmux";
    a.tmuxSocket = server.socket();
    a.ports = ptyorch::PortsForRuntimeEnv(ptyorch::TestRuntime(server), "", "");
    a.loadServerFingerprint = [](const std::string&) -> base::Result<std::string> {
      return std::string("\xab\xcd", 2);
    };
    hub = a.ptyHub();
    hub->prepareTimeout = 2 * base::Minute;  // outcomes, not the production bound
    ASSERT_FALSE(hub->ReconcileTmuxState(base::Background()));
    app::RuntimeConfig cfg;
    cfg.ConfigPath = dir.path() + "/config.toml";
    base::Error mux = a.initSessionMux(cfg);
    ASSERT_FALSE(mux) << mux.Message();
    app::waitSnapshot(*a.sessionAgg, [](const sessionmux::Snapshot& s) { return s.Sessions.size() == 1; });

    auto tmux = std::make_shared<app::ptyHTTPServices>(&a);
    auto all = std::make_shared<app::aggregatedHTTPSessions>(&a, tmux, "");
    all->createPublishWait = 2 * base::Minute;  // outcomes, not the production bound
    Deps deps;
    auto empty = std::make_shared<testing::Empty>();
    deps.Sessions = all;
    deps.Files = empty;
    deps.Git = empty;
    testing::PlugMaintenance(deps);
    deps.Log = &log;
    deps.Backend = "tmux";
    deps.CreateRouter = std::make_shared<const CreateRouter>(a.httpCreateRouter(all, tmux));
    deps.Router = NewSessionRouter(std::make_shared<app::catalogSessionResolver>(&a),
                                   {{"tmux", app::tmuxBackendPorts(&a, tmux)}});
    auto handler = New(deps);
    ASSERT_TRUE(handler.ok()) << handler.error().Message();
    http = std::make_unique<netadapter::testutil::LoopbackServer>(testing::WithTestPrincipal(*handler));
  }

  void TearDown() override {
    http.reset();
    a.lifecycle.BeginShutdown();
    a.closePtyHub();
    a.closeSessionMux(base::Background());
  }

  std::string Tmux(const std::vector<std::string>& args) const {
    corvanta::testing::TmuxServer::Result r = server.Run(args);
    EXPECT_EQ(r.status, 0) << r.output;
    return std::string(base::text::TrimSpace(r.output));
  }

  netadapter::ClientResponse Do(std::string method, std::string target, const google::protobuf::Message* body = nullptr) {
    return DoAs(http->URL("http", ""), std::move(method), std::move(target), body ? body->SerializeAsString() : "");
  }

  corvanta::testing::TmuxServer server;
  corvanta::testing::TempDir dir;
  testing::RecordingLog log;
  app::app a;
  std::shared_ptr<ptyorch::Hub> hub;
  std::unique_ptr<netadapter::testutil::LoopbackServer> http;
};

TEST_F(TmuxAPI, SessionsWindowsAndPanesChangeTmuxItself) {
  auto listed = Do("GET", "/v3/api/sessions");
  ASSERT_EQ(listed.status, 200);
  wire::SessionSummaryList list;
  ASSERT_TRUE(list.ParseFromString(listed.body));
  ASSERT_EQ(list.sessions_size(), 1);
  EXPECT_EQ(list.sessions(0).name(), "main");

  wire::SessionCreateRequest create;
  create.set_name("work");
  create.set_cwd(dir.path());
  auto made = Do("POST", "/v3/api/sessions", &create);
  ASSERT_EQ(made.status, 201) << made.body;
  wire::SessionCreateResponse created;
  ASSERT_TRUE(created.ParseFromString(made.body));
  EXPECT_EQ(created.name(), "work");

  // The new id routes at once, with the scope the list gives for it.
  ASSERT_TRUE(list.ParseFromString(Do("GET", "/v3/api/sessions").body));
  std::string scope;
  for (const auto& s : list.sessions()) {
    if (s.sid() == created.sid()) {
      EXPECT_EQ(s.backend(), "tmux");
      scope = "?backend=tmux&backend_instance_id=" + s.backend_instance_id();
    }
  }
  ASSERT_FALSE(scope.empty());
  const std::string base = "/v3/api/sessions/" + created.sid();

  wire::SessionRenameRequest rename;
  rename.set_name("work2");
  ASSERT_EQ(Do("POST", base + "/rename" + scope, &rename).status, 204);
  EXPECT_NE(Tmux({"list-sessions", "-F", "#{session_name}"}).find("work2"), std::string::npos);

  wire::WindowSummaryList windows;
  ASSERT_TRUE(windows.ParseFromString(Do("GET", base + "/windows" + scope).body));
  ASSERT_EQ(windows.windows_size(), 1);
  wire::SessionWindowCreateRequest wc;
  ASSERT_EQ(Do("POST", base + "/windows" + scope, &wc).status, 201);
  EXPECT_EQ(Tmux({"list-windows", "-t", created.sid(), "-F", "#{window_id}"}).find('\n') != std::string::npos, true);
  // The window list comes from the control client's cache, which learns of
  // the new window on tmux's own time.
  ASSERT_TRUE(Eventually([&] {
    return windows.ParseFromString(Do("GET", base + "/windows" + scope).body) && windows.windows_size() == 2;
  }));
  const std::string second = windows.windows(1).window_id();
  wire::SessionWindowRenameRequest wr;
  wr.set_name("logs");
  wr.set_expected_window_id(second);
  ASSERT_EQ(Do("POST", base + "/windows/" + second + "/rename" + scope, &wr).status, 204);
  EXPECT_EQ(Tmux({"display-message", "-p", "-t", second, "#{window_name}"}), "logs");

  wire::PaneSummaryList panes;
  ASSERT_TRUE(panes.ParseFromString(Do("GET", base + "/panes" + scope).body));
  ASSERT_GE(panes.panes_size(), 2);
  std::string pane;
  for (const auto& p : panes.panes()) {
    if (p.window_id() == second) pane = p.pane_id();
  }
  ASSERT_FALSE(pane.empty());
  Tmux({"split-window", "-t", pane});
  const std::string escaped = "%25" + pane.substr(1);
  ASSERT_EQ(Do("POST", base + "/panes/" + escaped + "/select" + scope).status, 204);
  ASSERT_EQ(Do("POST", base + "/panes/" + escaped + "/zoom" + scope).status, 204);
  EXPECT_EQ(Tmux({"display-message", "-p", "-t", pane, "#{window_zoomed_flag}"}), "1");

  auto cwd = Do("GET", "/v3/api/tmux/pane/" + escaped + "/cwd" + scope + "&sid=" + created.sid());
  ASSERT_EQ(cwd.status, 200) << cwd.body;
  wire::PaneCwdResponse path;
  ASSERT_TRUE(path.ParseFromString(cwd.body));
  EXPECT_FALSE(path.path().empty());

  ASSERT_EQ(Do("DELETE", base + scope).status, 204);
  // has-session rather than a listing: tmux 3.3a's server can exit when a
  // session with a subscribed control client is killed, and a server that is
  // gone holds no session either.
  EXPECT_NE(server.Run({"has-session", "-t", "=work2"}).status, 0);
}

TEST_F(TmuxAPI, NodeClientListsCreatesAndDeletes) {
  REQUIRE_NODE_PEER(::corvanta::testing::SourceDir());
  auto seen = testing::RunNodeClient(::corvanta::testing::SourceDir(), {http->URL("http", "")});
  EXPECT_EQ(seen["before"], nlohmann::json({"main"}));
  EXPECT_EQ(seen["createStatus"], 201);
  EXPECT_EQ(seen["created"], "node-made");
  EXPECT_EQ(seen["during"], nlohmann::json({"main", "node-made"}));
  EXPECT_EQ(seen["deleteStatus"], 204);
  EXPECT_EQ(seen["after"], nlohmann::json({"main"}));
  EXPECT_EQ(seen["unauthorized"], nlohmann::json({{"status", 401}, {"error", "Unauthorized"}, {"code", "ERROR_CODE_UNSPECIFIED"}}));
  EXPECT_EQ(seen["badScope"], nlohmann::json({{"status", 400}, {"error", "invalid session scope"}, {"code", "ERROR_CODE_UNSPECIFIED"}}));
  EXPECT_EQ(Tmux({"list-sessions", "-F", "#{session_name}"}), "main");
}

}  // namespace
}  // namespace corvanta::httpapi::v2
