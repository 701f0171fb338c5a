#include "server/internal/relayagent/e2egateway/resource_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace corvanta::relayagent::e2egateway::detail {
namespace {

class Gate : public businessGate {
 public:
  bool businessAdmitted() const override { return open.load(); }
  std::atomic<bool> open{true};
};

// Every test has a budget of its own, so counts never leak between tests.
class SchedulerTest : public ::testing::Test {
 protected:
  std::shared_ptr<resourceScheduler> NewScheduler(const businessGate* gate = nullptr) {
    return std::make_shared<resourceScheduler>(gate, &budget_);
  }
  void ExpectCounts(const resourceScheduler& s, int64_t work, int64_t bytes) {
    resourceScheduler::counts c = s.snapshot();
    EXPECT_EQ(c.activeWork, work);
    EXPECT_EQ(c.bufferedBytes, bytes);
  }
  ProcessBudget budget_;
};

TEST_F(SchedulerTest, WorkSlotsPerSessionAndPerProcess) {
  std::vector<std::shared_ptr<resourceScheduler>> sessions;
  std::vector<std::shared_ptr<workLease>> leases;
  for (int s = 0; s < 8; ++s) {
    sessions.push_back(NewScheduler());
    for (int i = 0; i < 32; ++i) {
      leases.push_back(sessions.back()->acquireWork(0));
      ASSERT_NE(leases.back(), nullptr) << s << "/" << i;
    }
    EXPECT_EQ(sessions.back()->acquireWork(0), nullptr) << "the 33rd of one session";
  }
  EXPECT_EQ(budget_.ActiveWork(), 256);
  auto ninth = NewScheduler();
  EXPECT_EQ(ninth->acquireWork(0), nullptr) << "the 257th of the process";
  ExpectCounts(*ninth, 0, 0);
  EXPECT_EQ(budget_.ActiveWork(), 256);

  leases.front()->Release();
  EXPECT_NE(ninth->acquireWork(0), nullptr);
  for (auto& l : leases) l->Release();
  EXPECT_EQ(budget_.ActiveWork(), 0);  // a dropped lease gives its slot back
}

TEST_F(SchedulerTest, AmountsAtTheEdges) {
  auto s = NewScheduler();
  struct Case {
    int64_t amount;
    bool work, bytes;
  };
  const Case cases[] = {
      {-1, false, false},
      {0, true, true},
      {1, true, true},
      {kMaxReservationBytes, true, true},
      {kMaxReservationBytes + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    std::shared_ptr<workLease> w = s->acquireWork(c.amount);
    EXPECT_EQ(w != nullptr, c.work);
    if (w) {
      EXPECT_EQ(w->bytes->Bytes(), c.amount);
      ExpectCounts(*s, 1, c.amount);
      w->Release();
    }
    EXPECT_EQ(s->reserveBytes(c.amount), c.bytes);
    if (c.bytes) s->releaseBytes(c.amount);
    ExpectCounts(*s, 0, 0);
    EXPECT_EQ(budget_.BufferedBytes(), 0);
    EXPECT_EQ(budget_.ActiveWork(), 0);
  }
}

TEST_F(SchedulerTest, ByteLimitsRefuseWithoutKeepingAnything) {
  std::vector<std::shared_ptr<resourceScheduler>> sessions;
  for (int i = 0; i < 8; ++i) {
    sessions.push_back(NewScheduler());
    ASSERT_TRUE(sessions.back()->reserveBytes(kSessionBufferedBytes));
    EXPECT_FALSE(sessions.back()->reserveBytes(1));
    // A work item with bytes is refused by the byte limit; its slot is given back.
    EXPECT_EQ(sessions.back()->acquireWork(1), nullptr);
    ExpectCounts(*sessions.back(), 0, kSessionBufferedBytes);
  }
  EXPECT_EQ(budget_.BufferedBytes(), kProcessBufferedBytes);
  auto fresh = NewScheduler();
  EXPECT_FALSE(fresh->reserveBytes(1));
  EXPECT_EQ(fresh->acquireWork(1), nullptr);
  EXPECT_NE(fresh->acquireWork(0), nullptr);  // a slot without bytes still fits
  EXPECT_EQ(budget_.BufferedBytes(), kProcessBufferedBytes);
  EXPECT_EQ(budget_.ActiveWork(), 0);  // that lease was dropped, which released it
}

TEST_F(SchedulerTest, BusinessGateAndClosing) {
  Gate gate;
  auto s = NewScheduler(&gate);
  auto job = [](uint64_t stream) { return std::make_shared<httpJob>(httpJob{stream}); };
  auto a1 = job(1), a2 = job(1), b = job(2);
  ASSERT_TRUE(s->addJob(a1).admitted);
  ASSERT_TRUE(s->addJob(b).admitted);
  ASSERT_TRUE(s->addJob(a2).admitted);
  resourceScheduler::addJobResult third = s->addJob(job(1));
  EXPECT_TRUE(third.admitted);
  EXPECT_EQ(third.superseded, (std::vector<std::shared_ptr<httpJob>>{a1, a2}));
  EXPECT_EQ(s->jobsForStream(2), (std::vector<std::shared_ptr<httpJob>>{b}));
  s->removeJob(b);
  EXPECT_TRUE(s->jobsForStream(2).empty());
  EXPECT_EQ(s->snapshotJobs().size(), 3u);

  // Without business admission: no work and no jobs, but bytes still.
  gate.open = false;
  EXPECT_EQ(s->acquireWork(0), nullptr);
  EXPECT_FALSE(s->addJob(job(3)).admitted);
  EXPECT_TRUE(s->reserveBytes(10));
  gate.open = true;
  std::shared_ptr<workLease> held = s->acquireWork(5);
  ASSERT_NE(held, nullptr);

  EXPECT_EQ(s->closeAndSnapshotJobs().size(), 3u);
  EXPECT_TRUE(s->snapshotJobs().empty());
  EXPECT_TRUE(s->snapshot().closing);
  EXPECT_FALSE(s->addJob(job(4)).admitted);
  EXPECT_EQ(s->acquireWork(0), nullptr);
  EXPECT_FALSE(s->reserveBytes(0));
  EXPECT_FALSE(held->bytes->Grow(1));
  // Releases keep working after closing.
  s->releaseBytes(10);
  held->Release();
  ExpectCounts(*s, 0, 0);
  EXPECT_EQ(budget_.BufferedBytes(), 0);
  EXPECT_EQ(budget_.ActiveWork(), 0);
}

TEST_F(SchedulerTest, ByteLeaseOperations) {
  auto s = NewScheduler();
  std::shared_ptr<workLease> w = s->acquireWork(100);
  ASSERT_NE(w, nullptr);
  byteLease& lease = *w->bytes;

  std::shared_ptr<byteLease> moved = lease.Transfer(40);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->Bytes(), 40);
  EXPECT_EQ(lease.Bytes(), 60);
  ExpectCounts(*s, 1, 100);
  EXPECT_EQ(lease.Transfer(61), nullptr);
  EXPECT_EQ(lease.Transfer(-1), nullptr);

  EXPECT_FALSE(lease.ShrinkTo(80));
  EXPECT_FALSE(lease.ShrinkTo(-1));
  EXPECT_TRUE(lease.ShrinkTo(50));
  ExpectCounts(*s, 1, 90);
  EXPECT_EQ(lease.ReleaseN(100), 50);
  EXPECT_EQ(lease.ReleaseN(0), 0);
  ExpectCounts(*s, 1, 40);

  EXPECT_TRUE(lease.Grow(0));
  EXPECT_FALSE(lease.Grow(-1));
  EXPECT_TRUE(lease.Grow(25));
  ExpectCounts(*s, 1, 65);
  // Past the largest holding: refused, and the reservation given back.
  EXPECT_FALSE(moved->Grow(kMaxReservationBytes - 39));
  ExpectCounts(*s, 1, 65);

  EXPECT_EQ(moved->detach(), 40);
  EXPECT_EQ(moved->detach(), 0);
  EXPECT_EQ(moved->Bytes(), 0);
  EXPECT_FALSE(moved->Grow(1));
  ExpectCounts(*s, 1, 65);  // detached bytes stay reserved for whoever took them
  s->releaseBytes(40);

  w->Release();
  w->Release();
  ExpectCounts(*s, 0, 0);
  EXPECT_EQ(lease.ReleaseN(1), 0);
  EXPECT_FALSE(lease.ShrinkTo(0));

  byteLease orphan;  // without scheduler
  EXPECT_FALSE(orphan.Grow(1));
  EXPECT_EQ(orphan.Bytes(), 0);
  orphan.Release();
  EXPECT_EQ(budget_.BufferedBytes(), 0);
  EXPECT_EQ(budget_.ActiveWork(), 0);
}

TEST_F(SchedulerTest, ConcurrentReleasesCountOnce) {
  auto s = NewScheduler();
  std::vector<std::shared_ptr<workLease>> leases;
  for (int i = 0; i < 32; ++i) leases.push_back(s->acquireWork(1000));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (auto& l : leases) {
        l->Release();
        l->bytes->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ExpectCounts(*s, 0, 0);
  EXPECT_EQ(budget_.ActiveWork(), 0);
  EXPECT_EQ(budget_.BufferedBytes(), 0);
  // Releasing a slot the session does not hold leaves the process count alone.
  s->releaseWork();
  s->releaseBytes(5);
  EXPECT_EQ(budget_.ActiveWork(), 0);
  EXPECT_EQ(budget_.BufferedBytes(), 0);
}

}  // namespace
}  // namespace corvanta::relayagent::e2egateway::detail
