// Session, window and pane routes over fake backends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/clock/clock.h"
#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_sessions.pb.h"

namespace corvanta::httpapi::v2 {
namespace {

using testing::Fixture;
using testing::kTmuxScope;

std::string Encode(const google::protobuf::Message& m) { return m.SerializeAsString(); }

TEST(SessionRoutes, ScopeAndPathSidAreCheckedBeforeRouting) {
  Fixture f;
  f.Serve();
  struct Case {
    const char* name;
    std::string method, target;
    int status;
    std::string error;
    int code;
  };
  const std::string long_sid(1025, 's');
  const Case cases[] = {
      {"two backends", "DELETE", "/v3/api/sessions/$1?backend=tmux&backend=tmux&backend_instance_id=tmux-a", 400,
       "invalid session scope", 0},
      {"no instance", "DELETE", "/v3/api/sessions/$1?backend=tmux", 400, "invalid session scope", 0},
      {"sid too long", "DELETE", "/v3/api/sessions/" + long_sid + kTmuxScope, 404, "not found", 0},
      {"sid with a tab", "DELETE", std::string("/v3/api/sessions/a%09b") + kTmuxScope, 404, "not found", 0},
      {"unknown session", "DELETE", std::string("/v3/api/sessions/$5") + kTmuxScope, 404,
       "resolve_string_session: unknown public sid", wire::ERROR_CODE_SESSION_NOT_FOUND},
      {"other instance", "DELETE", "/v3/api/sessions/$1?backend=tmux&backend_instance_id=tmux-b", 404,
       "resolve_string_session: unknown public sid", wire::ERROR_CODE_SESSION_NOT_FOUND},
      {"session gone", "DELETE", std::string("/v3/api/sessions/$gone") + kTmuxScope, 404, "tmux session not found", 0},
      {"shell windows", "GET", "/v3/api/sessions/sh-1/windows?backend=shell&backend_instance_id=shell-a", 501,
       "unsupported for shell backend", wire::ERROR_CODE_BACKEND_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = f.Do(c.method, c.target);
    EXPECT_EQ(resp.status, c.status);
    auto err = Fixture::Error(resp);
    EXPECT_EQ(err.error(), c.error);
    EXPECT_EQ(err.code(), c.code);
  }
  EXPECT_EQ(f.calls->Count("kill"), 0);
  // Routing put the catalog's tmux generation into the request.
  EXPECT_EQ(f.calls->Count("require $gone gen=100:200"), 1);
}

TEST(SessionRoutes, CreateChoosesTheBackendAndTheKindOfCreate) {
  Fixture f;
  int ensured = 0;
  f.deps.EnsureCreateBackend = [&](const base::Context&, const std::string& name) -> base::Result<std::string> {
    ++ensured;
    return name.empty() ? "tmux" : name;
  };
  f.Serve();
  wire::SessionCreateRequest req;
  req.set_backend("luvus");
  auto refused = f.Do("POST", "/v3/api/sessions", Encode(req));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Fixture::Error(refused).code(), wire::ERROR_CODE_BACKEND_NOT_ENABLED);
  EXPECT_EQ(ensured, 0);

  req.Clear();
  req.set_cwd("/tmp");
  auto automatic = f.Do("POST", "/v3/api/sessions", Encode(req));
  ASSERT_EQ(automatic.status, 201);
  wire::SessionCreateResponse created;
  ASSERT_TRUE(created.ParseFromString(automatic.body));
  EXPECT_EQ(created.sid(), "$9");
  EXPECT_EQ(created.name(), "auto-1");

  req.set_name("   ");
  req.set_backend("HERDR ");
  ASSERT_EQ(f.Do("POST", "/v3/api/sessions", Encode(req)).status, 201);
  EXPECT_EQ(f.calls->All(), (std::vector<std::string>{"create-auto /tmp", "create    |/tmp"}));
  EXPECT_EQ(ensured, 2);

  f.sessions->createdID = "";
  req.set_name("x");
  auto empty = f.Do("POST", "/v3/api/sessions", Encode(req));
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(Fixture::Error(empty).error(), "invalid session id");
}

TEST(SessionRoutes, ListRepairsNamesKeepsIdsAndDropsDefaultDirectories) {
  Fixture f;
  transport::SessionDTO s;
  s.SID = "$7";
  s.Name = std::string("w\xff" "rk");
  s.DefaultCWD = "/home/u/project";
  s.CWD = "/home/u";
  s.Backend = "tmux";
  f.sessions->list = {s};
  f.Serve();
  auto resp = f.Do("GET", "/v3/api/sessions");
  ASSERT_EQ(resp.status, 200);
  wire::SessionSummaryList list;
  ASSERT_TRUE(list.ParseFromString(resp.body));
  ASSERT_EQ(list.sessions_size(), 1);
  EXPECT_EQ(list.sessions(0).sid(), "$7");
  EXPECT_EQ(list.sessions(0).name(), "w\xEF\xBF\xBDrk");
  EXPECT_FALSE(list.sessions(0).has_default_cwd());
  EXPECT_EQ(list.sessions(0).cwd(), "/home/u");
}

TEST(SessionRoutes, BackendsFallBackToOneHealthyDefault) {
  Fixture f;
  f.deps.Backend = "shell";
  f.Serve();
  auto resp = f.Do("GET", "/v3/api/sessions/backends");
  ASSERT_EQ(resp.status, 200);
  wire::SessionBackends b;
  ASSERT_TRUE(b.ParseFromString(resp.body));
  EXPECT_EQ(b.default_create_backend(), "shell");
  ASSERT_EQ(b.backends_size(), 1);
  EXPECT_EQ(b.backends(0).name(), "shell");
  EXPECT_TRUE(b.backends(0).health().healthy());
  EXPECT_FALSE(b.backends(0).capabilities().windows());
  EXPECT_FALSE(b.backends(0).capabilities().has_create_window());
  EXPECT_FALSE(b.has_installation());
  EXPECT_EQ(f.Do("GET", "/v3/api/sessions/capabilities").status, 503);
}

TEST(SessionRoutes, ExecuteNeedsSessionControlsAndPassesListArgumentsAsKindFive) {
  Fixture f;
  f.Serve();
  wire::SessionExecuteCommandRequest req;
  req.set_command("tmux.split-h");
  req.set_pane_id("%2");
  (*req.mutable_arguments())["dir"].mutable_list_value();
  (*req.mutable_arguments())["n"].set_int_value(3);
  (*req.mutable_arguments())["none"];
  auto herdr = f.Do("POST", "/v3/api/sessions/w1/execute?backend=herdr&backend_instance_id=herdr-a", Encode(req));
  EXPECT_EQ(herdr.status, 501);
  EXPECT_EQ(Fixture::Error(herdr).error(), "unsupported for herdr backend");
  EXPECT_EQ(Fixture::Error(herdr).code(), wire::ERROR_CODE_BACKEND_UNSUPPORTED);

  auto ok = f.Do("POST", std::string("/v3/api/sessions/$1/execute") + kTmuxScope, Encode(req));
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(f.calls->Count("execute $1|tmux.split-h|%2|0|dir=5;n=2;none=0;"), 1);
}

TEST(WindowRoutes, LookupsCheckIdsBeforeAnyOperation) {
  Fixture f;
  transport::WindowDTO w0, w1;
  w0.WindowID = "@1";
  w0.Index = 0;
  w1.WindowID = "@4";
  w1.Index = 2;
  f.windows->windows = {w0, w1};
  transport::PaneDTO p;
  p.ID = "%3";
  p.Index = 1;
  f.panes->panes = {p};
  f.Serve();
  const std::string base = "/v3/api/sessions/$1";

  auto missing = f.Do("POST", base + "/windows/@9/select" + kTmuxScope);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Fixture::Error(missing).error(), "not found");
  EXPECT_EQ(f.calls->Count("list-windows $1 identity=@9"), 1);
  EXPECT_EQ(f.calls->Count("select-window"), 0);

