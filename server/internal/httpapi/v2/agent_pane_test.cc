// The agent pane routes against a fake pane router: the query shape, the
// per-backend pane addresses, the pane error answers and the terminal
// target's checks.
#include <gtest/gtest.h>

#include "server/internal/httpapi/agent_ports.h"
#include "server/internal/httpapi/testwriter_for_test.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_dravik.pb.h"

namespace corvanta::httpapi::v2 {
namespace {

using testing::Fixture;

struct FakePaneRouter : AgentPaneRouter {
  bool HasLiveRecord(const std::string&) const override { return true; }
  base::Result<agentpane::LiveSpace> LookupLiveSpace(const base::Context&, const std::string&) const override {
    if (fail) return fail;
    return space;
  }
  base::Result<agentpane::PaneTarget> Resolve(const base::Context&, const std::string& backend,
                                              const std::string& instance, const std::string& sid,
                                              const std::string& pane) const override {
    std::lock_guard lock(mu);
    calls.push_back(backend + "|" + instance + "|" + sid + "|" + pane);
    if (fail) return fail;
    return agentpane::PaneTarget{std::string(agentpane::kPaneTargetSchema), "ref-1", "claude", 9, "term-secret"};
  }
  base::Error fail;
  agentpane::LiveSpace space{"Herdr", "herdr-a", "w1", "p1", 4};
  mutable std::mutex mu;
  mutable std::vector<std::string> calls;
};

struct PaneFixture : Fixture {
  PaneFixture() {
    resolver->Add("hc", "hc-a", "h1");
    BackendPorts ports;
    ports.Sessions = sessions;
    deps.Router = NewSessionRouter(resolver, {{"tmux", ports}, {"herdr", ports}, {"hc", ports}, {"shell", ports}});
    deps.AgentPaneRouter = router;
    deps.ResolveAgentPaneSession = [this](const sessionmux::Target& t,
                                          const std::string& pane) -> base::Result<AgentPaneSessionTarget> {
      if (resolve_fail) return resolve_fail;
      AgentPaneSessionTarget out{t.Backend, t.identity.Instance, t.Backend == "hc" ? "" : t.NativeID, pane};
      if (hc_with_session) out.SessionID = "s";
      return out;
    };
  }
  std::shared_ptr<FakePaneRouter> router = std::make_shared<FakePaneRouter>();
  base::Error resolve_fail;
  bool hc_with_session = false;
};

TEST(AgentPaneTarget, QueryShapeBackendsAndAnswers) {
  PaneFixture f;
  f.Serve();
  const std::string tmux = "/v3/api/dravik2/panes/target?backend=tmux&backend_instance_id=tmux-a&sid=%241";
  auto ok = f.Do("GET", tmux + "&pane_id=%2512");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(ok.body.find("term-secret"), std::string::npos);
  wire::AgentPaneTarget target;
  ASSERT_TRUE(target.ParseFromString(ok.body));
  EXPECT_EQ(target.session_ref(), "ref-1");
  EXPECT_EQ(target.route_generation(), 9u);
  EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/panes/target?backend=hc&backend_instance_id=hc-a&sid=h1&pane_id=x").status,
            200);
  EXPECT_EQ(
      f.Do("GET", "/v3/api/dravik2/panes/target?backend=herdr&backend_instance_id=herdr-a&sid=w1&pane_id=p").status,
      200);
  EXPECT_EQ(f.router->calls, (std::vector<std::string>{"tmux||$1|%12", "hc|hc-a||x", "herdr|herdr-a|w1|p"}));

