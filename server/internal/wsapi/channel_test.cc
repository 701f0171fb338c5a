// The channel's output path and input batching, driven step by step from the
// test thread standing in for the command loop; the queues are read directly.
#include <gtest/gtest.h>

#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/testfake.h"

namespace corvanta::wsapi::detail {

// Reaches the loop-owned state of a channel whose tasks are not running.
class channelTestPeer {
 public:
  explicit channelTestPeer(terminalChannel& c) : c(c) {}

  // A committed, steady channel showing `target` at generation 1.
  void steady(const TerminalTargetV3& target) {
    c.clearStream();
    c.generation = 1;
    c.owner = {target, 1, true};
    c.pending.stage = terminalSwitchStage::steady;
    c.pending.target = target;
  }
  void acceptLive(std::string d) { c.acceptLive(std::move(d)); }
  void batchWindowExpired() { c.batchWindowExpired(); }
  void resumeOutbound() { c.resumeOutbound(); }
  void discardLive() { c.discardLive(); }
  bool batchTimerFired() { return c.pendingOutput_.timer && c.pendingOutput_.timer->C().Len() > 0; }
  bool batchDue() { return c.pendingOutput_.due; }
  void sendOwned(wire::TerminalServerMessage m, std::string key = "") {
    c.sendKeyed(c.ctx, c.generation, std::move(m), std::move(key));
  }
  size_t overflow() { return c.overflow_.size(); }
  void routeInput(const TerminalInputDataV3& in) { c.routeInput(c.owner.generation, in); }
  void settle(terminalJob job, base::Error err) {
    terminalResult r;
    r.job = std::move(job);
    r.err = std::move(err);
    c.settleInput(r);
  }
  void command(TerminalCommandData d, uint64_t gen) { c.command({{"", c.id, gen}, std::move(d)}); }
  void result(terminalResult r) { c.result(std::move(r)); }
  void setUnackedRepaint() { c.unackedRepaint = true; }
  void recovering(const TerminalTargetV3& target) {
    c.pending.stage = terminalSwitchStage::selecting;
    c.pending.target = target;
  }

  terminalChannel& c;
};

namespace {

using namespace testfake;

class ChannelTest : public ChannelOnConnectionTest {
 protected:
  void SetUp() override {
    lease = std::make_shared<FakeLease>();
    connect(std::make_shared<DirectBackend>(lease));
    peer = std::make_unique<channelTestPeer>(*ch);
    peer->steady(target);
  }

  std::vector<size_t> queuedOutputSizes() {
    std::vector<size_t> out;
    while (auto m = queued()) out.push_back(m->output().data().size());
    return out;
  }
  static TerminalInputDataV3 text(std::string kind, std::string t) {
    TerminalInputDataV3 in;
    in.Kind = std::move(kind);
    (in.Kind == "bytes" ? in.Data : in.Text) = std::move(t);
    return in;
  }
  static std::string payload(const terminalJob& j) {
    const auto& in = std::get<terminalInputJob>(j.op).input;
    return in.Kind + ":" + in.Text + in.Data;
  }

  std::shared_ptr<FakeLease> lease;
  std::unique_ptr<channelTestPeer> peer;
};

TEST_F(ChannelTest, LiveOutputIsBatchedWithinTheWindow) {
  // A large chunk leaves in full frames at once; the rest waits for the window.
  peer->acceptLive(std::string(200000, 'x'));
  EXPECT_EQ(queuedOutputSizes(), (std::vector<size_t>{65536, 65536, 65536}));
  clock.Advance(10 * base::Millisecond);
  ASSERT_TRUE(peer->batchTimerFired());
  peer->batchWindowExpired();
  auto last = queued();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->output().data().size(), 3392u);
  EXPECT_EQ(last->output().seq(), 4u);

