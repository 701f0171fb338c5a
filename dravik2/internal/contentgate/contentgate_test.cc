#include "dravik2/internal/contentgate/contentgate.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/chan.h"
#include "dravik2/internal/contentprobe/contentprobe.h"
#include "dravik2/internal/livestore/livetest.h"

namespace dravik2::contentgate {
namespace {

using domain::ContentEvidence;
using livestore::ContentCandidate;
using livestore::ContentDecision;

const base::Time kPassAt = base::Time::Unix(1'767'355'200).UTC();

ContentCandidate Candidate(const std::string& id, bool pending, base::Duration idle = base::Second,
                           bool interactive = false, bool live_runtime = false) {
  ContentCandidate c;
  c.AgentSessionID = id;
  c.GlobalSessionID = "claude:o:" + id;
  c.Pending = pending;
  c.LastActivityAt = kPassAt.Add(-idle);
  c.IdentityRevision = c.StateVersion = c.DetailVersion = 1;
  c.Interactive = interactive;
  c.LiveRuntime = live_runtime;
  return c;
}

// Candidates from a list; records what the gate asks of it.
class FakeGateStore : public Store {
 public:
  base::Result<std::vector<ContentDecision>> ApplyContentDecisions(const base::Context&, std::string_view,
                                                                   const std::vector<ContentDecision>& d) override {
    ++applies;
    decided = d;
    history.push_back(d);
    if (take) return take(d);
    return d;
  }
  base::Result<std::vector<ContentCandidate>> ContentCandidates(const base::Context&, std::string_view) override {
    return Read(false);
  }
  base::Result<std::vector<ContentCandidate>> PendingContentCandidates(const base::Context&,
                                                                       std::string_view) override {
    return Read(true);
  }

  std::vector<ContentCandidate> candidates;
  // Called at every read; its error fails the read (it may also throw).
  std::function<base::Error(bool pending_only)> on_read;
  std::function<std::vector<ContentDecision>(const std::vector<ContentDecision>&)> take;
  int reads = 0;
  int applies = 0;
  std::vector<ContentDecision> decided;  // the last call's
  std::vector<std::vector<ContentDecision>> history;

 private:
  base::Result<std::vector<ContentCandidate>> Read(bool pending_only) {
    ++reads;
    if (on_read) {
      if (base::Error e = on_read(pending_only)) return e;
    }
    std::vector<ContentCandidate> out;
    for (const ContentCandidate& c : candidates) {
      if (!pending_only || c.Pending) out.push_back(c);
    }
    return out;
  }
};

// Answers from `answer`, or from `fresh` under a fresh read when that is set.
class FakeProber : public Prober {
 public:
  base::Result<std::map<std::string, ContentEvidence>> ProbeContent(const base::Context& ctx,
                                                                    const std::vector<std::string>& ids) override {
    calls.push_back({ids, contentprobe::FreshRead(ctx)});
    if (fail_at_call == calls.size()) return base::New("probe failed");
    const auto& source = calls.back().fresh && !fresh.empty() ? fresh : answer;
    std::map<std::string, ContentEvidence> out;
    for (const std::string& id : ids) {
      auto it = source.find(id);
      if (it != source.end()) out[id] = it->second;
    }
    return out;
  }

  struct Call {
    std::vector<std::string> ids;
    bool fresh;
  };
  std::map<std::string, ContentEvidence> answer;
  std::map<std::string, ContentEvidence> fresh;
  size_t fail_at_call = 0;  // 1-based; 0 never
  std::vector<Call> calls;
};

class FakeWaits : public Waits {
 public:
  bool HasWait(std::string_view id) override { return ids.count(std::string(id)) > 0; }
  std::set<std::string> ids;
};

PassOptions Pass(bool apply = true) { return PassOptions{"claude", kPassAt, 900 * base::Second, false, apply}; }

TEST(ContentGateReconcile, RefusesUnusableOptionsBeforeReadingAnything) {
  struct Case {
    std::string name;
    PassOptions options;
    bool store = true;
    bool prober = true;
  };
  const std::vector<Case> cases = {
      {"kind with another policy", {"codex", kPassAt, 900 * base::Second, false, true}},
      {"unknown kind", {"nope", kPassAt, 900 * base::Second, false, true}},
      {"zero now", {"claude", base::Time(), 900 * base::Second, false, true}},
      {"zero quiet period", {"claude", kPassAt, base::Duration(0), false, true}},
      {"no store", Pass(), false, true},
      {"no prober", Pass(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateStore store;
    store.candidates = {Candidate("a", false)};
    FakeProber prober;
    base::Result<PassResult> r = Reconcile(base::Background(), c.store ? &store : nullptr,
                                           c.prober ? &prober : nullptr, nullptr, c.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "invalid content gate pass");
    EXPECT_EQ(store.reads, 0);
    EXPECT_TRUE(prober.calls.empty());
  }
}

TEST(ContentGateReconcile, NoCandidatesProbesAndAppliesNothing) {
  FakeGateStore store;
  FakeProber prober;
  base::Result<PassResult> r = Reconcile(base::Background(), &store, &prober, nullptr, Pass());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Kind, "claude");
  EXPECT_TRUE(r->Applied);
  EXPECT_TRUE(r->Items.empty());
  EXPECT_TRUE(prober.calls.empty());
  EXPECT_EQ(store.applies, 0);
}

TEST(ContentGateReconcile, DecidesEachSessionAndReportsWhatTookEffect) {
  const ContentEvidence absent{"absent", "empty", true};
  const ContentEvidence gone{"absent", "missing", false};
  const ContentEvidence present{"present", "conversation", true};
  struct Row {
    ContentCandidate candidate;
    std::optional<ContentEvidence> evidence;  // none: the prober leaves it out
    std::string verdict, reason, outcome;
    std::string action;          // the decision made; empty for none
    bool takes_effect = true;    // the store's answer
    bool applied = false;
  };
  const std::vector<Row> rows = {
      {Candidate("quiet-899", false, 899 * base::Second), absent, "absent", "empty", "hide", "hide", true, true},
      {Candidate("quiet-900", false, 900 * base::Second), absent, "absent", "empty", "remove", "remove", true, true},
      {Candidate("raced", false, 1000 * base::Second), absent, "absent", "empty", "remove", "remove", false, false},
      {Candidate("runtime", false, 5000 * base::Second, false, true), absent, "absent", "empty", "hide", "hide", true,
       true},
      {Candidate("busy", false, 5000 * base::Second, true), absent, "absent", "empty", "keep_interactive", ""},
      {Candidate("waiting", true, 5000 * base::Second), absent, "absent", "empty", "keep_interactive", "forget"},
      {Candidate("new-pending", true, 10 * base::Second), absent, "absent", "empty", "keep_recent_pending", "retain"},
      {Candidate("kept-pending", true, 5000 * base::Second), absent, "absent", "empty", "keep_metadata_pending",
       "retain"},
      {Candidate("gone-pending", true, 5000 * base::Second), gone, "absent", "missing", "remove", "remove", true,
       true},
      {Candidate("content", false), present, "present", "conversation", "keep_content", ""},
      {Candidate("promoted", true), present, "present", "conversation", "promote", "promote", true, true},
      {Candidate("odd", false), ContentEvidence{"maybe", "unreadable", true}, "undetermined", "unreadable",
       "keep_undetermined", ""},
      {Candidate("omitted", true), std::nullopt, "undetermined", "probe_omitted", "keep_undetermined", "retain"},
      {Candidate("omitted-busy", true, base::Second, true), std::nullopt, "undetermined", "probe_omitted",
       "keep_undetermined", "forget"},
      // Absent from the cache, present when read afresh.
      {Candidate("flipped", false, 10 * base::Second), absent, "present", "conversation", "keep_content", ""},
  };
  FakeGateStore store;
  FakeProber prober;
  FakeWaits waits;
  waits.ids = {"waiting"};
  std::vector<std::string> rechecked;
  for (const Row& r : rows) {
    store.candidates.push_back(r.candidate);
    if (r.evidence) prober.answer[r.candidate.AgentSessionID] = *r.evidence;
    if (r.outcome == "hide" || r.outcome == "remove" || r.candidate.AgentSessionID == "flipped") {
      rechecked.push_back(r.candidate.AgentSessionID);
    }
  }
  prober.fresh = prober.answer;
  prober.fresh["flipped"] = present;
  store.take = [](const std::vector<ContentDecision>& d) {
    std::vector<ContentDecision> out;
    for (const ContentDecision& x : d) {
      if (x.Candidate.AgentSessionID != "raced") out.push_back(x);
    }
    return out;
  };

  base::Result<PassResult> r = Reconcile(base::Background(), &store, &prober, &waits, Pass());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Items.size(), rows.size());
  std::map<std::string, std::string> actions;
  for (const ContentDecision& d : store.decided) actions[d.Candidate.AgentSessionID] = d.Action;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& want = rows[i];
    const Item& got = r->Items[i];
    SCOPED_TRACE(want.candidate.AgentSessionID);
    EXPECT_EQ(got.AgentSessionID, want.candidate.AgentSessionID);
    EXPECT_EQ(got.GlobalSessionID, want.candidate.GlobalSessionID);
    EXPECT_EQ(got.Listed, !want.candidate.Pending);
    EXPECT_TRUE(got.LastActivityAt.Equal(want.candidate.LastActivityAt));
    EXPECT_EQ(got.Verdict, want.verdict);
    EXPECT_EQ(got.Reason, want.reason);
    EXPECT_EQ(got.Outcome, want.outcome);
    EXPECT_EQ(actions.count(want.candidate.AgentSessionID) ? actions[want.candidate.AgentSessionID] : "",
              want.action);
    EXPECT_EQ(got.Applied, want.applied);
  }
  // One probe of everyone, then a fresh one of the sessions to hide or remove.
  ASSERT_EQ(prober.calls.size(), 2u);
  EXPECT_FALSE(prober.calls[0].fresh);
  EXPECT_EQ(prober.calls[0].ids.size(), rows.size());
  EXPECT_TRUE(prober.calls[1].fresh);
  EXPECT_EQ(prober.calls[1].ids, rechecked);
}

TEST(ContentGateReconcile, ProbesInChunksAndAProbeFailureWritesNothing) {
  FakeGateStore store;
  for (int i = 0; i < 12000; ++i) store.candidates.push_back(Candidate("s" + std::to_string(i), true));
  FakeProber prober;
  base::Result<PassResult> r = Reconcile(base::Background(), &store, &prober, nullptr, Pass());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(prober.calls.size(), 3u);
  EXPECT_EQ(prober.calls[0].ids.size(), 5000u);
  EXPECT_EQ(prober.calls[1].ids.size(), 5000u);
  EXPECT_EQ(prober.calls[2].ids.size(), 2000u);
  EXPECT_EQ(prober.calls[2].ids.back(), "s11999");
  EXPECT_EQ(store.decided.size(), 12000u);  // all retained

  FakeGateStore failing;
  failing.candidates = store.candidates;
  FakeProber broken;
  broken.fail_at_call = 2;
  r = Reconcile(base::Background(), &failing, &broken, nullptr, Pass());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "probe failed");
  EXPECT_EQ(broken.calls.size(), 2u);
  EXPECT_EQ(failing.applies, 0);
}

// The live store through the adapter: an audit leaves it untouched; an
// applied pass changes only what still matches the candidates it read.
class ContentGateLiveStore : public ::testing::Test {
 protected:
  void SetUp() override {
    using livestore::testing::kNowMS;
    f.Insert({.kind = "claude", .id = "old-empty", .last_activity = kNowMS - 1000 * 1000});
    f.Insert({.kind = "claude", .id = "recent-empty", .last_activity = kNowMS - 10 * 1000});
    f.Insert({.kind = "claude", .id = "pending-content", .last_activity = kNowMS - 20 * 1000, .pending = true});
    prober.answer = {{"old-empty", {"absent", "empty", true}},
                     {"recent-empty", {"absent", "empty", true}},
                     {"pending-content", {"present", "conversation", true}}};
  }
  std::string State() {
    return f.Text("SELECT group_concat(agent_session_id || ':' || state_version || ':' || "
                  "(SELECT count(*) FROM live_content_pending p WHERE p.agent_session_id = s.agent_session_id), ' ') "
                  "FROM (SELECT * FROM live_sessions ORDER BY agent_session_id) s") +
           " seq " + std::to_string(f.Seq());
  }

