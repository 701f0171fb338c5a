#include "server/internal/app/layout_ownership.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/clock/clock.h"
#include "server/internal/app/app_tmux_fixture_for_test.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::app {
namespace {

// A connection whose probe answers `owner` (or fails) and counts its calls.
struct FakeConn {
  bool owner = false;
  bool fails = false;
  std::atomic<int> probes{0};
  int claims = 0;
  std::pair<uint16_t, uint16_t> size{0, 0};

  terminalLayoutProbe probe() {
    return [this](const base::Context&) -> base::Result<bool> {
      ++probes;
      if (fails) return base::New("probe failed");
      return owner;
    };
  }
  terminalLayoutClaim claim() {
    return [this](const base::Context&) {
      ++claims;
      return base::Error();
    };
  }
  terminalLayoutSize sizeFn() {
    return [this] { return size; };
  }
};

class Tracker : public ::testing::Test {
 protected:
  terminalLayoutOwnership t{300 * base::Second, [this] { return clock.Now(); }};
  base::FakeClock clock;
  base::Context ctx = base::Background();
};

TEST_F(Tracker, RecordsOfClosedConnectionsLiveForTheirTTL) {
  EXPECT_EQ(t.newConnection(), 1u);
  EXPECT_EQ(t.newConnection(), 2u);
  FakeConn c;
  c.owner = true;
  t.attach("phone", "$1", 1, c.probe(), nullptr, nullptr);
  t.closeConnection(ctx, "phone", "$1", 1);
  EXPECT_EQ(c.probes, 1);

  clock.Advance(299 * base::Second);
  EXPECT_TRUE(t.reconnectOwner(ctx, "phone", "$1", 2));
  EXPECT_FALSE(t.reconnectOwner(ctx, "tablet", "$1", 2)) << "records are per device";
  EXPECT_FALSE(t.reconnectOwner(ctx, "phone", "$2", 2)) << "and per session";
  // Reading the record did not extend it.
  clock.Advance(base::Second);
  EXPECT_FALSE(t.reconnectOwner(ctx, "phone", "$1", 2));
}

TEST_F(Tracker, CloseRecordsOnlyWhatItCouldEvaluate) {
  FakeConn failing;
  failing.fails = true;
  // Not attached: nothing probed, nothing written.
  t.closeConnection(ctx, "phone", "$1", 7);
  // A failing probe: the connection goes, no record is written.
  t.attach("phone", "$1", 1, failing.probe(), nullptr, nullptr);
  t.closeConnection(ctx, "phone", "$1", 1);
  EXPECT_EQ(failing.probes, 1);
  EXPECT_FALSE(t.reconnectOwner(ctx, "phone", "$1", 9));
  EXPECT_EQ(failing.probes, 1) << "the failed connection was detached";

  // Two connections of one device close in turn: the later close replaces
  // the record, so the device did not own the layout.
  FakeConn owning, other;
  owning.owner = true;
  t.attach("phone", "$1", 2, owning.probe(), nullptr, nullptr);
  t.attach("phone", "$1", 3, other.probe(), nullptr, nullptr);
  t.closeConnection(ctx, "phone", "$1", 2);
  EXPECT_TRUE(t.reconnectOwner(ctx, "phone", "$1", 9)) << "the owner's record, merged with connection 3";
  t.closeConnection(ctx, "phone", "$1", 3);
  EXPECT_EQ(other.probes, 1) << "connection 3 was already recorded by the reconnect";
  EXPECT_TRUE(t.reconnectOwner(ctx, "phone", "$1", 9));

  FakeConn a2, b2;
  a2.owner = true;
  t.attach("laptop", "$1", 4, a2.probe(), nullptr, nullptr);
  t.attach("laptop", "$1", 5, b2.probe(), nullptr, nullptr);
  t.closeConnection(ctx, "laptop", "$1", 4);
  t.closeConnection(ctx, "laptop", "$1", 5);
  EXPECT_FALSE(t.reconnectOwner(ctx, "laptop", "$1", 9));
}

TEST_F(Tracker, ReconnectMergesTheDevicesOtherConnections) {
  FakeConn self, owning, notOwning;
  owning.owner = true;
  self.owner = true;
  t.attach("phone", "$1", 1, self.probe(), nullptr, nullptr);
  EXPECT_FALSE(t.reconnectOwner(ctx, "phone", "$1", 1)) << "its own connection is never asked";
  EXPECT_EQ(self.probes, 0);

  t.attach("phone", "$1", 2, notOwning.probe(), nullptr, nullptr);
  EXPECT_FALSE(t.reconnectOwner(ctx, "phone", "$1", 1));
  EXPECT_EQ(notOwning.probes, 1);
  // Connection 2 is recorded now; a later owner joins the same record.
  t.attach("phone", "$1", 3, owning.probe(), nullptr, nullptr);
  EXPECT_TRUE(t.reconnectOwner(ctx, "phone", "$1", 1));
  EXPECT_EQ(notOwning.probes, 1) << "recorded connections are not asked again";
  EXPECT_EQ(owning.probes, 1);
  // Every connection is recorded, so its close neither probes nor rewrites.
  t.closeConnection(ctx, "phone", "$1", 2);
  EXPECT_EQ(notOwning.probes, 1);
  EXPECT_TRUE(t.reconnectOwner(ctx, "phone", "$1", 1));
}

TEST_F(Tracker, PeersAnswerOnlyWhenTheyOwnTheLayout) {
  FakeConn self, owner, notOwner, noClaim, failing, zeroSize;
  self.owner = owner.owner = noClaim.owner = zeroSize.owner = failing.owner = true;
  failing.fails = true;
  owner.size = {100, 40};
  zeroSize.size = {120, 0};
  t.attach("phone", "ws", 1, self.probe(), self.claim(), self.sizeFn());
  t.attach("laptop", "ws", 2, owner.probe(), owner.claim(), owner.sizeFn());
  t.attach("phone", "ws", 3, notOwner.probe(), notOwner.claim(), notOwner.sizeFn());
  t.attach("tablet", "ws", 4, noClaim.probe(), nullptr, nullptr);
  t.attach("tablet", "ws", 5, failing.probe(), failing.claim(), failing.sizeFn());
  t.attach("other", "ws2", 6, owner.probe(), owner.claim(), owner.sizeFn());

  std::vector<terminalLayoutClaim> claims = t.peerOwnerClaims(ctx, "ws", 1);
  ASSERT_EQ(claims.size(), 1u);
  ASSERT_FALSE(claims[0](ctx));
  EXPECT_EQ(owner.claims, 1);
  EXPECT_EQ(self.probes, 0);
  EXPECT_EQ(noClaim.probes, 0);

  terminalLayoutOwnership::peerSize size = t.peerOwnerSize(ctx, "ws", 1);
  EXPECT_TRUE(size.ok);
  EXPECT_EQ(size.cols, 100);
  EXPECT_EQ(size.rows, 40);

  t.detach("laptop", "ws", 2);
  t.attach("laptop", "ws", 7, zeroSize.probe(), zeroSize.claim(), zeroSize.sizeFn());
  EXPECT_FALSE(t.peerOwnerSize(ctx, "ws", 1).ok) << "a peer without a full size does not answer";
}

// ---- the tmux lease's layout steps against real tmux ----

class LeaseLayout : public AppTmuxFixture {
 protected:
  void SetUp() override {
    AppTmuxFixture::SetUp();
    ctx = tmuxcli::WithExpectedServerGeneration(base::Background(), generation);
  }

