// Terminal target claims and the small state services of the session.
#include "base/sync/select.h"
#include "gtest/gtest.h"
#include "server/internal/ptysession/session.h"

namespace corvanta::ptysession {
namespace {

Session::ApplyFunc Zoomed(bool z) {
  return [z]() -> base::Result<bool> { return z; };
}

TEST(TargetClaim, NewerClaimsDisplaceOlderOnes) {
  auto s = Session::NewSession("$1", nullptr);
  base::Result<ClaimPtr> first = s->ReplaceTerminalTarget(base::Background(), "@1", "%1", Zoomed(false));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE((*first)->Done().Fired());
  bool done_before_apply = false;
  base::Result<ClaimPtr> second =
      s->ReplaceTerminalTarget(base::Background(), "@2", "%2", [&]() -> base::Result<bool> {
        done_before_apply = (*first)->Done().Fired();
        return true;
      });
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(done_before_apply);
  EXPECT_TRUE(base::Is((*first)->RunApplied([] { return base::Error(); }), ErrTargetNotOwned));
  (*first)->Release();
  EXPECT_FALSE((*second)->Done().Fired()) << "releasing a displaced claim ended the newer one";
  EXPECT_EQ(s->TerminalTargetClaimTarget(), (std::pair<bool, std::string>{true, "%2"}));
  EXPECT_TRUE((*second)->MatchesDisplay("$1", "@2", "%2", true));
  EXPECT_TRUE(base::Is(s->MoveTerminalTargetToSession(base::Background(), *second, "$1", "@3", "%3", Zoomed(false),
                                                      [] {}).error(),
                       ErrTargetNotOwned));
  (*second)->Release();
  EXPECT_TRUE((*second)->Done().Fired());
}

TEST(TargetClaim, OutsideChangesForceAFollow) {
  auto s = Session::NewSession("$1", nullptr);
  int resolves = 0;
  const auto resolve = [&]() -> base::Result<Session::Resolved> {
    ++resolves;
    return Session::Resolved{"@5", "%5", false};
  };
  base::Result<ClaimPtr> claim = s->ReplaceTerminalTarget(base::Background(), "@1", "%1", [&]() -> base::Result<bool> {
    s->NoteTerminalTargetChange();  // our own move: not an outside change
    return false;
  });
  ASSERT_TRUE(claim.ok());
  base::Result<bool> changed = s->FollowTerminalTarget(base::Background(), *claim, resolve);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(resolves, 0);
  EXPECT_FALSE((*claim)->RunApplied([] { return base::Error(); }));

  s->NoteTerminalTargetChange();
  EXPECT_TRUE(base::Is((*claim)->RunApplied([] { return base::Error(); }), ErrTargetChangedExternally));
  changed = s->FollowTerminalTarget(base::Background(), *claim, resolve);
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  EXPECT_EQ((*claim)->Target(), (std::pair<std::string, std::string>{"@5", "%5"}));
  EXPECT_FALSE((*claim)->RunApplied([] { return base::Error(); }));

  // Layout notes: the same zoom or another window change nothing; another
  // zoom outside a toggle is an outside change.
  s->NoteTerminalLayoutChange("@5", false);
  s->NoteTerminalLayoutChange("@9", true);
  EXPECT_FALSE((*claim)->RunApplied([] { return base::Error(); }));
  s->NoteTerminalLayoutChange("@5", true);
  EXPECT_TRUE(base::Is((*claim)->RunApplied([] { return base::Error(); }), ErrTargetChangedExternally));
}

TEST(SessionState, PaneDedupRefreshMailboxAndHintCooldowns) {
  base::FakeClock clock;
  auto s = Session::NewSession("$1", nullptr, clock);
  transport::Message panes;
  panes.Type = "pane_state";
  panes.Panes.resize(1);
  auto [count0, sig0] = s->StateNotifier().Observe();
  s->PublishPaneState(panes);
  s->PublishPaneState(panes);
  EXPECT_EQ(s->StateNotifier().Observe().first, count0 + 1);
  panes.Panes[0].Title = "other";
  s->PublishPaneState(panes);
  EXPECT_EQ(s->StateNotifier().Observe().first, count0 + 2);
  EXPECT_EQ(s->LoadPaneState().first, 2u);

  tmuxcontrol::Refresh windows;
  windows.Windows = true;
  s->RefreshComponent().Enqueue(windows);
  s->enqueuePaneRefresh();
  base::Chan<tmuxcontrol::Refresh> taken(4);
  ASSERT_TRUE(s->RefreshComponent().Start([&](base::Chan<int> signal, base::Signal stop) {
    while (base::Select({signal.RecvCase(), base::SignalCase(stop)}) == 0) taken.TrySend(s->TakePendingRefresh());
  }));
  EXPECT_FALSE(s->RefreshComponent().Start(nullptr));
  std::optional<tmuxcontrol::Refresh> got = taken.Recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Windows && got->Panes && got->PanesCacheOnly);
  s->StopRefreshLoop();

  EXPECT_TRUE(s->ShouldSendTUIHint("osc-leak"));
  EXPECT_FALSE(s->ShouldSendTUIHint("osc-leak"));
  EXPECT_TRUE(s->ShouldSendTUIHint("other"));
  clock.Advance(60 * base::Second);
  EXPECT_TRUE(s->ShouldSendTUIHint("osc-leak"));
  EXPECT_FALSE(s->ShouldSendTUIHint(""));
}

}  // namespace
}  // namespace corvanta::ptysession
