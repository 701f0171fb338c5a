#include "server/internal/sessionattach/lease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock/clock.h"

namespace corvanta::sessionattach {
namespace {

// A backend over a real client table, with a policy lock the test can hold.
class FakeBackend : public Backend, public AttachmentGenerationReporter {
 public:
  FakeBackend() { lock_.TrySend(1); }

  base::Error AttachClientResize(uint16_t, uint16_t, bool) override { return attachResizeErr; }
  BackendAttach AttachClientWithSizeLock(uint16_t cols, uint16_t rows, bool lock) override {
    ++attaches;
    if (onAttach) onAttach();
    if (refuse) return {};
    sessionclient::Transition t;
    int64_t id = table.Attach(Size{cols, rows}, lock, &t);
    return BackendAttach{id, t.effective, t.changed, true};
  }
  int ClientCount() override { return table.Count(); }
  base::Result<SizeChange> ClientResizeWithSizeLock(int64_t id, uint16_t cols, uint16_t rows, bool lock) override {
    ++clientResizes;
    lastLock = lock;
    if (clientResizeErr) return clientResizeErr;
    sessionclient::Transition t = table.Update(id, Size{cols, rows}, lock);
    return SizeChange{t.effective, t.changed};
  }
  SizeChange DetachClient(int64_t id) override {
    ++detaches;
    sessionclient::Transition t = table.Detach(id);
    return SizeChange{t.effective, t.changed};
  }
  base::Error DetachClientResize(uint16_t, uint16_t) override { return {}; }
  bool HasClientSizeLock() override { return table.HasActiveLock(); }
  bool WithWindowSizePolicyLockContext(const base::Context& ctx, const std::function<void()>& op) override {
    std::optional<int> token;
    base::Select({lock_.RecvCase(&token), base::SignalCase(ctx.Done())});
    if (!token) return false;
    if (ctx.Err()) {
      lock_.TrySend(1);
      return false;
    }
    op();
    lock_.TrySend(1);
    return true;
  }
  uint64_t AttachmentGeneration() override { return table.AttachmentGeneration(); }

  void HoldLock() { lock_.Recv(); }
  void ReleaseLock() { lock_.TrySend(1); }

  sessionclient::State table;
  std::function<void()> onAttach;
  bool refuse = false;
  base::Error attachResizeErr, clientResizeErr;
  std::atomic<int> attaches{0}, clientResizes{0}, detaches{0};
  std::atomic<bool> lastLock{false};

 private:
  base::Chan<int> lock_{1};
};

class FakePolicy : public Policy {
 public:
  void WindowSizeAfterAttach(const std::string&, const std::string&, uint16_t, uint16_t, bool) override {}
  base::Error WindowSizeAfterDetach(const std::string&, const DetachState& state) override {
    detachCalls.TrySend(state);
    if (failures.fetch_sub(1) > 0) return base::New("policy busy");
    return {};
  }
  void WindowSizeAfterResize(const std::string&, const std::string&, uint16_t, uint16_t, bool) override {}
  void WindowSizeAfterUnlock(const std::string&, const std::string&, uint16_t, uint16_t, bool) override {}

  std::atomic<int> failures{0};
  base::Chan<DetachState> detachCalls{64};
};

class FakeWaiter : public ResizeApplyWaiter {
 public:
  std::pair<base::Chan<base::Error>, bool> RequestResizeAppliedCh(uint16_t, uint16_t) override {
    return {base::Chan<base::Error>(1), true};
  }
};

AcquireOptions Options(uint16_t cols, uint16_t rows, bool lock = false) {
  AcquireOptions o;
  o.SessionID = "$1";
  o.BackendGeneration = "g1";
  o.Size = Size{cols, rows};
  o.LockTTY = lock;
  return o;
}

TEST(AcquireTest, CancelledBeforePolicyLockLeavesBackendUntouched) {
  auto backend = std::make_shared<FakeBackend>();
  backend->HoldLock();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<AcquireResult> got = base::New("not returned");
  std::thread acquire([&, ctx = ctx] { got = Acquire(ctx, backend, nullptr, Options(80, 24)); });
  cancel();
  acquire.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrPolicyLockNotAcquired));
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(got.error().Message(), "session attachment policy lock not acquired\ncontext canceled");

  // The abandoned attach never reaches the backend, also once the lock frees.
  backend->ReleaseLock();
  base::Result<AcquireResult> next = Acquire(base::Background(), backend, nullptr, Options(80, 24));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->Lease->ClientID(), 1);
  EXPECT_EQ(backend->attaches.load(), 1);
}

TEST(AcquireTest, CallerGivingUpAfterAttachIsUndone) {
  auto backend = std::make_shared<FakeBackend>();
  auto policy = std::make_shared<FakePolicy>();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  backend->onAttach = cancel;
  base::Result<AcquireResult> got = Acquire(ctx, backend, policy, Options(80, 24));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrPolicyLockNotAcquired));
  std::optional<DetachState> detached = policy->detachCalls.Recv();
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->RemainingClients, 0);
  EXPECT_EQ(detached->AttachmentGeneration, 1u);
  EXPECT_EQ(backend->detaches.load(), 1);
}