  livestore::testing::LiveFixture f;
  FakeProber prober;
};

TEST_F(ContentGateLiveStore, AuditLeavesTheStoreUntouched) {
  const std::string before = State();
  base::Result<PassResult> r = RunManualPass(f.ctx, *f.store, prober, "claude",
                                             base::Time::UnixMilli(livestore::testing::kNowMS), false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Applied);
  std::vector<std::string> outcomes;
  for (const Item& item : r->Items) {
    outcomes.push_back(item.AgentSessionID + "=" + item.Outcome);
    EXPECT_FALSE(item.Applied);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"recent-empty=hide", "pending-content=promote", "old-empty=remove"}));
  EXPECT_EQ(State(), before);
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_content_probes"), 0);

  base::json::Writer w;
  r->Items[0].WriteJSON(w);
  base::Result<std::string> json = std::move(w).Finish();
  ASSERT_TRUE(json.ok()) << json.error().Message();
  EXPECT_EQ(*json,
            "{\"agent_session_id\":\"recent-empty\",\"global_session_id\":\"" + f.Global("claude", "recent-empty") +
                "\",\"listed\":true,\"last_activity_at\":\"2026-01-02T11:59:50Z\",\"verdict\":\"absent\","
                "\"reason\":\"empty\",\"outcome\":\"hide\",\"applied\":false}");
}

