#include "server/internal/control/registry.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync/signal.h"
#include "gtest/gtest.h"

namespace corvanta::control {
namespace {

Control NewClient(bool usable = true) {
  Control c = tmuxcontrol::Session::newSession("$1", "", nullptr, nullptr, nullptr, nullptr);
  if (!usable) c->Close();
  return c;
}

TEST(Registry, ConcurrentAcquiresShareOneStart) {
  std::atomic<int> starts{0};
  base::Signal entered, release;
  auto reg = Registry::NewRegistry([&](const base::Context&, const std::string&) -> base::Result<Control> {
    ++starts;
    entered.Fire();
    release.Wait();
    return NewClient();
  });
  base::Result<Lease> a = base::New("unset"), b = base::New("unset");
  std::thread first([&] { a = reg->Acquire(base::Background(), "$1"); });
  entered.Wait();
  std::thread second([&] { b = reg->Acquire(base::Background(), "$1"); });
  release.Fire();
  first.join();
  second.join();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(a->Control, b->Control);
  std::shared_ptr<Leaser> leaser = reg->LeaserFor("$1");
  EXPECT_EQ(leaser->Users(), 2);
  a->Release();
  a->Release();
  EXPECT_EQ(leaser->Users(), 1);
  reg->CloseAll();
  EXPECT_FALSE(reg->Has("$1"));
  EXPECT_FALSE(b->Control->Available());
}

TEST(Registry, UnusableClientsBackOffThenGiveUp) {
  base::FakeClock clock;
  std::vector<base::Duration> at;
  auto reg = Registry::NewRegistry([&](const base::Context&, const std::string&) -> base::Result<Control> {
    at.push_back(clock.SteadyNow());
    return NewClient(false);
  });
  base::Result<Lease> got = base::New("unset");
  std::thread t([&] { got = reg->Acquire(base::WithClock(base::Background(), clock), "$7"); });
  for (int64_t wait_ms : {100, 200, 400, 800}) {
    clock.BlockUntil(1);
    clock.Advance(wait_ms * base::Millisecond);
  }
  t.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), R"(controlLeaser for "$7": control unavailable after 5 start attempts: EOF)");
  EXPECT_TRUE(base::Is(got.error(), tmuxcontrol::ErrEndOfInput));
  ASSERT_EQ(at.size(), 5u);
  const std::vector<int64_t> gaps = {100, 200, 400, 800};
  for (size_t i = 0; i < gaps.size(); ++i) EXPECT_EQ((at[i + 1] - at[i]).Milliseconds(), gaps[i]);
  EXPECT_FALSE(reg->Has("$7")) << "a failed acquisition left its entry";
}

TEST(Registry, BackOffEndsOnCloseOrCancel) {
  base::FakeClock clock;
  auto reg = Registry::NewRegistry(
      [&](const base::Context&, const std::string&) -> base::Result<Control> { return NewClient(false); });

  base::Result<Lease> got = base::New("unset");
  std::thread closed([&] { got = reg->Acquire(base::WithClock(base::Background(), clock), "$1"); });
  clock.BlockUntil(1);
  reg->Close("$1");
  closed.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrControlClosed));

  auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Background(), clock));
  std::thread cancelled([&, ctx = ctx] { got = reg->Acquire(ctx, "$2"); });
  clock.BlockUntil(1);
  cancel();
  cancelled.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_FALSE(reg->Has("$2"));
}

TEST(Registry, DeadClientIsReplacedOnlyByAcquire) {
  int starts = 0;
  auto reg = Registry::NewRegistry([&](const base::Context&, const std::string&) -> base::Result<Control> {
    ++starts;
    return NewClient();
  });
  base::Result<Lease> first = reg->Acquire(base::Background(), "$1");
  ASSERT_TRUE(first.ok());
  first->Control->Close();

  base::Result<Lease> existing = reg->AcquireExisting("$1");
  ASSERT_FALSE(existing.ok());
  EXPECT_TRUE(base::Is(existing.error(), tmuxcontrol::ErrEndOfInput));

  base::Result<Lease> second = reg->Acquire(base::Background(), "$1");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(starts, 2);
  EXPECT_NE(second->Control, first->Control);
  EXPECT_TRUE(second->Control->Available());

  base::Result<Lease> unknown = reg->AcquireExisting("$9");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->Control);
  EXPECT_TRUE(base::Is(Leaser::NewLeaser("$3", nullptr)->AcquireExisting().error(), ErrControlNotPrepared));

  reg->CloseMissing({});
  EXPECT_TRUE(reg->SnapshotLeasers().empty());
  EXPECT_FALSE(second->Control->Available());
}

TEST(Registry, StarterFailuresAreReported) {
  const base::Error boom = base::New("boom");
  auto failing = Registry::NewRegistry([&](const base::Context&, const std::string&) -> base::Result<Control> {
    return boom;
  });
  base::Result<Lease> got = failing->Acquire(base::Background(), "$1");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), boom));
  EXPECT_FALSE(failing->Has("$1"));

  auto empty = Registry::NewRegistry(
      [&](const base::Context&, const std::string&) -> base::Result<Control> { return Control(); });
  got = empty->Acquire(base::Background(), "$1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), R"(controlLeaser for "$1": starter returned nil control)");

  got = Registry(nullptr).Acquire(base::Background(), "$1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), R"(controlLeaser for "$1": no starter)");
}

}  // namespace
}  // namespace corvanta::control
