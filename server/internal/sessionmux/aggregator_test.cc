#include "server/internal/sessionmux/aggregator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testing/tempdir.h"

namespace corvanta::sessionmux {
namespace {

ProviderSession PS(std::string backend, std::string native, std::string instance = "default") {
  ProviderSession s;
  s.identity = Identity{backend, instance, "g", native, "c-" + native};
  s.Name = "name-" + native;
  s.Created = "c-" + native;
  return s;
}

ProviderEvent Event(std::vector<ProviderSession> sessions) {
  ProviderEvent ev;
  ev.Sessions = std::move(sessions);
  return ev;
}

ProviderEvent Failure(std::string text) {
  ProviderEvent ev;
  ev.Err = base::New(text);
  return ev;
}

// Emits `initial` when watched, then whatever the test hands it.
class FakeProvider : public Provider {
 public:
  FakeProvider(std::string backend, std::vector<ProviderEvent> initial, bool stop_at_once = false)
      : backend_(std::move(backend)), initial_(std::move(initial)), stop_at_once_(stop_at_once) {}
  std::string Backend() const override { return backend_; }
  base::Error Watch(const base::Context& ctx, const EmitFunc& emit) override {
    emit_ = emit;
    started_.Fire();
    for (const auto& ev : initial_) emit(ev);
    if (stop_at_once_) return {};
    ctx.Done().Wait();
    return base::Cause(ctx);
  }
  void Emit(const ProviderEvent& ev) {
    started_.Wait();
    emit_(ev);
  }

 private:
  std::string backend_;
  std::vector<ProviderEvent> initial_;
  bool stop_at_once_;
  base::Signal started_;
  EmitFunc emit_;
};

std::vector<std::string> SIDs(const Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& x : s.Sessions) out.push_back(x.SID);
  return out;
}

class AggregatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = Catalog::Open(dir_.Join("sids.json"), nullptr, "tmux", true);
    ASSERT_TRUE(cat.ok());
    catalog_ = std::move(*cat);
  }
  std::unique_ptr<Aggregator> Start(std::vector<std::shared_ptr<Provider>> providers) {
    auto agg = StartAggregator(base::Background(), catalog_.get(), std::move(providers));
    EXPECT_TRUE(agg.ok()) << agg.error().Message();
    return agg.ok() ? std::move(*agg) : nullptr;
  }
  // Emits and waits for the publication it causes.
  Snapshot EmitAndWait(Aggregator& agg, FakeProvider& p, const ProviderEvent& ev) {
    auto [count, changed] = agg.Observe();
    p.Emit(ev);
    changed.Wait();
    return agg.Snapshot();
  }
  Snapshot WaitForVersion(Aggregator& agg, uint64_t version) {
    for (;;) {
      auto [count, changed] = agg.Observe();
      if (count >= version) return agg.Snapshot();
      changed.Wait();
    }
  }

  corvanta::testing::TempDir dir_;
  std::unique_ptr<Catalog> catalog_;
};

TEST(MailboxTest, KeepsNewestSnapshotAndFailureAfterIt) {
  auto drain = [](detail::coalescedMailbox& mb) {
    std::vector<std::string> got;
    ProviderEvent ev;
    while (mb.take(&ev)) got.push_back(ev.Err ? ev.Err.Message() : ev.Sessions[0].identity.NativeID);
    return got;
  };
  detail::coalescedMailbox a;
  a.put(Event({PS("tmux", "S1")}));
  a.put(Event({PS("tmux", "S2")}));
  EXPECT_EQ(drain(a), (std::vector<std::string>{"S2"}));

  detail::coalescedMailbox b;
  b.put(Event({PS("tmux", "S1")}));
  b.put(Failure("F"));
  EXPECT_EQ(drain(b), (std::vector<std::string>{"S1", "F"}));

  detail::coalescedMailbox c;
  c.put(Event({PS("tmux", "S1")}));
  c.put(Failure("F"));
  c.put(Event({PS("tmux", "S2")}));
  EXPECT_EQ(drain(c), (std::vector<std::string>{"S2"}));
}

