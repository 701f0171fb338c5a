// Continuous switches over the wire against a lease that can move its focus,
// and focus follow driven step by step on a channel's loop state.
#include <gtest/gtest.h>

#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/testfake.h"

namespace corvanta::wsapi::detail {
namespace {

using namespace testfake;

const TerminalTargetV3 kOtherWindow{kServerID, "tmux", kInstance, "s1", "@2", "", "", "%3"};

class ContinuousSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h = std::make_unique<Harness>(HarnessOptions{.backend = FocusRouter(provider)});
    auto c = h->Dial();
    ASSERT_TRUE(c.ok());
    client = *c;
    OpenPresented(client, "t",
                  {wire::TERMINAL_CAPABILITY_CONTINUOUS_SWITCH_V1, wire::TERMINAL_CAPABILITY_TEXT_SUBMISSION_V1,
                   wire::TERMINAL_CAPABILITY_TEXT_SUBMISSION_ACK_V1});
  }

  // Switches to `to` with generation `gen` and types `typed` while the
  // switch is still being validated; returns once the input is held.
  void switchTyping(uint64_t gen, const TerminalTargetV3& to, const std::vector<std::string>& typed) {
    gate = provider->HoldValidations();
    client.Send(Switch("t", gen, to));
    while (provider->validating.RecvUntil(Within(10 * base::Second)).value_or(to.PaneID) != to.PaneID) {
    }
    for (const auto& t : typed) client.Send(Text("t", gen, t));
    // Commands are handled in order: the refusal of a stale submission
    // comes after the input above was held.
    wire::ClientFrame stale = Text("t", gen - 1, "");
    auto* sub = stale.mutable_terminal()->mutable_input()->mutable_submission();
    sub->set_submission_id("barrier");
    sub->set_text("x");
    client.Send(stale);
    EXPECT_EQ(client.ReadTerminal().submission_rejected().submission_id(), "barrier");
  }
  // Lease calls up to and including `last`.
  std::vector<std::string> callsUntil(const std::string& last) {
    std::vector<std::string> got;
    while (auto c = lease().entered.RecvUntil(Within(10 * base::Second))) {
      got.push_back(*c);
      if (*c == last) break;
    }
    return got;
  }
  FakeFocusLease& lease() { return *provider->lease; }

  std::shared_ptr<FakeFocusProvider> provider = std::make_shared<FakeFocusProvider>();
  std::unique_ptr<Harness> h;
  Client client;
  base::Signal gate = nullptr;  // holds the validation of the current switch
};

TEST_F(ContinuousSwitchTest, MovesFocusWithoutANewScreenAndReleasesHeldInputInOrder) {
  EXPECT_EQ(callsUntil("select %1"), std::vector<std::string>{"select %1"});

  // Another pane of the same tab: the stream keeps running while the
  // switch is validated, and typed input waits for the focus.
  switchTyping(2, Pane("s1", "%2"), {"a", "b"});
  ASSERT_TRUE(lease().output.Send({"live", {}}));
  auto out = client.ReadTerminal();
  EXPECT_EQ(out.output().data(), "live");
  EXPECT_EQ(out.output().seq(), 2u);
  EXPECT_EQ(out.generation(), 1u);
  gate.Fire();

  auto accepted = client.ReadTerminal();
  ASSERT_TRUE(accepted.has_switch_accepted()) << accepted.ShortDebugString();
  EXPECT_TRUE(accepted.switch_accepted().continuous());
  EXPECT_EQ(accepted.switch_accepted().previous_generation(), 1u);
  EXPECT_EQ(accepted.switch_accepted().target().pane_id(), "%2");
  auto complete = client.ReadTerminal();
  ASSERT_TRUE(complete.has_switch_complete()) << complete.ShortDebugString();
  EXPECT_EQ(complete.generation(), 2u);
  EXPECT_EQ(complete.switch_complete().active_target().pane_id(), "%2");
  EXPECT_EQ(complete.switch_complete().final_seq(), 2u);
  // The backend is asked where its focus is; same tab, so no tab entry.
  EXPECT_EQ(callsUntil("input %2 b"), (std::vector<std::string>{"sync", "focus %2", "input %2 a", "input %2 b"}));

  // Another window: the size is applied again on entering it.
  switchTyping(3, kOtherWindow, {});
  gate.Fire();
  EXPECT_TRUE(client.ReadTerminal().switch_accepted().continuous());
  EXPECT_EQ(client.ReadTerminal().switch_complete().active_target().window_id(), "@2");
  EXPECT_EQ(callsUntil("tab_enter %3 80x24 lock=true"),
            (std::vector<std::string>{"focus %3", "tab_enter %3 80x24 lock=true"}));
}

