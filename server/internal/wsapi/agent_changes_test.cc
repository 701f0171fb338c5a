// Agent change subscriptions over the wire: a client on a loopback socket,
// a change source written from the bridge's interface.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "dravik2/changes.h"
#include "server/internal/applog/stream.h"
#include "server/internal/wsapi/testfake.h"

namespace corvanta::wsapi {
namespace {

using namespace testfake;
using dravik2::ChangeNotice;
using SubResult = base::Result<std::shared_ptr<dravik2::ChangeSubscription>>;

class FakeSubscription final : public dravik2::ChangeSubscription {
 public:
  base::Chan<ChangeNotice> Changes() const override { return changes; }
  void Close() override {
    closed.Fire();
    changes.Close();
  }
  dravik2::ChangeReady Ready() const override { return ready; }

  dravik2::ChangeReady ready;
  base::Chan<ChangeNotice> changes{32};
  base::Signal closed;
};

class FakeSource final : public dravik2::ChangeSource {
 public:
  using Answer = std::function<SubResult(const base::Context&, const dravik2::ChangeSubscriptionRequest&)>;
  struct Call {
    dravik2::ChangeSubscriptionRequest req;
    base::Duration at;  // steady time of the call
  };

  explicit FakeSource(Answer a, const base::Clock& clock = base::RealClock()) : answer(std::move(a)), clock(clock) {}

  SubResult SubscribeChanges(const base::Context& ctx, const dravik2::ChangeSubscriptionRequest& req) override {
    calls.TrySend(Call{req, clock.SteadyNow()});
    return answer(ctx, req);
  }

  base::Chan<Call> calls{256};

 private:
  Answer answer;
  const base::Clock& clock;
};

ChangeNotice Changed(std::string scope, std::string ref, uint64_t token) {
  return {std::move(scope), "changed", std::move(ref), token, 0};
}
ChangeNotice Resync() { return {"resync_required", "resync_required", "", 0, 0}; }

wire::ClientFrame Subscribe(const std::string& id, std::optional<std::string> ref = std::nullopt,
                            bool grouped = false) {
  wire::ClientFrame f;
  auto* s = f.mutable_agent_subscribe();
  s->set_subscription_id(id);
  if (ref) s->set_session_ref(*ref);
  s->set_grouped_session_scopes(grouped);
  return f;
}

wire::ClientFrame Unsubscribe(const std::string& id) {
  wire::ClientFrame f;
  f.mutable_agent_unsubscribe()->set_subscription_id(id);
  return f;
}

std::vector<std::string> Strings(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return {r.begin(), r.end()};
}

// A connected client past the flow configuration.
Client Connect(Harness& h) {
  auto c = h.Dial();
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c->Read().has_flow_config());
  return *c;
}

// A source that hands out a fresh, quiet subscription each time.
std::shared_ptr<FakeSource> AcceptingSource() {
  return std::make_shared<FakeSource>([](const base::Context&, const dravik2::ChangeSubscriptionRequest&) {
    return SubResult(std::make_shared<FakeSubscription>());
  });
}

TEST(AgentChanges, MalformedFramesClosePolicy) {
  struct Case {
    std::string name;
    wire::ClientFrame frame;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"id of 128 bytes, ref of 8192", Subscribe(std::string(128, 'x'), std::string(8192, 'r')), ""},
      {"id of 129 bytes", Subscribe(std::string(129, 'x')), "invalid agent subscribe"},
      {"empty id", Subscribe(""), "invalid agent subscribe"},
      {"id with a space", Subscribe("a b"), "invalid agent subscribe"},
      {"id with a non-ASCII character", Subscribe("caf\xc3\xa9"), "invalid agent subscribe"},
      {"id with DEL", Subscribe("a\x7f"), "invalid agent subscribe"},
      {"ref of 8193 bytes", Subscribe("a", std::string(8193, 'r')), "invalid agent subscribe"},
      {"ref with a line feed", Subscribe("a", "ref\n"), "invalid agent subscribe"},
      {"ref with a NUL", Subscribe("a", std::string("re\0f", 4)), "invalid agent subscribe"},
      {"unsubscribe with an empty id", Unsubscribe(""), "invalid agent unsubscribe"},
      {"unsubscribe with a space", Unsubscribe("a b"), "invalid agent unsubscribe"},
  };
  Harness h({.agentChanges = AcceptingSource()});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c = Connect(h);
    c.Send(tc.frame);
    if (tc.reason.empty()) {
      auto f = c.Read();
      ASSERT_TRUE(f.has_agent_ready()) << f.ShortDebugString();
      EXPECT_EQ(f.agent_ready().subscription_id(), tc.frame.agent_subscribe().subscription_id());
      c.ws->Close();
      continue;
    }
    EXPECT_EQ(c.ReadClose(), std::make_pair(1008, tc.reason));
  }
}