  // Two small chunks 2 ms apart leave together.
  peer->acceptLive(std::string(100, 'a'));
  clock.Advance(2 * base::Millisecond);
  peer->acceptLive(std::string(100, 'b'));
  EXPECT_FALSE(queued());
  clock.Advance(8 * base::Millisecond);
  ASSERT_TRUE(peer->batchTimerFired());
  peer->batchWindowExpired();
  EXPECT_EQ(queuedOutputSizes(), (std::vector<size_t>{200}));

  // An owned message takes the waiting output with it, in front of it.
  peer->acceptLive(std::string(500, 'c'));
  wire::TerminalServerMessage done;
  done.mutable_switch_complete()->set_final_seq(1);
  peer->sendOwned(done);
  auto out = queued();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output().data().size(), 500u);
  auto complete = queued();
  ASSERT_TRUE(complete);
  EXPECT_TRUE(complete->has_switch_complete());

  // Output dropped by a repaint leaves a gap in the sequence.
  peer->acceptLive(std::string(65536, 'd'));  // seq 7, queued under the old live fence
  peer->discardLive();
  peer->acceptLive(std::string(65536, 'e'));
  auto stale = ch->outbound.TryRecv();
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->ctx.Err());
  auto fresh = queued();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->output().seq(), 8u);
}

TEST_F(ChannelTest, CongestionHoldsOutputAndOverflowIsBounded) {
  // 96 queued entries congest the path: the window ends, the batch is due.
  for (int i = 0; i < 96; i++) peer->sendOwned(wire::TerminalServerMessage());
  peer->acceptLive("late");
  clock.Advance(10 * base::Millisecond);
  peer->batchWindowExpired();
  EXPECT_TRUE(peer->batchDue());
  while (ch->outbound.Len() > 95) (void)ch->outbound.TryRecv();
  peer->resumeOutbound();
  EXPECT_FALSE(peer->batchDue());
  EXPECT_EQ(ch->outbound.Len(), 96u);

  // Fill the queue; follow notices in the overflow list replace each other.
  while (ch->outbound.Len() < 128) peer->sendOwned(wire::TerminalServerMessage());
  wire::TerminalServerMessage followed;
  followed.mutable_target_followed();
  peer->sendOwned(followed, "target_followed");
  peer->sendOwned(followed, "target_followed");
  EXPECT_EQ(peer->overflow(), 1u);
  for (int i = 1; i < 96; i++) peer->sendOwned(wire::TerminalServerMessage());
  EXPECT_EQ(peer->overflow(), 96u);
  EXPECT_FALSE(mc->stopSignal().Fired());
  peer->sendOwned(wire::TerminalServerMessage());
  EXPECT_TRUE(mc->stopSignal().Fired());
}

TEST_F(ChannelTest, InputTypedDuringAWriteIsCollected) {
  peer->routeInput(text("text", "a"));
  peer->routeInput(text("text", "b"));
  peer->routeInput(text("text", "c"));
  auto first = job();
  ASSERT_TRUE(first);
  EXPECT_EQ(payload(*first), "text:a");
  EXPECT_FALSE(job());  // the rest waits for the write of "a"
  peer->settle(*first, {});
  auto bc = job();
  ASSERT_TRUE(bc);
  EXPECT_EQ(payload(*bc), "text:bc");
  // A paste is its own batch.
  peer->routeInput(text("paste", "p"));
  EXPECT_FALSE(job());
  peer->settle(*bc, {});
  auto p = job();
  ASSERT_TRUE(p);
  EXPECT_EQ(payload(*p), "paste:p");

  // A batch never grows past 64 KiB; a key is sent in its place in order.
  peer->routeInput(text("bytes", std::string(60000, 'x')));
  peer->routeInput(text("bytes", std::string(10000, 'y')));
  TerminalInputDataV3 key;
  key.Kind = "key";
  key.Key = "enter";
  peer->routeInput(key);
  auto x = job();
  ASSERT_TRUE(x);
  EXPECT_EQ(payload(*x), "bytes:" + std::string(60000, 'x'));
  auto y = job();
  ASSERT_TRUE(y);
  EXPECT_EQ(payload(*y), "bytes:" + std::string(10000, 'y'));
  auto k = job();
  ASSERT_TRUE(k);
  EXPECT_EQ(std::get<terminalInputJob>(k->op).input.Key, "enter");

  // Input the current terminal refused fails the connection.
  peer->settle(*k, NewTerminalTargetError(kCodeTargetNotFound));
  EXPECT_TRUE(mc->stopSignal().Fired());
}