  struct Case {
    std::string target;
    int status;
    std::string message;
  } cases[] = {
      {tmux + "&pane_id=%2512&extra=1", 400, "invalid request"},
      {tmux + "&pane_id=%2512&pane_id=%2513", 400, "invalid request"},
      {"/v3/api/dravik2/panes/target?backend=tmux&sid=%241&pane_id=%2512", 400, "invalid request"},
      {tmux + "&pane_id=12", 400, "invalid request"},
      {tmux + "&pane_id=%251a", 400, "invalid request"},
      {"/v3/api/dravik2/panes/target?backend=shell&backend_instance_id=shell-a&sid=sh-1&pane_id=1", 501, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto resp = f.Do("GET", c.target);
    EXPECT_EQ(resp.status, c.status);
    auto err = Fixture::Error(resp);
    if (!c.message.empty()) {
      EXPECT_EQ(err.error(), c.message);
      EXPECT_EQ(err.code(), wire::ERROR_CODE_INVALID_REQUEST);
    } else {
      EXPECT_EQ(err.code(), wire::ERROR_CODE_BACKEND_UNSUPPORTED);
    }
  }
  EXPECT_EQ(f.router->calls.size(), 3u);
}

TEST(AgentPaneTarget, ResolverAndRouterErrors) {
  const std::string hc = "/v3/api/dravik2/panes/target?backend=hc&backend_instance_id=hc-a&sid=h1&pane_id=x";
  {
    PaneFixture f;
    f.hc_with_session = true;
    f.Serve();
    EXPECT_EQ(f.Do("GET", hc).status, 404);
  }
  struct Case {
    base::Error err;
    int status;
    wire::ErrorCode code;
    std::string message;
  } cases[] = {
      {base::Errorf("%w: pane %%9", agentpane::ErrInvalidRequest), 400, wire::ERROR_CODE_INVALID_REQUEST,
       "invalid request"},
      {agentpane::ErrNotFound, 404, wire::ERROR_CODE_NOT_FOUND, "not found"},
      {base::Errorf("%w: two agents", agentpane::ErrAmbiguous), 409, wire::ERROR_CODE_AMBIGUOUS_PANE_ROUTE,
       "ambiguous pane route"},
      {agentpane::ErrClosed, 503, wire::ERROR_CODE_UNAVAILABLE, "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    for (bool in_resolver : {false, true}) {
      PaneFixture f;
      (in_resolver ? f.resolve_fail : f.router->fail) = c.err;
      f.Serve();
      auto resp = f.Do("GET", hc);
      EXPECT_EQ(resp.status, c.status);
      auto e = Fixture::Error(resp);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.error(), c.message);
    }
  }
  PaneFixture f;
  f.deps.AgentPaneRouter = nullptr;
  f.Serve();
  EXPECT_EQ(f.Do("GET", hc).status, 503);
}

TEST(AgentTerminalTarget, ChecksAndAnswer) {
  PaneFixture f;
  f.Serve();
  auto ok = f.Do("GET", "/v3/api/dravik2/sessions/ref-1/terminal-target");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header.Get("Cache-Control"), "no-store");
  wire::AgentPaneTerminalTarget t;
  ASSERT_TRUE(t.ParseFromString(ok.body));
  EXPECT_EQ(t.schema_version(), "dravik2.terminal-target.v1");
  EXPECT_EQ(t.backend(), "Herdr");
  EXPECT_EQ(t.sid(), "w1");
  EXPECT_EQ(t.backend_instance_id(), "herdr-a");
  EXPECT_EQ(t.pane_id(), "p1");
  EXPECT_EQ(t.route_generation(), 4u);

  // A query is refused before the principal is looked at.
  for (const char* principal : {"", "other"}) {
    httpapi::testing::RecordingWriter w;
    netadapter::Request r;
    r.target = "/x?q=1";
    r.ctx = base::Background();
    if (std::string(principal) == "other") r.ctx = auth::ContextWithPrincipal(r.ctx, auth::Principal());
    r.SetPathValue("sessionRef", "ref-1");
    detail::handleDravik2TerminalTarget(w, r, f.deps);
    EXPECT_EQ(w.status, 400);
    w = {};
    r.target = "/x";
    detail::handleDravik2TerminalTarget(w, r, f.deps);
    EXPECT_EQ(w.status, 401);
    wire::ErrorResponse e;
    ASSERT_TRUE(e.ParseFromString(w.body));
    EXPECT_EQ(e.error(), "Unauthorized");
    EXPECT_EQ(e.code(), wire::ERROR_CODE_UNAUTHENTICATED);
  }

  for (auto change : std::vector<std::function<void(agentpane::LiveSpace&)>>{
           [](agentpane::LiveSpace& s) { s.Backend = "shell"; }, [](agentpane::LiveSpace& s) { s.PaneID = ""; },
           [](agentpane::LiveSpace& s) { s.Backend = "nope"; }}) {
    PaneFixture g;
    change(g.router->space);
    g.Serve();
    EXPECT_EQ(g.Do("GET", "/v3/api/dravik2/sessions/ref-1/terminal-target").status, 404);
  }
  EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/sessions/" + std::string(4097, 'r') + "/terminal-target").status, 400);
  f.deps.AgentPaneRouter = nullptr;
  f.Serve();
  EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/sessions/ref-1/terminal-target").status, 503);
}

}  // namespace
}  // namespace corvanta::httpapi::v2
