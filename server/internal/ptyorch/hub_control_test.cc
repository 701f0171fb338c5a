#include "server/internal/ptyorch/hub_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/internal/ptyorch/hub_testutil.h"
#include "server/internal/control/commands.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {
namespace {

std::string sessionID(const corvanta::testing::TmuxServer& server, const std::string& name) {
  auto r = server.Run({"display-message", "-p", "-t", name, "#{session_id}"});
  std::string id = r.output;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

std::string generation(const corvanta::testing::TmuxServer& server) {
  auto r = server.Run({"display-message", "-p", "#{pid}:#{start_time}"});
  std::string g = r.output;
  while (!g.empty() && (g.back() == '\n' || g.back() == '\r')) g.pop_back();
  return g;
}

// Whether the leaser's users drop to none within 20 s.
bool leaseUsersDrop(control::Leaser& leaser) {
  for (int i = 0; i < 2000 && leaser.Users() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return leaser.Users() == 0;
}

TEST(HubControl, PreparedSessionServesLeasesAndCachedRecords) {
  corvanta::testing::TmuxServer server;
  server.Start("main");
  ASSERT_EQ(server.Run({"new-window", "-t", "main:"}).status, 0);
  TestHub t(server);
  const std::string id = sessionID(server, "main");

  ASSERT_TRUE(t.ReconcileAndCountPrepared(1));
  SessionService service(&t.hub);
  auto sessions = service.ListSessionDTOs(base::Background());
  ASSERT_TRUE(sessions.ok()) << sessions.error().Message();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].SID, id);

  auto windows = service.ListWindowDTOs(base::Background(), id);
  ASSERT_TRUE(windows.ok()) << windows.error().Message();
  EXPECT_EQ(windows->size(), 2u);
  auto panes = service.ListPaneDTOs(base::Background(), id);
  ASSERT_TRUE(panes.ok()) << panes.error().Message();
  EXPECT_EQ(panes->size(), 2u);

  // A lease fenced on the right generation works; on another one it is refused and released.
  const std::string gen = generation(server);
  auto lease = t.hub.AcquireControl(tmuxcli::WithExpectedServerGeneration(base::Background(), gen), id);
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  EXPECT_EQ(lease->Control->ServerGeneration(), gen);
  lease->Release();
  auto stale = t.hub.AcquireControl(tmuxcli::WithExpectedServerGeneration(base::Background(), "1:1"), id);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(base::Is(stale.error(), tmuxcli::ErrTmuxServerGenerationMismatch));
  // The hub's own refreshes after the client's notices lease it for a while
  // too; a lease the refusal kept would never end.
  EXPECT_TRUE(leaseUsersDrop(*t.hub.headlessControls->LeaserFor(id)));

  // A window the request names but the cache lacks makes the cache re-list once.
  ASSERT_EQ(server.Run({"new-window", "-t", "main:"}).status, 0);
  auto listed = server.Run({"display-message", "-p", "-t", "main:", "#{window_id}"});
  std::string new_window = listed.output.substr(0, listed.output.find('\n'));
  auto refreshed = service.ListWindowDTOs(control::WithWindowIdentity(base::Background(), new_window), id);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Message();
  bool found = false;
  for (const auto& w : *refreshed) found = found || w.WindowID == new_window;
  EXPECT_TRUE(found);

  // A session tmux has but the hub never prepared is not served. The
  // client's notice of the new session would start a reconcile that
  // prepares it, so the hub takes on no more background work first.
  t.hub.stopBackground();
  ASSERT_EQ(server.Run({"new-session", "-d", "-s", "late"}).status, 0);
  EXPECT_TRUE(base::Is(service.RequireCachedSession(base::Background(), sessionID(server, "late")),
                       tmuxcli::ErrTmuxSessionNotFound));
}

TEST(HubControl, ClientOfAnotherGenerationIsClosedAndForgotten) {
  corvanta::testing::TmuxServer server;
  server.Start("main");
  TestHub t(server);
  const std::string id = sessionID(server, "main");
  ASSERT_TRUE(t.ReconcileAndCountPrepared(1));
  ASSERT_TRUE(t.hub.headlessControls->Has(id));

  // A client started without a generation is refused for the server's one and closed.
  t.hub.headlessControls->Close(id);
  auto unfenced = t.hub.headlessControls->Acquire(base::Background(), id);
  ASSERT_TRUE(unfenced.ok()) << unfenced.error().Message();
  unfenced->Release();
  auto stale = t.hub.acquireHeadlessControl(base::Background(), id, generation(server));
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(base::Is(stale.error(), tmuxcli::ErrTmuxServerGenerationMismatch)) << stale.error().Message();
  EXPECT_FALSE(t.hub.headlessControls->Has(id));

  // A reconcile under the server's generation prepares it again; a client
  // found running under another generation is closed and its session dropped.
  ASSERT_TRUE(t.ReconcileAndCountPrepared(1));
  ASSERT_TRUE(t.hub.hasCompleteHeadlessCache(id, generation(server)));
  t.hub.closeHeadlessControlGenerationMismatch(id, "1:1");
  EXPECT_FALSE(t.hub.headlessControls->Has(id));
  EXPECT_TRUE(base::Is(t.hub.requirePreparedSession(id), tmuxcli::ErrTmuxSessionNotFound));
  auto [version, message] = t.hub.LoadSessions();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->Sessions.empty());
}

