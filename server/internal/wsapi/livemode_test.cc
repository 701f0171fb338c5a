// Live modes over the wire: the answers to mode requests, overload reports
// that repaint every terminal, the downgrade, and the stalled-link recovery.
#include <gtest/gtest.h>

#include <thread>

#include "server/internal/wsapi/testfake.h"

namespace corvanta::wsapi {
namespace {

using namespace testfake;

wire::LiveModeState readState(const Client& c) {
  auto f = c.Read();
  EXPECT_TRUE(f.has_live_mode_state()) << f.ShortDebugString();
  return f.live_mode_state();
}

// Moves the fake clock in steps shorter than a write deadline, each after a
// round trip, so that no write still finishing on the server times out.
void advance(base::FakeClock& clock, const Client& c, int seconds) {
  for (int left = seconds; left > 0; left -= 9) {
    c.Send(Switch("sync", 1, Pane("s1", "%1")));
    EXPECT_EQ(c.ReadTerminal().terminal_id(), "sync");
    clock.Advance(std::min(left, 9) * base::Second);
  }
}

// Waits until the connection's recovery has finished and unacked live is on.
void awaitUnackedActive(detail::MultiplexConnection& mc) {
  auto limit = Within(10 * base::Second);
  while (!mc.writer().unackedLiveActive() && !limit.Fired()) std::this_thread::yield();
  ASSERT_TRUE(mc.writer().unackedLiveActive());
}

// The recovery of a committed terminal: recovering, a recovery screen, and
// once presented, the recovered answer. Returns the screen's final seq.
void expectRepaint(const Client& c, const std::string& id) {
  auto rec = c.ReadTerminal();
  ASSERT_TRUE(rec.has_switch_recovering()) << rec.ShortDebugString();
  EXPECT_EQ(rec.terminal_id(), id);
  EXPECT_EQ(rec.switch_recovering().code(), wire::TERMINAL_SWITCH_FAILURE_CODE_SCREEN_GAP);
  auto begin = c.ReadTerminal();
  ASSERT_TRUE(begin.has_screen_begin()) << begin.ShortDebugString();
  EXPECT_EQ(begin.screen_begin().phase(), wire::TERMINAL_SCREEN_PHASE_RECOVERY);
  (void)c.ReadTerminal();  // the image
  auto end = c.ReadTerminal();
  ASSERT_TRUE(end.has_screen_end());
  auto presented = Presented(id, 1, Pane("s1", "%1"), end.screen_end().final_seq());
  presented.mutable_terminal()->mutable_screen_presented()->set_phase(wire::TERMINAL_SCREEN_PHASE_RECOVERY);
  c.Send(presented);
  auto done = c.ReadTerminal();
  EXPECT_TRUE(done.switch_failed().recovered()) << done.ShortDebugString();
  EXPECT_EQ(done.switch_failed().code(), wire::TERMINAL_SWITCH_FAILURE_CODE_SCREEN_GAP);
}

TEST(LiveMode, RequestsAreAnsweredByTheModeInForce) {
  Harness h;
  {
    auto c = h.Dial();
    ASSERT_TRUE(c.ok());
    auto mc = h.Accepted();
    (void)c->Read();
    struct Step {
      wire::LiveMode ask;
      wire::LiveMode mode;
      int64_t generation;
      wire::LiveModeReason reason;
    } steps[] = {
        {wire::LIVE_MODE_SAFE_CREDIT, wire::LIVE_MODE_SAFE_CREDIT, 1, wire::LIVE_MODE_REASON_ACCEPTED},
        {wire::LIVE_MODE_UNSPECIFIED, wire::LIVE_MODE_SAFE_CREDIT, 1, wire::LIVE_MODE_REASON_UNSUPPORTED_MODE},
        {wire::LIVE_MODE_UNACKED_LIVE_V1, wire::LIVE_MODE_UNACKED_LIVE_V1, 2, wire::LIVE_MODE_REASON_ACCEPTED},
        {wire::LIVE_MODE_UNACKED_LIVE_V1, wire::LIVE_MODE_UNACKED_LIVE_V1, 2, wire::LIVE_MODE_REASON_ACCEPTED},
        {wire::LIVE_MODE_SAFE_CREDIT, wire::LIVE_MODE_UNACKED_LIVE_V1, 2, wire::LIVE_MODE_REASON_RECONNECT_REQUIRED},
    };
    for (const auto& s : steps) {
      c->Send(SetLiveMode(s.ask));
      auto st = readState(*c);
      EXPECT_EQ(st.mode(), s.mode) << s.ask;
      EXPECT_EQ(st.generation(), s.generation) << s.ask;
      EXPECT_EQ(st.reason(), s.reason) << s.ask;
    }
    // Flow updates are ignored while unacked live is on.
    c->Send(FlowUpdate(8));
    c->Send(SetLiveMode(wire::LIVE_MODE_SAFE_CREDIT));
    (void)readState(*c);
    EXPECT_FALSE(mc->writer().flow().Books().enabled);
    c->ws->Close();
  }
  {
    auto c = h.Dial();
    ASSERT_TRUE(c.ok());
    (void)c->Read();
    c->Send(FlowUpdate(8));
    c->Send(SetLiveMode(wire::LIVE_MODE_UNACKED_LIVE_V1));
    auto st = readState(*c);
    EXPECT_EQ(st.mode(), wire::LIVE_MODE_SAFE_CREDIT);
    EXPECT_EQ(st.reason(), wire::LIVE_MODE_REASON_CREDIT_ALREADY_ENABLED);
    c->ws->Close();
  }
}

// An overload repaints every terminal and keeps the mode; a second one
// within 30 s gives up unacked live and closes the connection.
TEST(LiveMode, OverloadsRecoverThenDowngrade) {
  base::FakeClock clock;
  Harness h({.clock = &clock});
  auto c = h.Dial();
  ASSERT_TRUE(c.ok());
  auto mc = h.Accepted();
  (void)c->Read();
  auto lease = OpenSteady(h, *c, "t1");
  ASSERT_TRUE(lease);
  c->Send(SetLiveMode(wire::LIVE_MODE_UNACKED_LIVE_V1));
  EXPECT_EQ(readState(*c).generation(), 1);

  // A stale report is ignored; the next frame is the echo of the real one.
  c->Send(Overload(7, wire::LIVE_MODE_REASON_JS_QUEUE));
  wire::ClientFrame report = Overload(0, wire::LIVE_MODE_REASON_UNSPECIFIED);
  report.mutable_live_overload()->set_pending_frames(12);
  c->Send(report);
  auto echo = c->Read();
  ASSERT_TRUE(echo.has_live_overload()) << echo.ShortDebugString();
  EXPECT_EQ(echo.live_overload().generation(), 1);
  EXPECT_EQ(echo.live_overload().reason(), wire::LIVE_MODE_REASON_NATIVE_QUEUE);
  EXPECT_EQ(echo.live_overload().pending_frames(), 12);
  EXPECT_FALSE(echo.live_overload().has_pending_bytes());
  expectRepaint(*c, "t1");
  awaitUnackedActive(*mc);

  // 31 s later an overload is a first one again.
  advance(clock, *c, 31);
  c->Send(Overload(1, wire::LIVE_MODE_REASON_XTERM_BACKLOG));
  ASSERT_TRUE(c->Read().has_live_overload());
  expectRepaint(*c, "t1");
  awaitUnackedActive(*mc);

  advance(clock, *c, 10);
  c->Send(Overload(1, wire::LIVE_MODE_REASON_JS_QUEUE));
  ASSERT_TRUE(c->Read().has_live_overload());
  auto st = readState(*c);
  EXPECT_EQ(st.mode(), wire::LIVE_MODE_SAFE_CREDIT);
  EXPECT_EQ(st.reason(), wire::LIVE_MODE_REASON_JS_QUEUE);
  auto [code, text] = c->ReadClose();
  EXPECT_EQ(code, 1013);
  EXPECT_EQ(text, "unacked live downgrade");
  EXPECT_LE(mc->writer().queued(), static_cast<size_t>(detail::kOutboundQueueFrames));
}

// A link probe outstanding for a second or more repaints once per probe.
TEST(LiveMode, StalledLinkRecoversOncePerProbe) {
  base::FakeClock clock;
  auto probe = std::make_shared<FakeProbe>();
  Harness h({.clock = &clock, .probe = probe});
  auto c = h.Dial();
  ASSERT_TRUE(c.ok());
  auto mc = h.Accepted();
  (void)c->Read();
  auto lease = OpenSteady(h, *c, "t1");
  ASSERT_TRUE(lease);
  c->Send(SetLiveMode(wire::LIVE_MODE_UNACKED_LIVE_V1));
  (void)readState(*c);
  awaitUnackedActive(*mc);  // the answer leaves just before the mode is committed

  probe->Set(clock.Now().Add(-900 * base::Millisecond));
  clock.Advance(250 * base::Millisecond);  // waited 1.15 s
  expectRepaint(*c, "t1");
  EXPECT_EQ(probe->Enabled(), 1);  // probes were turned on with unacked live
  for (int i = 0; i < 4; i++) clock.Advance(250 * base::Millisecond);
  // Still the same probe: the next frame answers this switch, not a repaint.
  c->Send(Switch("other", 3, Pane("s1", "%1")));
  EXPECT_EQ(c->ReadTerminal().terminal_id(), "other");
  c->ws->Close();
}

}  // namespace
}  // namespace corvanta::wsapi
