// Stream attach bookkeeping of a channel driven from the test thread in
// place of its command loop: the reattach budget on a fake clock, the trace
// lines, and query replies taken out of input during a switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/internal/applog/stream.h"
#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/testfake.h"

namespace corvanta::wsapi::detail {

// Reaches the loop-owned state of a channel whose tasks are not running.
class streamTestPeer {
 public:
  explicit streamTestPeer(terminalChannel& c) : c(c) {}

  // A committed, steady channel showing a live stream of `target`.
  void steadyStream(const TerminalTargetV3& target) {
    c.clearStream();
    c.owner = {target, c.generation, true};
    c.pending.stage = terminalSwitchStage::steady;
    c.pending.recovering = false;
    c.pending.target = target;
    c.live_ = base::Chan<TerminalOutput>(0);
    c.liveStream_ = true;
  }
  void gap() { c.onLive(TerminalOutput{{}, ErrTerminalOutputGap}); }
  void routeInput(uint64_t gen, const TerminalInputDataV3& in) { c.routeInput(gen, in); }
  void begin(uint64_t gen, const TerminalTargetV3& target) { c.begin(gen, target); }
  void deadline() { c.onDeadline(); }
  terminalSwitchStage stage() const { return c.pending.stage; }
  const std::vector<terminalJob>& buffered() const { return c.pending.buffered; }

  terminalChannel& c;
};

namespace {

using namespace testfake;

class StreamRepliesTest : public ChannelOnConnectionTest {
 protected:
  void SetUp() override {
    lease = std::make_shared<FakeLease>();
    connect(std::make_shared<DirectBackend>(lease));
    ch->streamAttachEnabled = true;
    ch->continuousSwitchEnabled = true;
    ch->generation = 1;
    peer = std::make_unique<streamTestPeer>(*ch);
    peer->steadyStream(target);
  }

  // The queued server messages, decoded, in order.
  std::vector<wire::TerminalServerMessage> queued() {
    std::vector<wire::TerminalServerMessage> out;
    while (auto e = ch->outbound.TryRecv()) {
      wire::ServerFrame f;
      EXPECT_TRUE(f.ParseFromString(e->frame.payload.substr(1)));
      e->frame.settleWrite(true);
      out.push_back(f.terminal());
    }
    return out;
  }
  std::vector<terminalJob> jobs() {
    std::vector<terminalJob> out;
    while (auto j = ch->jobs.TryRecv()) out.push_back(std::move(*j));
    return out;
  }
  // The messages of the WS lines logged for this channel so far.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto e = log.entries.TryRecv()) {
      if (e->Category == "WS" && e->Msg.find("terminal=c1 ") != std::string::npos) out.push_back(e->Msg);
    }
    return out;
  }
  static TerminalInputDataV3 bytes(std::string data) {
    TerminalInputDataV3 in;
    in.Kind = "bytes";
    in.Data = std::move(data);
    return in;
  }

  applog::Subscription log = applog::Subscribe(0);
  std::shared_ptr<FakeLease> lease;
  std::unique_ptr<streamTestPeer> peer;
};

TEST(TerminalStreamState, BudgetAndElapsed) {
  terminalStreamState s;
  EXPECT_EQ(s.elapsed(base::Time::Unix(1000, 0)).String(), "0s");

  const base::Time t0 = base::Time::Unix(1000, 0);
  const base::Duration ms = base::Millisecond;
  struct Step {
    base::Duration at;
    bool admitted;
    size_t kept;
  } steps[] = {
      {base::Duration(), true, 1},        {10 * base::Second, true, 2},  {20 * base::Second, true, 3},
      {50 * base::Second, false, 3},      // a fourth within the minute
      {60 * base::Second, true, 3},       // the first has aged out exactly at 60 s
      {61 * base::Second, false, 3},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(s.admitReattach(t0.Add(st.at)), st.admitted) << st.at.String();
    EXPECT_EQ(s.reattaches.size(), st.kept) << st.at.String();
  }

  s.started = t0;
  EXPECT_EQ(s.elapsed(t0.Add(1499 * base::Microsecond)).String(), ms.String());
  EXPECT_EQ(s.elapsed(t0.Add(1500 * base::Microsecond)).String(), (2 * ms).String());
  EXPECT_EQ(s.elapsed(t0.Add(90 * base::Second)).String(), "1m30s");
}