TEST_F(ChannelTest, SubmissionsAreAnswered) {
  ch->textSubmissionEnabled = ch->textSubmissionAckEnabled = true;
  auto submission = [](std::string id) {
    TerminalInputDataV3 in;
    in.Kind = "submission";
    in.SubmissionID = std::move(id);
    in.Text = "ls";
    return in;
  };
  struct Case {
    base::Error err;
    bool rejected;
    int value;
  } cases[] = {
      {{}, false, wire::TERMINAL_SUBMISSION_OUTCOME_WRITTEN},
      {ErrTerminalSubmissionWriteIndeterminate, false, wire::TERMINAL_SUBMISSION_OUTCOME_INDETERMINATE},
      {base::Errorf("write: %w", ErrTerminalSubmissionNotWritten), true,
       wire::TERMINAL_SUBMISSION_REJECT_REASON_NOT_READY},
      {NewTerminalSubmissionRejectedError("too_large"), true, wire::TERMINAL_SUBMISSION_REJECT_REASON_TOO_LARGE},
  };
  for (const auto& c : cases) {
    peer->routeInput(submission("s-1"));
    auto j = job();
    ASSERT_TRUE(j);
    peer->settle(*j, c.err);
    auto m = queued();
    ASSERT_TRUE(m) << c.err.Message();
    if (c.rejected) {
      EXPECT_EQ(m->submission_rejected().submission_id(), "s-1");
      EXPECT_EQ(m->submission_rejected().reason(), c.value) << c.err.Message();
    } else {
      EXPECT_EQ(m->submission_result().outcome(), c.value) << c.err.Message();
    }
  }
  EXPECT_FALSE(mc->stopSignal().Fired());

  // Without acknowledgements only backend rejections are answered.
  ch->textSubmissionAckEnabled = false;
  peer->routeInput(submission("s-2"));
  auto j = job();
  ASSERT_TRUE(j);
  peer->settle(*j, {});
  EXPECT_FALSE(queued());
  peer->routeInput(submission("s-3"));
  j = job();
  ASSERT_TRUE(j);
  peer->settle(*j, NewTerminalSubmissionRejectedError("too_large"));
  auto m = queued();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->submission_rejected().reason(), wire::TERMINAL_SUBMISSION_REJECT_REASON_TOO_LARGE);
}