TEST_F(AggregatorTest, StartPublishesFirstSnapshotWithHealth) {
  {
    auto empty = Start({});
    auto s = empty->Snapshot();
    EXPECT_EQ(s.Version, 1u);
    EXPECT_TRUE(s.Sessions.empty());
    EXPECT_TRUE(s.Health.empty());
  }
  auto tmux = std::make_shared<FakeProvider>("tmux", std::vector<ProviderEvent>{Event({PS("tmux", "$1")})});
  auto quitter = std::make_shared<FakeProvider>("luvus", std::vector<ProviderEvent>{}, /*stop_at_once=*/true);
  auto agg = Start({tmux, quitter});
  auto s = agg->Snapshot();
  EXPECT_EQ(s.Version, 1u);
  EXPECT_EQ(SIDs(s), (std::vector<std::string>{"$1"}));
  ASSERT_EQ(s.Health.size(), 2u);
  EXPECT_EQ(s.Health[0], (ProviderHealth{"luvus", false, false, "session provider stopped"}));
  EXPECT_EQ(s.Health[1], (ProviderHealth{"tmux", true, false, ""}));
  EXPECT_EQ(catalog_->Active().size(), 1u);

  EXPECT_FALSE(agg->Close());
  EXPECT_EQ(agg->Close().Message(), "sessionmux aggregator closed");
  EXPECT_TRUE(agg->Observe().second.Fired());
}

TEST_F(AggregatorTest, FailureKeepsLastViewUntilAGoodSnapshot) {
  const ProviderEvent good = Event({PS("shell", "sh-1")});
  // The failure emitted right after the first snapshot is applied after the
  // first publication, whether it arrived before the bootstrap or not.
  auto shell = std::make_shared<FakeProvider>("shell", std::vector<ProviderEvent>{good, Failure("pty broken")});
  auto agg = Start({shell});
  auto s = WaitForVersion(*agg, 2);
  EXPECT_EQ(s.Version, 2u);
  EXPECT_EQ(SIDs(s), (std::vector<std::string>{"sh-1"}));
  EXPECT_EQ(s.Health[0], (ProviderHealth{"shell", false, true, "pty broken"}));

  s = EmitAndWait(*agg, *shell, good);
  EXPECT_EQ(s.Version, 3u);
  EXPECT_EQ(s.Health[0], (ProviderHealth{"shell", true, false, ""}));
}

TEST_F(AggregatorTest, PartialFailureKeepsTheFailedInstanceSessions) {
  auto tmux = std::make_shared<FakeProvider>(
      "tmux", std::vector<ProviderEvent>{Event({PS("tmux", "$1", "sock-a"), PS("tmux", "$2", "sock-b")})});
  auto agg = Start({tmux});

  ProviderEvent partial = Event({PS("tmux", "$3", "sock-a")});
  partial.PartialErr = base::New("sock-b unreachable");
  partial.FailedInstances = {"sock-b"};
  auto s = EmitAndWait(*agg, *tmux, partial);
  EXPECT_EQ(SIDs(s), (std::vector<std::string>{"$2", "$3"}));
  EXPECT_EQ(s.Health[0], (ProviderHealth{"tmux", false, true, "sock-b unreachable"}));

  // $1 (healthy instance, gone) is tombstoned; $2 (failed instance) is not.
  auto b = PS("tmux", "$2", "sock-b").identity;
  auto a = PS("tmux", "$1", "sock-a").identity;
  EXPECT_TRUE(catalog_->ResolveString("tmux", b.BackendInstanceID(), "$2").ok());
  EXPECT_TRUE(base::Is(catalog_->ResolveString("tmux", a.BackendInstanceID(), "$1").error(), ErrStalePublicSID));

  ProviderEvent unexplained = Event({});
  unexplained.PartialErr = base::New("x");
  s = EmitAndWait(*agg, *tmux, unexplained);
  EXPECT_EQ(s.Health[0].Error, "provider snapshot: partial error requires explicit failed instances");
  EXPECT_EQ(SIDs(s), (std::vector<std::string>{"$2", "$3"}));
}