TEST_F(ContentGateLiveStore, ApplyMarksOnlyDecisionsThatTookEffect) {
  // Another writer moves "recent-empty" on between the read and the apply.
  class RacingStore : public LiveStoreAdapter {
   public:
    RacingStore(livestore::Store& s, livestore::testing::LiveFixture& f) : LiveStoreAdapter(s), f_(f) {}
    base::Result<std::vector<ContentDecision>> ApplyContentDecisions(
        const base::Context& ctx, std::string_view kind, const std::vector<ContentDecision>& d) override {
      f_.Exec("UPDATE live_sessions SET state_version = state_version + 1 WHERE agent_session_id = 'recent-empty'");
      return LiveStoreAdapter::ApplyContentDecisions(ctx, kind, d);
    }

   private:
    livestore::testing::LiveFixture& f_;
  } store(*f.store, f);
  PassOptions options = Pass();
  options.Now = base::Time::UnixMilli(livestore::testing::kNowMS).UTC();
  base::Result<PassResult> r = Reconcile(f.ctx, &store, &prober, nullptr, options);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<std::string> applied;
  for (const Item& item : r->Items) applied.push_back(item.AgentSessionID + "=" + (item.Applied ? "yes" : "no"));
  EXPECT_EQ(applied, (std::vector<std::string>{"recent-empty=no", "pending-content=yes", "old-empty=yes"}));
  EXPECT_EQ(State(), "pending-content:1:0 recent-empty:2:0 seq 1");
}