  ptyorch::AttachPTY Attach(const std::string& device, uint16_t cols, uint16_t rows) {
    base::Result<ptyorch::AttachPTY> pty = hub->AcquireTerminalPty(ctx, sid, device, {cols, rows});
    EXPECT_TRUE(pty.ok()) << pty.error().Message();
    return pty.ok() ? *pty : nullptr;
  }
  bool Owns(const ptyorch::AttachPTY& pty) {
    // tmux resizes a window for its new latest client (after a switch-client)
    // only at its next size recalculation; a command client's exit is one.
    server.Run({"display-message", "-p", ""});
    base::Result<bool> owned = ptyorch::SessionService(hub.get()).TerminalLayoutOwned(ctx, sid, pty);
    return owned.ok() && *owned;
  }
  // What a selection does around opening its attachment.
  ptyorch::AttachPTY Select(tmuxLeaseLayout& lease, wsapi::TerminalLayoutIntent intent, uint16_t cols,
                            uint16_t rows) {
    capturedLayout captured = lease.captureLayout(ctx, sid, intent, nullptr, "");
    ptyorch::AttachPTY pty = Attach("phone", cols, rows);
    lease.registerLayout(sid, pty);
    lease.settleLayout(ctx, sid, intent, captured, pty);
    return pty;
  }