TEST_F(StreamRepliesTest, GapsReattachThreeTimesAMinuteThenBlock) {
  // Each admitted gap recovers by selecting the owner again, which attaches
  // a new stream; the fourth within the minute blocks instead.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    peer->steadyStream(target);
    clock.Advance(10 * base::Second);
    peer->gap();
    auto msgs = queued();
    ASSERT_EQ(msgs.size(), 1u) << attempt;
    ASSERT_TRUE(msgs[0].has_switch_recovering()) << attempt;
    EXPECT_EQ(msgs[0].switch_recovering().code(), wire::TERMINAL_SWITCH_FAILURE_CODE_SCREEN_GAP);
    auto js = jobs();
    ASSERT_EQ(js.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<terminalSelectJob>(js[0].op)) << jobName(js[0].op);
  }
  peer->steadyStream(target);
  clock.Advance(10 * base::Second);  // 40 s after the first reattach
  peer->gap();
  auto msgs = queued();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0].has_switch_failed());
  EXPECT_EQ(msgs[0].switch_failed().code(), wire::TERMINAL_SWITCH_FAILURE_CODE_SCREEN_GAP);
  EXPECT_FALSE(msgs[0].switch_failed().recovered());
  EXPECT_EQ(peer->stage(), terminalSwitchStage::inactive);
  EXPECT_TRUE(jobs().empty());

  // Once the first reattach is a minute old, a gap reattaches again.
  peer->steadyStream(target);
  clock.Advance(30 * base::Second);
  peer->gap();
  msgs = queued();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].has_switch_recovering());

  const std::vector<std::string> want = {
      "terminal stream gap terminal=c1 generation=1",
      "terminal stream reattach terminal=c1 generation=1 attempt=1 limit=3 window=1m0s",
      "terminal stream gap terminal=c1 generation=1",
      "terminal stream reattach terminal=c1 generation=1 attempt=2 limit=3 window=1m0s",
      "terminal stream gap terminal=c1 generation=1",
      "terminal stream reattach terminal=c1 generation=1 attempt=3 limit=3 window=1m0s",
      "terminal stream gap terminal=c1 generation=1",
      "terminal stream reattach budget exhausted terminal=c1 generation=1 limit=3 window=1m0s",
      "terminal stream blocked terminal=c1 generation=1 op=recover code=screen_gap",
      "terminal stream gap terminal=c1 generation=1",
      "terminal stream reattach terminal=c1 generation=1 attempt=3 limit=3 window=1m0s",
  };
  EXPECT_EQ(lines(), want);
}

TEST_F(StreamRepliesTest, QueryRepliesDuringASwitchGoToTheStream) {
  const std::string da = "\x1b[?62;22c";
  const TerminalTargetV3 next = Pane("s1", "%2");

  // Steady: the input goes to the current target whole.
  peer->routeInput(1, bytes(da + "ls"));
  auto js = jobs();
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(std::get<terminalInputJob>(js[0].op).input.Data, da + "ls");

  // Validating a switch: the reply goes to the stream at once, only the
  // typed bytes wait for the switch.
  peer->begin(2, next);
  (void)jobs();  // the validation
  peer->routeInput(2, bytes(da + "ls"));
  js = jobs();
  ASSERT_EQ(js.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<terminalQueryReplyJob>(js[0].op));
  EXPECT_EQ(std::get<terminalQueryReplyJob>(js[0].op).data, da);
  EXPECT_EQ(js[0].generation, 2u);
  EXPECT_EQ(js[0].target, target);
  EXPECT_FALSE(js[0].gate);
  ASSERT_EQ(peer->buffered().size(), 1u);
  EXPECT_EQ(std::get<terminalInputJob>(peer->buffered()[0].op).input.Data, "ls");

  // Only replies, in pieces around nothing typed: consumed whole, joined in order.
  const std::string fg = "\x1b]10;rgb:ffff/ffff/ffff\x1b\\";
  peer->routeInput(2, bytes(fg + da));
  js = jobs();
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(std::get<terminalQueryReplyJob>(js[0].op).data, fg + da);
  EXPECT_EQ(peer->buffered().size(), 1u);

  // Typed bytes alone, and text, are left to the switch.
  peer->routeInput(2, bytes("pwd"));
  TerminalInputDataV3 text;
  text.Kind = "text";
  text.Text = da;
  peer->routeInput(2, text);
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(peer->buffered().size(), 3u);
}

TEST_F(StreamRepliesTest, WithoutTheCapabilityNothingIsSplitOrTraced) {
  ch->streamAttachEnabled = false;
  peer->begin(2, Pane("s1", "%2"));
  (void)jobs();
  peer->routeInput(2, bytes("\x1b[?62;22c"));
  EXPECT_TRUE(jobs().empty());
  ASSERT_EQ(peer->buffered().size(), 1u);
  peer->deadline();  // a validating switch times out into a recovery
  for (const auto& l : lines()) {
    EXPECT_EQ(l.find("terminal operation timeout"), std::string::npos) << l;
  }

  // With it, the timeout names the operation and stage.
  ch->streamAttachEnabled = true;
  peer->steadyStream(target);
  (void)queued();
  (void)jobs();
  peer->begin(3, Pane("s1", "%2"));
  clock.Advance(1250 * base::Millisecond);
  peer->deadline();
  auto ls = lines();
  ASSERT_FALSE(ls.empty());
  EXPECT_EQ(ls.front(), "terminal operation timeout terminal=c1 generation=3 op=switch stage=validating elapsed=1.25s");
}

}  // namespace
}  // namespace corvanta::wsapi::detail