// The loop's harness: a fake clock, a store that reports every read, and the
// errors the loop reports.
struct LoopHarness {
  struct Read {
    bool pending_only;
    base::Time at;
  };
  explicit LoopHarness(LoopOptions options = {}) {
    store.on_read = [this](bool pending_only) {
      const int n = ++passes;
      (void)reads.TrySend({pending_only, clock.Now()});
      if (script) return script(n);
      return base::Error();
    };
    options.Kind = "claude";
    options.Store = &store;
    options.Prober = &prober;
    options.Clock = &clock;
    options.OnError = [this](const base::Error& e) { (void)errors.TrySend(e.Message()); };
    opts = std::move(options);
  }
  void Start() { loop = StartLoop(opts); }
  Read NextRead() { return *reads.Recv(); }

  base::FakeClock clock{base::Time::Unix(1'767'355'200)};
  FakeGateStore store;
  FakeProber prober;
  std::function<base::Error(int pass)> script;  // called on the loop's thread
  int passes = 0;                                // loop thread only
  base::Chan<Read> reads{512};
  base::Chan<std::string> errors{16};
  LoopOptions opts;
  std::unique_ptr<Loop> loop;
};

TEST(ContentGateLoop, ZeroOptionsRunFullPassesEveryFiveMinutesAndPendingOnesEveryFiveSeconds) {
  LoopHarness h;
  const base::Time start = h.clock.Now();
  // Quiet for 899 s is still recent; 900 s is not.
  h.store.candidates = {Candidate("a", false), Candidate("b", false)};
  h.store.candidates[0].LastActivityAt = start.Add(-899 * base::Second);
  h.store.candidates[1].LastActivityAt = start.Add(-900 * base::Second);
  h.prober.answer = {{"a", {"absent", "", true}}, {"b", {"absent", "", true}}};
  h.Start();

  LoopHarness::Read first = h.NextRead();
  EXPECT_FALSE(first.pending_only);
  EXPECT_TRUE(first.at.Equal(start));
  for (int k = 1; k <= 60; ++k) {
    SCOPED_TRACE(k);
    h.clock.Advance(4999 * base::Millisecond);
    h.clock.Advance(base::Millisecond);
    LoopHarness::Read read = h.NextRead();
    EXPECT_TRUE(read.at.Equal(start.Add(k * 5 * base::Second))) << read.at.FormatRFC3339Nano();
    EXPECT_EQ(read.pending_only, k < 60);
  }
  h.loop->Stop();
  // Only full passes found candidates to decide on; five minutes on, both
  // sessions are quiet.
  ASSERT_EQ(h.store.history.size(), 2u);
  std::vector<std::string> actions;
  for (const auto& pass : h.store.history) {
    for (const ContentDecision& d : pass) actions.push_back(d.Candidate.AgentSessionID + "=" + d.Action);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"a=hide", "b=remove", "a=remove", "b=remove"}));
  EXPECT_FALSE(h.errors.TryRecv());
}

