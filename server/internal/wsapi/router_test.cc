// The terminal backend router and its routed lease over scripted providers.
#include <gtest/gtest.h>

#include "server/internal/wsapi/testfake.h"

namespace corvanta::wsapi {
namespace {

using testfake::FakeLease;

// A provider whose support answers, narrowing and resolution are set by the
// test; its leases are FakeLeases.
class ScriptProvider final : public TerminalTargetProvider,
                             public TerminalBackgroundBackend,
                             public TerminalStreamBackend,
                             public TerminalSizeReportBackend,
                             public TerminalHostColorRepliesBackend,
                             public TerminalCapabilityFilter {
 public:
  TerminalLeaseResult OpenTerminal(const base::Context&, const std::string&) override {
    lease = std::make_shared<FakeLease>();
    ++opens;
    return {lease, {}};
  }
  base::Result<TerminalTargetV3> ResolveOpenTargetInSession(const base::Context&, const sessionmux::StringTarget& s,
                                                            const std::optional<TerminalTargetV3>&) override {
    session = s;
    return resolveTo;
  }
  base::Error ValidateTarget(const base::Context&, const TerminalTargetV3&) override { return {}; }
  bool SupportsTerminalBackground() const override { return bg; }
  bool SupportsTerminalStreamAttach() const override { return stream; }
  bool SupportsTerminalSizeReport() const override { return size; }
  bool SupportsTerminalHostColorReplies() const override { return true; }
  std::vector<std::string> FilterTerminalCapabilities(const std::vector<std::string>& caps) const override {
    std::vector<std::string> out;
    for (const auto& c : caps) {
      if (c != dropped) out.push_back(c);
    }
    return out;
  }

  bool bg = false, stream = false, size = false;
  std::string dropped;
  TerminalTargetV3 resolveTo;
  sessionmux::StringTarget session;
  std::shared_ptr<FakeLease> lease;
  int opens = 0;
};

const std::vector<std::string> kFive = {"terminal-bg-sync-v1", "terminal-stream-attach-v1", "terminal-resize-ack-v1",
                                        "terminal-history-snapshot-v1", "terminal-host-color-replies-v1"};

TerminalTargetV3 herdrTarget() { return {"srv", "herdr", "h1", "", "", "space-9", "tab", "p"}; }
TerminalTargetV3 tmuxTarget() { return {"srv", "tmux", "t1", "$1", "@1", "", "", "%1"}; }

std::shared_ptr<TerminalLease> openLease(TerminalBackend& b) {
  auto r = b.OpenTerminal(base::Background(), "term");
  EXPECT_FALSE(r.err);
  return r.lease;
}

TEST(Router, SupportAndCapabilityFilters) {
  auto empty = NewTerminalBackendRouter("srv", {}, nullptr);
  auto* bg = dynamic_cast<TerminalBackgroundBackend*>(empty.get());
  ASSERT_NE(bg, nullptr);
  EXPECT_FALSE(bg->SupportsTerminalBackground());
  EXPECT_EQ(detail::terminalTargetCaps(empty.get(), kFive, {}), kFive);
  EXPECT_TRUE(detail::terminalTargetCaps(empty.get(), kFive, tmuxTarget()).empty());
  auto sel = dynamic_cast<TerminalLease&>(*openLease(*empty)).SelectTarget(base::Background(), tmuxTarget(), 80, 24, false);
  EXPECT_EQ(sel.error().Message(), "terminal_switch_unsupported");

  auto tmux = std::make_shared<ScriptProvider>();
  tmux->bg = tmux->stream = tmux->size = true;
  auto shell = std::make_shared<ScriptProvider>();
  auto router = NewTerminalBackendRouter("srv", {{"tmux", tmux}, {"shell", shell}}, nullptr);
  EXPECT_TRUE(dynamic_cast<TerminalBackgroundBackend*>(router.get())->SupportsTerminalBackground());
  EXPECT_EQ(detail::terminalTargetCaps(router.get(), kFive, {"srv", "shell", "i", "sh-1", "", "", "", ""}),
            (std::vector<std::string>{"terminal-host-color-replies-v1"}));
  EXPECT_EQ(detail::terminalTargetCaps(router.get(), kFive, tmuxTarget()),
            (std::vector<std::string>{"terminal-bg-sync-v1", "terminal-stream-attach-v1", "terminal-resize-ack-v1",
                                      "terminal-host-color-replies-v1"}));
  // With no backend named, a name survives only when every provider keeps it.
  EXPECT_EQ(detail::terminalTargetCaps(router.get(), kFive, {}),
            (std::vector<std::string>{"terminal-host-color-replies-v1"}));
}

TEST(Router, ResolveOpenTarget) {
  auto herdr = std::make_shared<ScriptProvider>();
  herdr->resolveTo = herdrTarget();
  bool picked = false;
  auto router = NewTerminalBackendRouter("srv", {{"herdr", herdr}}, [&picked] {
    return std::pair<sessionmux::StringTarget, bool>{{"herdr", "h1", "space-1"}, picked};
  });
  auto lease = openLease(*router);

  TerminalOpenRequestV3 byTarget{herdrTarget(), "", "", ""};
  auto r = lease->ResolveOpenTarget(base::Background(), byTarget);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(herdr->session.SessionID, "space-9");  // the space, not the session id

  EXPECT_EQ(lease->ResolveOpenTarget(base::Background(), {}).error().Message(), "target_not_found");
  picked = true;
  ASSERT_TRUE(lease->ResolveOpenTarget(base::Background(), {}).ok());
  EXPECT_EQ(herdr->session.SessionID, "space-1");

  TerminalTargetV3 foreign = herdrTarget();
  foreign.ServerID = "other";
  EXPECT_EQ(lease->ResolveOpenTarget(base::Background(), {foreign, "", "", ""}).error().Message(), "target_not_owned");
  herdr->resolveTo = foreign;  // the provider answers for another server
  EXPECT_EQ(lease->ResolveOpenTarget(base::Background(), byTarget).error().Message(), "target_not_owned");
  EXPECT_EQ(lease->ResolveOpenTarget(base::Background(), {std::nullopt, "s", "luvus", "i"}).error().Message(),
            "terminal_switch_unsupported");
}

TEST(Router, SelectionAcrossBackends) {
  auto tmux = std::make_shared<ScriptProvider>();
  tmux->bg = true;
  tmux->dropped = "terminal-resize-lock-v1";
  auto herdr = std::make_shared<ScriptProvider>();
  auto router = NewTerminalBackendRouter("srv", {{"tmux", tmux}, {"herdr", herdr}}, nullptr);
  auto lease = openLease(*router);
  auto& bgLease = dynamic_cast<TerminalBackgroundLease&>(*lease);
  const base::Context bg = base::Background();

  // The size lock is not kept for this target, so the backend sees false.
  ASSERT_TRUE(lease->SelectTarget(bg, tmuxTarget(), 80, 24, true).ok());
  auto tmuxLease = tmux->lease;
  EXPECT_FALSE(lease->Resize(bg, tmuxTarget(), 100, 30, true));
  EXPECT_EQ(tmuxLease->Calls(), (std::vector<std::string>{"select %1 80x24 lock=false", "resize 100x30 lock=false"}));

  // Moving to herdr closes the tmux lease first; a failed close fails the
  // switch and is tried again by the next selection.
  tmuxLease->closeErr = base::New("busy");
  EXPECT_EQ(lease->SelectTarget(bg, herdrTarget(), 80, 24, false).error().Message(), "busy");
  EXPECT_FALSE(lease->Input(bg, tmuxTarget(), {}));  // still selected while the close is retried
  tmuxLease->closeErr = base::Error();
  // herdr keeps no background support: the background is dropped silently.
  ASSERT_TRUE(bgLease.SelectTargetWithBackground(bg, herdrTarget(), 80, 24, false, "#000000").ok());
  EXPECT_EQ(tmuxLease->Calls().back(), "close");
  EXPECT_EQ(herdr->lease->Calls().front(), "select p 80x24 lock=false");

  // A screen for another target is refused and leaves nothing selected.
  TerminalTargetV3 other = herdrTarget();
  other.PaneID = "q";
  herdr->lease->answerAs = other;
  EXPECT_EQ(lease->SelectTarget(bg, herdrTarget(), 80, 24, false).error().Message(), "target_not_owned");
  EXPECT_EQ(lease->Input(bg, herdrTarget(), {}).Message(), "target_not_owned");
  EXPECT_EQ(herdr->opens, 1);  // the lease of the same backend is kept
}

TEST(Router, ClosedLeaseAnswers) {
  auto tmux = std::make_shared<ScriptProvider>();
  auto router = NewTerminalBackendRouter("srv", {{"tmux", tmux}}, nullptr);
  auto lease = openLease(*router);
  const base::Context bg = base::Background();
  ASSERT_TRUE(lease->SelectTarget(bg, tmuxTarget(), 80, 24, false).ok());
  EXPECT_FALSE(lease->Input(bg, tmuxTarget(), {}));
  EXPECT_FALSE(lease->Close(bg));
  EXPECT_EQ(tmux->lease->Calls().back(), "close");
  EXPECT_EQ(lease->ValidateTarget(bg, tmuxTarget()).Message(), "backend_unavailable");
  EXPECT_EQ(lease->Input(bg, tmuxTarget(), {}).Message(), "target_not_owned");
  EXPECT_EQ(dynamic_cast<TerminalStreamLease&>(*lease).WriteQueryReply(bg, "x").Message(), "backend_unavailable");
  EXPECT_FALSE(dynamic_cast<TerminalHostAppearanceLease&>(*lease).UpdateHostAppearance(bg, {}));
  auto probe = dynamic_cast<TerminalContinuousSwitchLease&>(*lease).ProbeContinuousSwitch(bg, tmuxTarget());
  EXPECT_EQ(probe.error().Message(), "backend_unavailable");
}

}  // namespace
}  // namespace corvanta::wsapi