TEST(AcquireTest, RefusalAndFailedResizeAfterAttach) {
  auto backend = std::make_shared<FakeBackend>();
  backend->refuse = true;
  base::Result<AcquireResult> got = Acquire(base::Background(), backend, nullptr, Options(80, 24));
  EXPECT_TRUE(base::Is(got.error(), ErrAttachmentRefused));

  backend->refuse = false;
  backend->attachResizeErr = base::New("resize failed");
  AcquireOptions o = Options(120, 40);
  o.ResizeApplyWaiter = std::make_shared<FakeWaiter>();
  got = Acquire(base::Background(), backend, nullptr, o);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->Lease);
  EXPECT_TRUE(got->SizeChanged);
  EXPECT_EQ(got->ResizeErr, backend->attachResizeErr);
  ASSERT_TRUE(got->ResizeApplied);
  EXPECT_EQ(got->ResizeApplied.TryRecv(), std::optional<base::Error>(backend->attachResizeErr));
}

TEST(LeaseTest, BackgroundKeepsSizeUntilForeground) {
  auto backend = std::make_shared<FakeBackend>();
  base::Result<AcquireResult> got = Acquire(base::Background(), backend, nullptr, Options(80, 24));
  ASSERT_TRUE(got.ok());
  Lease& lease = *got->Lease;

  EXPECT_TRUE(lease.Background(base::Background())->First);
  EXPECT_FALSE(lease.Background(base::Background())->First);
  base::Result<ResizeResult> r = lease.Resize(base::Background(), 100, 30);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Applied);
  EXPECT_TRUE(r->SizeChanged);
  EXPECT_EQ(r->Effective, Size{});
  EXPECT_EQ(backend->clientResizes.load(), 0);

  base::Result<ForegroundResult> f = lease.Foreground(base::Background(), 100, 30);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->WasBackground);
  EXPECT_TRUE(f->NeedsResume);
  EXPECT_EQ(backend->clientResizes.load(), 1);
  EXPECT_EQ(backend->table.Effective(), (Size{100, 30}));
}

TEST(LeaseTest, RejectedLockChangeKeepsPreviousLock) {
  auto backend = std::make_shared<FakeBackend>();
  base::Result<AcquireResult> got = Acquire(base::Background(), backend, nullptr, Options(80, 24, true));
  ASSERT_TRUE(got.ok());
  backend->clientResizeErr = base::New("no");
  base::Result<ResizeResult> r = got->Lease->Resize(base::Background(), 90, 30, false);
  EXPECT_EQ(r.error(), backend->clientResizeErr);

  backend->clientResizeErr = base::Error();
  ASSERT_TRUE(got->Lease->Foreground(base::Background(), 80, 24).ok());
  EXPECT_TRUE(backend->lastLock.load());  // still the lock held before the failed call
  EXPECT_TRUE(base::Is(got->Lease->ForceResizeOnTabEnter(base::Background(), 80, 24).error(),
                       ErrForcedGeometryUnsupported));
}

TEST(LeaseTest, FailedCloseRetriesWithBackoffAndDetachesOnce) {
  base::FakeClock clock;
  auto backend = std::make_shared<FakeBackend>();
  auto policy = std::make_shared<FakePolicy>();
  base::Result<AcquireResult> got = Acquire(base::Background(), backend, policy, Options(80, 24));
  ASSERT_TRUE(got.ok());
  std::shared_ptr<Lease> lease = got->Lease;

  constexpr int64_t kWaitsMs[] = {100, 200, 400, 800, 1600, 3200, 5000, 5000};
  policy->failures = static_cast<int>(std::size(kWaitsMs));
  base::Signal owner = lease->StartClose(base::WithClock(base::Background(), clock));
  ASSERT_TRUE(owner);
  ASSERT_TRUE(policy->detachCalls.Recv());
  for (int64_t ms : kWaitsMs) {
    clock.BlockUntil(1);
    clock.Advance(ms * base::Millisecond - base::Nanosecond);
    EXPECT_EQ(policy->detachCalls.Len(), 0u) << ms;
    clock.Advance(base::Nanosecond);
    ASSERT_TRUE(policy->detachCalls.Recv()) << ms;
  }
  owner.Wait();
  EXPECT_EQ(backend->detaches.load(), 1);
  EXPECT_EQ(backend->table.Count(), 0);

  EXPECT_TRUE(lease->Close(base::Background()));
  EXPECT_FALSE(lease->StartClose(base::Background()));
  EXPECT_TRUE(base::Is(lease->Resize(base::Background(), 90, 30).error(), ErrAttachmentClosed));
  EXPECT_TRUE(base::Is(lease->Background(base::Background()).error(), ErrAttachmentClosed));
  EXPECT_TRUE(base::Is(lease->Foreground(base::Background(), 90, 30).error(), ErrAttachmentClosed));
}

}  // namespace
}  // namespace corvanta::sessionattach