TEST(AgentChanges, WithoutSourceClosesUnavailable) {
  Harness h;
  Client c = Connect(h);
  c.Send(Subscribe("a"));
  EXPECT_EQ(c.ReadClose(), std::make_pair(1013, std::string("agent changes unavailable")));
}

// Waits until exactly `n` alarms are pending: the state between two steps
// of the test, not a timer.
void AwaitPending(const base::FakeClock& clock, size_t n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (clock.Pending() != n) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "pending alarms: " << clock.Pending();
    std::this_thread::yield();
  }
}

TEST(AgentChanges, RefusedSubscriptionRetriesWithBackoff) {
  base::FakeClock clock;
  auto log = applog::Subscribe(0);
  std::mutex mu;
  int refusals = 9;
  auto sub = std::make_shared<FakeSubscription>();
  sub->ready.Current.Catalog = 7;
  auto source = std::make_shared<FakeSource>(
      [&](const base::Context&, const dravik2::ChangeSubscriptionRequest&)
          -> SubResult {
        std::lock_guard lock(mu);
        if (refusals-- > 0) return dravik2::ErrRuntimeUnavailable;
        return std::static_pointer_cast<dravik2::ChangeSubscription>(sub);
      },
      clock);
  Harness h({.clock = &clock, .agentChanges = source});
  Client c = Connect(h);
  // Between frames the connection keeps two alarms: its ping ticker and the
  // reader's deadline. A third is the retry wait.
  AwaitPending(clock, 2);
  c.Send(Subscribe("r1"));

  const base::Duration start = clock.SteadyNow();
  const base::Duration ms = base::Millisecond;
  const base::Duration delays[] = {250 * ms,          500 * ms,          base::Second,      2 * base::Second,
                                   4 * base::Second,  8 * base::Second,  16 * base::Second, 30 * base::Second,
                                   30 * base::Second};
  base::Duration at = start;
  auto call = source->calls.RecvUntil(Within(20 * base::Second));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->at, at);
  for (base::Duration d : delays) {
    clock.BlockUntil(3);
    clock.Advance(d - ms);
    EXPECT_EQ(source->calls.Len(), 0u) << "retried before " << d.count() << "ns";
    clock.Advance(ms);
    at += d;
    call = source->calls.RecvUntil(Within(20 * base::Second));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->at - start, at - start);
  }

  auto ready = c.Read();
  ASSERT_TRUE(ready.has_agent_ready()) << ready.ShortDebugString();
  EXPECT_EQ(ready.agent_ready().catalog_token(), 7u);

  int warnings = 0;
  log.cancel();
  while (auto e = log.entries.TryRecv()) {
    if (e->Category == "WS" && e->Msg.find("agent subscription r1") != std::string::npos) {
      EXPECT_EQ(e->Msg, "agent subscription r1 refused, retrying: dravik2 runtime unavailable");
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

// Three subscriptions of different shapes: the request each makes, its
// ready frame, and how waiting notices come out.
TEST(AgentChanges, ReadyAndCoalescedNotices) {
  std::map<std::string, std::shared_ptr<FakeSubscription>> subs;
  for (const char* key : {"ref-g", "ref-u", ""}) subs[key] = std::make_shared<FakeSubscription>();
  auto& g = *subs["ref-g"];
  g.ready.Current = {1, 2, 3, {{"ref-g", {10, 11, 12, 13, 14}}, {"other", {20, 21, 22, 23, 24}}}};
  g.ready.ResyncRequired = {{"transcript", "ref-g"}, {"catalog", ""}, {"meta", "ref-g"}, {"transcript", "ref-g"}};
  for (auto n : {Changed("catalog", "", 1), Changed("transcript", "ref-g", 2), Changed("catalog", "", 3),
                 Changed("agent_status", "ref-g", 4), Changed("catalog", "", 5)}) {
    ASSERT_TRUE(g.changes.TrySend(n));
  }
  for (auto n : {Changed("install", "", 1), Resync(), Changed("catalog", "", 2)}) {
    ASSERT_TRUE(subs["ref-u"]->changes.TrySend(n));
  }
  ASSERT_TRUE(subs[""]->changes.TrySend(Resync()));

  auto source = std::make_shared<FakeSource>([&](const base::Context&, const dravik2::ChangeSubscriptionRequest& req) {
    return SubResult(
        subs.at(req.SessionRefs.empty() ? "" : req.SessionRefs[0]));
  });
  Harness h({.agentChanges = source});
  Client c = Connect(h);
  auto grouped = Subscribe("g", "ref-g", true);
  auto* gs = grouped.mutable_agent_subscribe();
  gs->set_catalog_token(1);
  gs->set_collection_token(2);
  gs->set_install_token(3);
  gs->set_session_token(4);
  gs->set_transcript_token(5);
  gs->set_interaction_token(6);
  gs->set_agent_status_token(7);
  gs->set_meta_token(8);
  c.Send(grouped);
  auto call = source->calls.RecvUntil(Within(20 * base::Second));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->req.After.Catalog, 1u);
  EXPECT_EQ(call->req.After.Collection, 2u);
  EXPECT_EQ(call->req.After.Install, 3u);
  ASSERT_EQ(call->req.After.Sessions.size(), 1u);
  const auto& st = call->req.After.Sessions.at("ref-g");
  EXPECT_EQ(std::vector<uint64_t>({st.Session, st.Transcript, st.Interaction, st.AgentStatus, st.Meta}),
            std::vector<uint64_t>({4, 5, 6, 7, 8}));
  EXPECT_EQ(call->req.SessionRefs, std::vector<std::string>{"ref-g"});
  EXPECT_TRUE(call->req.GroupedSessionScopes);
  EXPECT_FALSE(call->req.ExcludeCollection);

  c.Send(Subscribe("u", "ref-u"));
  c.Send(Subscribe("n"));
  call = source->calls.RecvUntil(Within(20 * base::Second));
  ASSERT_TRUE(call);
  call = source->calls.RecvUntil(Within(20 * base::Second));
  ASSERT_TRUE(call);

  // Frames of the three interleave; each subscription's come in order.
  std::map<std::string, std::vector<wire::ServerFrame>> byID;
  auto readUntil = [&](const std::map<std::string, size_t>& want) {
    for (;;) {
      bool enough = true;
      for (const auto& [id, n] : want) enough = enough && byID[id].size() >= n;
      if (enough) return;
      auto f = c.Read();
      std::string id;
      if (f.has_agent_ready()) id = f.agent_ready().subscription_id();
      if (f.has_agent_changed()) id = f.agent_changed().subscription_id();
      if (f.has_agent_removed()) id = f.agent_removed().subscription_id();
      if (f.has_agent_resync_required()) id = f.agent_resync_required().subscription_id();
      ASSERT_FALSE(id.empty()) << f.ShortDebugString();
      byID[id].push_back(f);
    }
  };
  readUntil({{"g", 4}, {"u", 2}, {"n", 2}});
  if (HasFatalFailure()) return;

  const auto& gr = byID["g"][0].agent_ready();
  EXPECT_EQ(gr.session_ref(), "ref-g");
  EXPECT_EQ(std::vector<uint64_t>({gr.catalog_token(), gr.collection_token(), gr.install_token(), gr.session_token(),
                                   gr.transcript_token(), gr.interaction_token(), gr.agent_status_token(),
                                   gr.meta_token()}),
            std::vector<uint64_t>({1, 2, 3, 10, 11, 12, 13, 14}));
  EXPECT_EQ(Strings(gr.resync_scopes()), (std::vector<std::string>{"catalog", "meta", "transcript"}));
  // One frame per scope and ref, the latest token, sorted by scope.
  std::vector<std::string> changed;
  for (size_t i = 1; i < 4; ++i) {
    ASSERT_TRUE(byID["g"][i].has_agent_changed()) << byID["g"][i].ShortDebugString();
    const auto& ch = byID["g"][i].agent_changed();
    changed.push_back(base::Sprintf("%s %s %d", ch.scope(), ch.has_session_ref() ? ch.session_ref() : "-", ch.token()));
  }
  EXPECT_EQ(changed, (std::vector<std::string>{"agent_status ref-g 4", "catalog - 5", "transcript ref-g 2"}));

  const auto& nr = byID["n"][0].agent_ready();
  EXPECT_FALSE(nr.has_session_ref());
  EXPECT_EQ(nr.session_token() + nr.transcript_token() + nr.interaction_token() + nr.agent_status_token() +
                nr.meta_token(),
            0u);

  // A resync stands for its whole batch; its scopes follow the shape.
  ASSERT_TRUE(byID["u"][1].has_agent_resync_required()) << byID["u"][1].ShortDebugString();
  EXPECT_EQ(Strings(byID["u"][1].agent_resync_required().scopes()),
            (std::vector<std::string>{"catalog", "collection", "install", "interaction", "session", "transcript"}));
  EXPECT_EQ(byID["u"][1].agent_resync_required().reason(), "slow_consumer");
  ASSERT_TRUE(byID["n"][1].has_agent_resync_required());
  EXPECT_EQ(Strings(byID["n"][1].agent_resync_required().scopes()),
            (std::vector<std::string>{"catalog", "collection", "install"}));
  ASSERT_TRUE(g.changes.TrySend(Resync()));
  readUntil({{"g", 5}});
  EXPECT_EQ(Strings(byID["g"][4].agent_resync_required().scopes()),
            (std::vector<std::string>{"agent_status", "catalog", "collection", "install", "interaction", "meta",
                                      "transcript"}));

  // What follows the dropped notices is the next notice sent; a removal
  // reaches a subscription without that ref as a tombstone.
  ASSERT_TRUE(subs["ref-u"]->changes.TrySend(Changed("catalog", "", 9)));
  ASSERT_TRUE(subs[""]->changes.TrySend({"session", "removed", "ref-x", 31, 32}));
  readUntil({{"u", 3}, {"n", 3}});
  ASSERT_TRUE(byID["u"][2].has_agent_changed());
  EXPECT_EQ(byID["u"][2].agent_changed().token(), 9u);
  ASSERT_TRUE(byID["n"][2].has_agent_removed()) << byID["n"][2].ShortDebugString();
  const auto& rm = byID["n"][2].agent_removed();
  EXPECT_EQ(rm.session_ref(), "ref-x");
  EXPECT_EQ(rm.session_token(), 31u);
  EXPECT_EQ(rm.catalog_token(), 32u);
  EXPECT_TRUE(rm.tombstone());
}

// An unsubscribe ends that subscription only; unknown ids are ignored; the
// id can be used again; the connection's end closes what is left.
TEST(AgentChanges, UnsubscribeAndConnectionEndCloseSubscriptions) {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSubscription>> made;
  auto source = std::make_shared<FakeSource>([&](const base::Context&, const dravik2::ChangeSubscriptionRequest&) {
    auto s = std::make_shared<FakeSubscription>();
    std::lock_guard lock(mu);
    made.push_back(s);
    return SubResult(s);
  });
  Harness h({.agentChanges = source});
  {
    Client c = Connect(h);
    c.Send(Subscribe("a"));
    ASSERT_EQ(c.Read().agent_ready().subscription_id(), "a");
    c.Send(Subscribe("b"));
    ASSERT_EQ(c.Read().agent_ready().subscription_id(), "b");
    c.Send(Unsubscribe("nope"));
    c.Send(Unsubscribe("a"));
    c.Send(Subscribe("a"));
    ASSERT_EQ(c.Read().agent_ready().subscription_id(), "a");
    std::lock_guard lock(mu);
    ASSERT_EQ(made.size(), 3u);
    EXPECT_TRUE(made[0]->closed.Fired());
    EXPECT_FALSE(made[1]->closed.Fired());
    EXPECT_FALSE(made[2]->closed.Fired());
    c.ws->Close();
  }
  h.limits->AwaitIdle();
  for (const auto& s : made) EXPECT_TRUE(s->closed.Fired());
}

TEST(AgentChanges, RefusedSubscriptionsClosePolicy) {
  auto refusing = std::make_shared<FakeSource>([](const base::Context&, const dravik2::ChangeSubscriptionRequest&) {
    return SubResult(dravik2::ErrRuntimeUnavailable);
  });
  // Answers only when the subscription's scope ends: one call per subscription.
  auto hanging = std::make_shared<FakeSource>([](const base::Context& ctx, const dravik2::ChangeSubscriptionRequest&) {
    ctx.Done().Wait();
    return SubResult(ctx.Err());
  });
  auto invalid = std::make_shared<FakeSource>([](const base::Context&, const dravik2::ChangeSubscriptionRequest&) {
    return SubResult(
        base::Errorf("%w: session ref", dravik2::ErrInvalidRequest));
  });
  std::vector<wire::ClientFrame> sixtyFive;
  for (int i = 0; i < 65; ++i) sixtyFive.push_back(Subscribe(base::Sprintf("s%d", i)));
  struct Case {
    std::string name;
    std::shared_ptr<FakeSource> source;
    std::vector<wire::ClientFrame> frames;
    int callsBeforeLast;  // bridge calls to await before the last frame
  } cases[] = {
      // The first is waiting to retry when the connection ends.
      {"a live id again", refusing, {Subscribe("a"), Subscribe("a")}, 1},
      {"a 65th subscription", hanging, sixtyFive, 64},
      {"the bridge refuses the request", invalid, {Subscribe("a", "bad-ref")}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h({.agentChanges = tc.source});
    Client c = Connect(h);
    for (size_t i = 0; i < tc.frames.size(); ++i) {
      if (i + 1 == tc.frames.size()) {
        for (int n = 0; n < tc.callsBeforeLast; ++n) ASSERT_TRUE(tc.source->calls.RecvUntil(Within(20 * base::Second)));
      }
      c.Send(tc.frames[i]);
    }
    EXPECT_EQ(c.ReadClose(), std::make_pair(1008, std::string("invalid agent subscription")));
  }
}

TEST(AgentChanges, FullOperationQueueCloses) {
  // The first subscription's bridge call hangs until the test lets go, so the
  // worker, ending it on unsubscribe, takes nothing more from the queue.
  base::Signal release;
  base::Chan<base::Context> entered(1);
  auto source = std::make_shared<FakeSource>([&](const base::Context& ctx, const dravik2::ChangeSubscriptionRequest&) {
    entered.TrySend(ctx);
    release.Wait();
    return SubResult(dravik2::ErrRuntimeUnavailable);
  });
  Harness h({.agentChanges = source});
  Client c = Connect(h);
  c.Send(Subscribe("a"));
  auto scope = entered.RecvUntil(Within(20 * base::Second));
  ASSERT_TRUE(scope);
  c.Send(Unsubscribe("a"));
  // The worker has begun ending "a" once its scope is cancelled.
  ASSERT_TRUE(scope->Done().WaitFor(20 * base::Second));
  for (int i = 0; i < 64; ++i) c.Send(Subscribe(base::Sprintf("q%d", i)));
  c.Send(Unsubscribe("one-too-many"));
  EXPECT_EQ(c.ReadClose(), std::make_pair(1013, std::string("agent operation queue full")));
  release.Fire();
}

}  // namespace
}  // namespace corvanta::wsapi