  EXPECT_EQ(f.Do("POST", base + "/windows/@4/select" + kTmuxScope).status, 204);
  EXPECT_EQ(f.calls->Count("select-window $1|2|@4"), 1);

  wire::SessionWindowRenameRequest rename;
  rename.set_name("logs");
  rename.set_expected_window_id("@1");
  auto stale = f.Do("POST", base + "/windows/@4/rename" + kTmuxScope, Encode(rename));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(Fixture::Error(stale).code(), wire::ERROR_CODE_STALE_WINDOW_TARGET);
  rename.set_expected_window_id("");
  auto blank = f.Do("POST", base + "/windows/@4/rename" + kTmuxScope, Encode(rename));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(Fixture::Error(blank).error(), "invalid expectedWindowId");
  EXPECT_EQ(f.calls->Count("rename-window"), 0);
  rename.set_expected_window_id("@4");
  EXPECT_EQ(f.Do("POST", base + "/windows/@4/rename" + kTmuxScope, Encode(rename)).status, 204);
  EXPECT_EQ(f.calls->Count("rename-window $1|2|@4|logs"), 1);

  auto mismatch = f.Do("DELETE", base + "/panes/%253/delete" + kTmuxScope + "&pane_id=%254");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(Fixture::Error(mismatch).error(), "invalid pane_id");
  EXPECT_EQ(f.Do("DELETE", base + "/panes/%253/delete" + kTmuxScope + "&pane_id=%253").status, 204);
  EXPECT_EQ(f.calls->Count("kill-pane $1|%3|1"), 1);