TEST_F(ChannelTest, HistorySnapshotsAreChunkedOrRefused) {
  struct Case {
    size_t bytes;
    std::vector<size_t> chunks;  // empty: failed
    int reason;
  } cases[] = {
      {0, {0}, 0},
      {65536, {65536}, 0},
      {65537, {65536, 1}, 0},
      {524288, std::vector<size_t>(8, 65536), 0},
      {524289, {}, wire::TERMINAL_HISTORY_SNAPSHOT_FAILURE_TOO_LARGE},
  };
  for (const auto& c : cases) {
    peer->command(TerminalHistorySnapshotDataV3{"r1"}, 1);
    auto j = job();
    ASSERT_TRUE(j);
    terminalResult r;
    r.job = *j;
    r.history = std::string(c.bytes, 'h');
    peer->result(r);
    std::vector<size_t> got;
    bool last = false;
    while (auto m = queued()) {
      if (m->has_history_snapshot_failed()) {
        EXPECT_EQ(m->history_snapshot_failed().reason(), c.reason) << c.bytes;
        continue;
      }
      EXPECT_FALSE(last) << c.bytes;
      got.push_back(m->history_snapshot_chunk().data().size());
      last = m->history_snapshot_chunk().last();
    }
    EXPECT_EQ(got, c.chunks) << c.bytes;
    EXPECT_EQ(last, !c.chunks.empty()) << c.bytes;
  }

  // The lease's own failures, a request for an old generation, and a capture
  // the channel has moved on from.
  peer->command(TerminalHistorySnapshotDataV3{"r2"}, 1);
  auto j = job();
  ASSERT_TRUE(j);
  terminalResult unsupported;
  unsupported.job = *j;
  unsupported.err = ErrTerminalHistorySnapshotUnsupported;
  peer->result(unsupported);
  EXPECT_EQ(queued()->history_snapshot_failed().reason(), wire::TERMINAL_HISTORY_SNAPSHOT_FAILURE_UNSUPPORTED);
  peer->command(TerminalHistorySnapshotDataV3{"r3"}, 0);
  auto old = queued();
  EXPECT_EQ(old->history_snapshot_failed().reason(), wire::TERMINAL_HISTORY_SNAPSHOT_FAILURE_NOT_READY);
  EXPECT_EQ(old->generation(), 0u);
  peer->command(TerminalHistorySnapshotDataV3{"r4"}, 1);
  j = job();
  ASSERT_TRUE(j);
  peer->recovering(target);
  terminalResult moved;
  moved.job = *j;
  peer->result(moved);
  EXPECT_EQ(queued()->history_snapshot_failed().reason(), wire::TERMINAL_HISTORY_SNAPSHOT_FAILURE_TARGET_CHANGED);
}

// A repaint after an overload that is too large gives up unacked live.
TEST_F(ChannelTest, OversizedRepaintAfterOverloadDowngrades) {
  peer->recovering(target);
  peer->setUnackedRepaint();
  terminalResult r;
  r.job = {ch->ctx, ch->generation, target, nullptr, terminalRepaintJob{}};
  r.screen.Target = target;
  r.screen.Screen = std::string(262145, 's');
  r.screen.Output = base::Chan<TerminalOutput>(1);
  peer->result(r);
  EXPECT_FALSE(queued());  // no screen
  // The safe-credit answer before the close is best effort.
  auto [code, text] = client.ReadClose();
  EXPECT_EQ(code, 1013);
  EXPECT_EQ(text, "unacked live downgrade");
}

TEST(InputHelpers, PiecesAndLayoutClaims) {
  TerminalInputDataV3 t;
  t.Kind = "text";
  t.Text = std::string(32767, 'a') + "\xe2\x82\xac" + std::string(7230, 'b');  // euro sign across 32,768
  auto pieces = terminalInputChunks(t);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].Text, std::string(32767, 'a'));
  EXPECT_EQ(pieces[1].Text.substr(0, 3), "\xe2\x82\xac");
  TerminalInputDataV3 b;
  b.Kind = "bytes";
  b.Data = std::string(40000, '\x80');
  pieces = terminalInputChunks(b);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].Data.size(), 32768u);
  EXPECT_EQ(pieces[1].Data.size(), 7232u);

  TerminalInputDataV3 reply;
  reply.Kind = "bytes";
  reply.Data = "\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[I";
  EXPECT_FALSE(terminalInputClaimsLayout(reply));
  reply.Data += "q";
  EXPECT_TRUE(terminalInputClaimsLayout(reply));
  TerminalInputDataV3 key;
  key.Kind = "key";
  key.Key = "enter";
  EXPECT_TRUE(terminalInputClaimsLayout(key));
  EXPECT_EQ(terminalSubmissionReasonName(wire::TERMINAL_SUBMISSION_REJECT_REASON_NOT_READY), "not_ready");
  EXPECT_EQ(terminalSubmissionOutcomeName(wire::TERMINAL_SUBMISSION_OUTCOME_INDETERMINATE), "indeterminate");
}

}  // namespace
}  // namespace corvanta::wsapi::detail