TEST(HubControl, LeaseBeforeSubscriptionsAreReadyIsRefusedAndReleased) {
  corvanta::testing::TmuxServer server;
  server.Start("main");
  TestHub t(server);
  const std::string id = sessionID(server, "main");
  tmuxcli::Session record;
  record.ID = id;
  ASSERT_TRUE(t.hub.state->markSessionPrepared(record).ok());

  // Not prepared through a reconcile: no client yet.
  auto none = t.hub.AcquireControl(base::Background(), id);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), control::ErrControlUnavailable));
  EXPECT_EQ(none.error().Message(),
            "tmux control session unavailable for session " + id + ": prepared control not found");

  // A running client without live subscriptions.
  auto started = t.hub.headlessControls->Acquire(base::Background(), id);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  started->Release();
  auto early = t.hub.AcquireControl(base::Background(), id);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(base::Is(early.error(), control::ErrControlUnavailable));
  EXPECT_FALSE(base::Is(early.error(), ErrControlSubscriptionsNotReady));
  EXPECT_EQ(early.error().Message(),
            "tmux control session unavailable for session " + id + ": control state subscriptions not ready");
  EXPECT_EQ(t.hub.headlessControls->LeaserFor(id)->Users(), 0);

  // A session that is not prepared is unknown even with a client running.
  t.hub.removePreparedSession(id);
  EXPECT_TRUE(base::Is(t.hub.AcquireControl(base::Background(), id).error(), tmuxcli::ErrTmuxSessionNotFound));
}

TEST(HubControl, ControlUnavailableErrorTexts) {
  const base::Error cause = base::New("boom");
  struct Case {
    std::string session;
    base::Error cause;
    std::string want;
  } cases[] = {
      {"$1", cause, "tmux control session unavailable for session $1: boom"},
      {"$1", {}, "tmux control session unavailable for session $1"},
      {"", cause, "tmux control session unavailable: boom"},
      {"", {}, "tmux control session unavailable"},
  };
  for (const Case& c : cases) {
    base::Error err = newControlUnavailableError(c.session, c.cause);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(base::Is(err, control::ErrControlUnavailable));
    EXPECT_FALSE(base::Is(err, cause));
  }
}

TEST(HubControl, StarterOfAnAcquirerThatGaveUpClosesItsClient) {
  corvanta::testing::TmuxServer server;
  server.Start("main");
  const std::string id = sessionID(server, "main");
  base::Signal release_start;
  base::Signal returned;
  control::Control started;
  auto starter = detail::adaptControlStarter([&](const std::string& session_id, const std::string& gen) {
    release_start.Wait();
    auto client = StartTmuxControlSessionWithRuntimeEnv(TestRuntime(server), session_id, gen, "", "");
    if (client.ok()) started = *client;
    returned.Fire();
    return client;
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Signal gave_up;
  std::thread acquirer([&, ctx = ctx] {
    auto got = starter(ctx, id);
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
    gave_up.Fire();
  });
  cancel();
  ASSERT_TRUE(gave_up.WaitFor(20 * base::Second));
  release_start.Fire();
  ASSERT_TRUE(returned.WaitFor(20 * base::Second));
  acquirer.join();
  ASSERT_TRUE(started);
  // The start task closes the client once it finds nobody waiting.
  detail::controlStartTasks().Wait();
  EXPECT_FALSE(started->Available());
}

}  // namespace
}  // namespace corvanta::ptyorch