  base::Context ctx;
};

// One phone connection at a time owns the layout against a desktop client,
// and an automatic reconnect takes it back only when the phone had it when
// its previous connection closed and that record is still valid.
TEST_F(LeaseLayout, AutomaticReconnectTakesTheLayoutBackOnlyWhenItHadIt) {
  const struct {
    std::string name;
    bool desktopTakesOver;  // before the phone's connection closes
    base::Duration gap;     // between the close and the reconnect
    bool phoneOwns;
  } cases[] = {
      {"owner reconnects", false, 10 * base::Second, true},
      {"displaced phone reconnects", true, 10 * base::Second, false},
      {"record expired", false, 300 * base::Second, false},
  };
  ptyorch::SessionService svc(hub.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ptyorch::AttachPTY desktop = Attach("", 120, 40);
    ASSERT_FALSE(svc.ClaimTerminalLayout(ctx, sid, desktop));
    ASSERT_TRUE(Eventually([&] { return Owns(desktop); }));

    tmuxLeaseLayout first(a.get(), "t1", "phone");
    ptyorch::AttachPTY phone = Select(first, 1, 80, 24);
    ASSERT_TRUE(Eventually([&] { return Owns(phone); })) << "a user's entry claims the layout";
    EXPECT_FALSE(Owns(desktop));
    if (c.desktopTakesOver) {
      ASSERT_FALSE(svc.ClaimTerminalLayout(ctx, sid, desktop));
      ASSERT_TRUE(Eventually([&] { return Owns(desktop); }));
    }
    first.releaseLayout(ctx, true);
    EXPECT_TRUE(first.layoutKey.zero());
    hub->ReleaseTerminalPty(phone, true);
    clock.Advance(c.gap);

    tmuxLeaseLayout second(a.get(), "t2", "phone");
    ptyorch::AttachPTY again = Select(second, 2, 80, 24);
    if (c.phoneOwns) {
      EXPECT_TRUE(Eventually([&] { return Owns(again); }));
    } else {
      EXPECT_TRUE(Eventually([&] { return Owns(desktop) && !Owns(again); }));
    }
    second.releaseLayout(ctx, false);
    hub->ReleaseTerminalPty(again, true);
    hub->ReleaseTerminalPty(desktop, true);
  }
}

TEST_F(LeaseLayout, ATerminalWithoutADeviceIsNeverTracked) {
  tmuxLeaseLayout lease(a.get(), "t1", "");
  ptyorch::AttachPTY pty = Attach("", 80, 24);
  lease.registerLayout(sid, pty);
  EXPECT_TRUE(lease.layoutKey.zero());
  lease.releaseLayout(ctx, true);
  EXPECT_EQ(lease.layoutID, 0u) << "no connection id was ever needed";
  EXPECT_FALSE(lease.captureLayout(ctx, sid, 2, nullptr, "").reconnectOwner);
  hub->ReleaseTerminalPty(pty, true);
}

TEST_F(LeaseLayout, ClaimAndSizeAreRefusedForAnotherTarget) {
  tmuxLeaseLayout lease(a.get(), "t1", "phone");
  ptyorch::AttachPTY pty = Attach("phone", 90, 30);
  const auto identity = [](const base::Error& err) { return err; };
  tmuxLeaseLayout::leaseView view{false, pty, sid, "inst", generation};
  wsapi::TerminalTargetV3 target;
  target.Backend = "tmux";
  target.BackendInstanceID = "inst";
  target.SessionID = sid;

  ASSERT_FALSE(lease.ClaimLayout(ctx, view, target, identity));
  ASSERT_TRUE(Eventually([&] { return Owns(pty); }));
  base::Result<wsapi::TerminalEffectiveSize> size = lease.EffectiveTerminalSize(ctx, view, target, identity);
  ASSERT_TRUE(size.ok()) << size.error().Message();
  EXPECT_EQ(size->Cols, 90);
  EXPECT_EQ(size->Rows, 30);
  EXPECT_TRUE(size->Known);

  const auto notOwned = [](const base::Error& err) {
    const auto* t = base::As<wsapi::TerminalTargetError>(err);
    return t && t->Code == wsapi::kCodeTargetNotOwned;
  };
  wsapi::TerminalTargetV3 otherInstance = target;
  otherInstance.BackendInstanceID = "old";
  wsapi::TerminalTargetV3 otherSession = target;
  otherSession.SessionID = "$99";
  tmuxLeaseLayout::leaseView closed = view, detached = view;
  closed.closed = true;
  detached.session = nullptr;
  for (const auto& [v, t] : {std::pair{view, otherInstance}, std::pair{view, otherSession}, std::pair{closed, target},
                             std::pair{detached, target}}) {
    EXPECT_TRUE(notOwned(lease.ClaimLayout(ctx, v, t, identity)));
    EXPECT_TRUE(notOwned(lease.EffectiveTerminalSize(ctx, v, t, identity).error()));
  }
  // Fenced on the lease's generation: another server's claim is refused.
  view.generation = "1:2";
  EXPECT_TRUE(base::Is(lease.ClaimLayout(ctx, view, target, identity), tmuxcli::ErrTmuxServerGenerationMismatch));
  hub->ReleaseTerminalPty(pty, true);
}

}  // namespace
}  // namespace corvanta::app