TEST_F(ContinuousSwitchTest, RefusedFocusKeepsTheOldTargetAndDropsHeldInput) {
  {
    std::lock_guard lock(lease().mu);
    lease().focusErr = NewTerminalTargetError(kCodeTargetNotFound);
  }
  switchTyping(2, Pane("s1", "%2"), {"lost"});
  gate.Fire();
  EXPECT_TRUE(client.ReadTerminal().switch_accepted().continuous());
  auto failed = client.ReadTerminal();
  ASSERT_TRUE(failed.has_switch_failed()) << failed.ShortDebugString();
  EXPECT_EQ(failed.switch_failed().code(), failureCodeValue(kCodeTargetNotFound));
  EXPECT_TRUE(failed.switch_failed().recovered());
  EXPECT_TRUE(failed.switch_failed().input_enabled());
  EXPECT_EQ(failed.switch_failed().failed_target().pane_id(), "%2");
  EXPECT_EQ(failed.switch_failed().active_target().pane_id(), "%1");

  // The phone stays on %1 with its own generation; what it typed for %2
  // never reached the terminal.
  client.Send(Text("t", 1, "kept"));
  auto calls = callsUntil("input %1 kept");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "input %2 lost"), 0);
  EXPECT_EQ(calls.back(), "input %1 kept");
}

TEST_F(ContinuousSwitchTest, FocusThatMovedBeforeFailingIsAdoptedAndRecovered) {
  {
    std::lock_guard lock(lease().mu);
    lease().tabErr = NewTerminalTargetError(kCodeBackendUnavailable);
  }
  switchTyping(2, kOtherWindow, {});
  gate.Fire();
  EXPECT_TRUE(client.ReadTerminal().switch_accepted().continuous());
  auto recovering = client.ReadTerminal();
  ASSERT_TRUE(recovering.has_switch_recovering()) << recovering.ShortDebugString();
  EXPECT_EQ(recovering.switch_recovering().restore_target().pane_id(), "%3");
  // The screen is restored for the target the backend now shows.
  auto begin = client.ReadTerminal();
  EXPECT_EQ(begin.screen_begin().target().pane_id(), "%3");
  EXPECT_EQ(begin.screen_begin().phase(), wire::TERMINAL_SCREEN_PHASE_RECOVERY);
}

TEST(FocusFollow, AFocusChangeOnTheComputerReachesThePhone) {
  auto provider = std::make_shared<FakeFocusProvider>();
  auto& lease = *provider->lease;
  Harness h(HarnessOptions{.backend = FocusRouter(provider)});
  auto c = h.Dial();
  ASSERT_TRUE(c.ok());
  OpenPresented(*c, "t", {wire::TERMINAL_CAPABILITY_FOCUS_FOLLOW_V1});
  ASSERT_TRUE(lease.output.Send({"before", {}}));
  EXPECT_EQ(c->ReadTerminal().output().seq(), 2u);

  // Someone selects pane %2 on the computer; the session tells the channel.
  {
    std::lock_guard lock(lease.mu);
    lease.focused = Pane("s1", "%2");
  }
  lease.state->notifier.Bump();
  auto followed = c->ReadTerminal();
  ASSERT_TRUE(followed.has_target_followed()) << followed.ShortDebugString();
  EXPECT_EQ(followed.target_followed().active_target().pane_id(), "%2");
  EXPECT_EQ(followed.target_followed().final_seq(), 2u);

  // What the phone types now goes to the followed pane.
  c->Send(Text("t", 1, "x"));
  std::string input;
  while (auto call = lease.entered.RecvUntil(Within(10 * base::Second))) {
    if (call->starts_with("input")) {
      input = *call;
      break;
    }
  }
  EXPECT_EQ(input, "input %2 x");
}