TEST_F(AggregatorTest, MergeOrderAndTombstonesPerBackend) {
  auto tmux = std::make_shared<FakeProvider>("tmux", std::vector<ProviderEvent>{Event({PS("tmux", "9"), PS("tmux", "10")})});
  auto herdr = std::make_shared<FakeProvider>("herdr", std::vector<ProviderEvent>{Event({PS("herdr", "z"), PS("herdr", "y")})});
  auto luvus = std::make_shared<FakeProvider>("luvus", std::vector<ProviderEvent>{Event({PS("luvus", "b")})});
  auto shell = std::make_shared<FakeProvider>("shell", std::vector<ProviderEvent>{Event({PS("shell", "a")})});
  auto hc = std::make_shared<FakeProvider>("hc", std::vector<ProviderEvent>{Event({PS("hc", "c")})});
  auto agg = Start({tmux, herdr, luvus, shell, hc});
  EXPECT_EQ(SIDs(agg->Snapshot()), (std::vector<std::string>{"10", "9", "a", "b", "c", "z", "y"}));

  auto s = EmitAndWait(*agg, *tmux, Event({PS("tmux", "10")}));
  EXPECT_EQ(SIDs(s), (std::vector<std::string>{"10", "a", "b", "c", "z", "y"}));
  auto gone = PS("tmux", "9").identity;
  EXPECT_TRUE(base::Is(catalog_->ResolveString("tmux", gone.BackendInstanceID(), "9").error(), ErrStalePublicSID));
  EXPECT_EQ(catalog_->Active().size(), 6u);

  ProviderEvent wrong = Event({PS("herdr", "q")});
  s = EmitAndWait(*agg, *tmux, wrong);
  EXPECT_EQ(s.Health[4], (ProviderHealth{"tmux", false, true,
                                         "aggregate_sessions: session identity backend does not match provider"}));
}

TEST_F(AggregatorTest, StartFailsWhenTheContextEndsFirst) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto silent = std::make_shared<FakeProvider>("tmux", std::vector<ProviderEvent>{});
  std::thread canceller([cancel = cancel] { cancel(); });
  auto agg = StartAggregator(ctx, catalog_.get(), {silent});
  canceller.join();
  ASSERT_FALSE(agg.ok());
  EXPECT_EQ(agg.error().Message(), "start_aggregator: context canceled");

  auto dup = StartAggregator(base::Background(), catalog_.get(),
                             {std::make_shared<FakeProvider>("tmux", std::vector<ProviderEvent>{}),
                              std::make_shared<FakeProvider>("tmux", std::vector<ProviderEvent>{})});
  EXPECT_EQ(dup.error().Message(), "start_aggregator: duplicate session provider backend");
  EXPECT_EQ(StartAggregator(base::Background(), nullptr, {}).error().Message(), "start_aggregator: catalog is required");
}

TEST(SocketGenerationTest, ChangesWhenTheFileIsReplaced) {
  corvanta::testing::TempDir dir;
  const std::string sock = dir.Join("sock");
  EXPECT_EQ(SocketGenerationContext(base::Background(), sock), "");
  std::ofstream(sock) << "one";
  const std::string first = SocketGenerationContext(base::Background(), sock);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(SocketGenerationContext(base::Background(), sock), first);
  const std::string other = dir.Join("other");
  std::ofstream(other) << "second";
  ASSERT_EQ(::rename(other.c_str(), sock.c_str()), 0);
  EXPECT_NE(SocketGenerationContext(base::Background(), sock), first);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(SocketGenerationContext(ctx, sock), "");
}

}  // namespace
}  // namespace corvanta::sessionmux