TEST(ContentGateLoop, EachRunOfFailuresIsReportedOnce) {
  LoopHarness h;
  h.script = [](int pass) -> base::Error {
    switch (pass) {
      case 1:
        throw std::runtime_error("boom");
      case 2:
      case 3:
        return base::Errorf("fail %d", pass);
      case 5:
        return base::New("fail 5");
      default:
        return {};
    }
  };
  h.Start();
  for (int pass = 1; pass <= 5; ++pass) {
    if (pass > 1) h.clock.Advance(5 * base::Second);
    h.NextRead();
  }
  EXPECT_EQ(*h.errors.Recv(), "content gate pass panicked: boom");
  EXPECT_EQ(*h.errors.Recv(), "fail 5");
  h.loop->Stop();
  EXPECT_FALSE(h.errors.TryRecv());
}

TEST(ContentGateLoop, StopCancelsARunningPassWithoutReportingIt) {
  class BlockingProber : public Prober {
   public:
    base::Result<std::map<std::string, ContentEvidence>> ProbeContent(const base::Context& ctx,
                                                                      const std::vector<std::string>&) override {
      (void)entered.TrySend(true);
      ctx.Done().Wait();
      return ctx.Err();
    }
    base::Chan<bool> entered{1};
  } prober;
  LoopHarness h;
  h.opts.Prober = &prober;
  h.store.candidates = {Candidate("a", false)};
  h.Start();
  ASSERT_TRUE(prober.entered.Recv());
  h.loop->Stop();
  h.loop->Stop();  // a second Stop does nothing
  Stop(nullptr);
  EXPECT_FALSE(h.errors.TryRecv());
  EXPECT_EQ(h.store.applies, 0);
}

}  // namespace
}  // namespace dravik2::contentgate