  EXPECT_EQ(f.Do("POST", base + "/panes/%253/select-zoom" + kTmuxScope + "&force_zoom=no").status, 400);
  EXPECT_EQ(f.Do("POST", base + "/panes/%253/select-zoom" + kTmuxScope + "&force_zoom=0").status, 204);
  EXPECT_EQ(f.calls->Count("select-zoom-pane $1|%3|1|false"), 1);

  auto no_sid = f.Do("GET", "/v3/api/tmux/pane/%253/cwd?backend=tmux&backend_instance_id=tmux-a");
  EXPECT_EQ(no_sid.status, 400);
  EXPECT_EQ(Fixture::Error(no_sid).error(), "invalid pane identity");
  auto cwd = f.Do("GET", "/v3/api/tmux/pane/%253/cwd?sid=$1&backend=tmux&backend_instance_id=tmux-a");
  ASSERT_EQ(cwd.status, 200);
  wire::PaneCwdResponse path;
  ASSERT_TRUE(path.ParseFromString(cwd.body));
  EXPECT_EQ(path.path(), "/home/u/%3");
  EXPECT_EQ(path.pid(), 42u);
  f.panes->pathError = base::New("pane vanished oddly");
  auto odd = f.Do("GET", "/v3/api/tmux/pane/%253/cwd?sid=$1&backend=tmux&backend_instance_id=tmux-a");
  EXPECT_EQ(odd.status, 502);
  EXPECT_EQ(Fixture::Error(odd).error(), "pane vanished oddly");
}

TEST(WindowRoutes, AgentWindowsGetADefaultTitleAndReportMissingExecutables) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  base::FakeClock clock(base::Time::Unix(1765116300));  // 2025-12-07 14:05 UTC
  detail::agentWindowClock = &clock;
  Fixture f;
  f.Serve();
  wire::AgentWindowCreateRequest req;
  req.set_agent("claude");
  req.set_title("  ");
  const std::string target = std::string("/v3/api/sessions/$1/windows/agent") + kTmuxScope;
  auto resp = f.Do("POST", target, Encode(req));
  ASSERT_EQ(resp.status, 200);
  wire::AgentWindowCreateResponse made;
  ASSERT_TRUE(made.ParseFromString(resp.body));
  EXPECT_EQ(made.window_name(), "chat-07-14:05");
  EXPECT_EQ(made.window_id(), "@7");
  EXPECT_FALSE(made.has_pane_id());

  exefinder::Resolution res;
  res.Dependency = "agent:claude";
  res.Attempts = {{"path", {"/usr/bin"}, "not_found", "", ""}};
  f.windows->agentError = base::Error(std::make_shared<agentwizard::BinaryResolutionError>(res, base::New("x")));
  auto missing = f.Do("POST", target, Encode(req));
  EXPECT_EQ(missing.status, 403);
  auto err = Fixture::Error(missing);
  EXPECT_EQ(err.code(), wire::ERROR_CODE_AGENT_BINARY_NOT_IN_PATH);
  ASSERT_EQ(err.agent_binary_not_in_path().attempts_size(), 1);
  EXPECT_FALSE(err.agent_binary_not_in_path().attempts(0).has_selected_path());
  detail::agentWindowClock = &base::RealClock();
}

}  // namespace
}  // namespace corvanta::httpapi::v2