class FollowTest : public SwitchPeerTest {
 protected:
  void SetUp() override {
    start();
    ch->focusFollowEnabled = true;
  }
  terminalJob followJob() {
    auto j = job();
    EXPECT_TRUE(j && std::holds_alternative<terminalFollowJob>(j->op));
    return j.value_or(terminalJob{});
  }
  static terminalResult followed(terminalJob j, const TerminalTargetV3& now) {
    terminalResult r = answer(j);
    r.followed = now;
    r.followChanged = now != j.target;
    return r;
  }
};

TEST_F(FollowTest, FocusMovedOnTheComputerIsAdoptedAndAnnounced) {
  peer->sessionChanged();
  terminalJob first = followJob();
  EXPECT_EQ(first.target, target);
  peer->sessionChanged();  // while one is out: one more afterwards
  EXPECT_FALSE(job());

  // Output waiting in the batch leaves before the notice, which names it.
  peer->acceptLive("xy");
  const TerminalTargetV3 p2 = Pane("s1", "%2");
  peer->result(followed(first, p2));
  EXPECT_EQ(peer->owner(), p2);
  auto out = queued();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output().seq(), 1u);
  auto notice = queued();
  ASSERT_TRUE(notice && notice->has_target_followed());
  EXPECT_EQ(notice->target_followed().active_target().pane_id(), "%2");
  EXPECT_EQ(notice->target_followed().final_seq(), 1u);
  EXPECT_EQ(ch->outbound.Len(), 0u);

  // The deferred follow; an answer about the earlier owner is ignored.
  terminalJob second = followJob();
  EXPECT_EQ(second.target, p2);
  peer->result(followed(first, Pane("s1", "%9")));
  EXPECT_EQ(peer->owner(), p2);
  // The same target: nothing to adopt.
  peer->result(followed(second, p2));
  EXPECT_FALSE(queued());

  // Without the capability the owner still moves, silently.
  ch->focusFollowEnabled = false;
  peer->enqueueFollow();
  peer->result(followed(followJob(), Pane("s1", "%3")));
  EXPECT_EQ(peer->owner(), Pane("s1", "%3"));
  EXPECT_FALSE(queued());
}

TEST_F(FollowTest, FailuresAreRetriedThreeTimesUntilTheSessionChanges) {
  peer->enqueueFollow();
  terminalJob j = followJob();
  for (int failure = 1; failure <= 4; failure++) {
    peer->result(answer(j, NewTerminalTargetError(kCodeBackendUnavailable)));
    if (failure == 4) break;
    ASSERT_TRUE(peer->followRetryArmed()) << failure;
    clock.Advance(99 * base::Millisecond);
    EXPECT_FALSE(peer->followRetryFired());
    clock.Advance(base::Millisecond);
    ASSERT_TRUE(peer->followRetryFired()) << failure;
    j = followJob();
  }
  EXPECT_FALSE(peer->followRetryArmed());
  EXPECT_FALSE(job());
  EXPECT_FALSE(queued());

  // A session change starts counting afresh.
  peer->sessionChanged();
  peer->result(answer(followJob(), NewTerminalTargetError(kCodeBackendUnavailable)));
  EXPECT_TRUE(peer->followRetryArmed());
}

}  // namespace
}  // namespace corvanta::wsapi::detail
