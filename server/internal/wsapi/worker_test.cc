// The backend worker of a channel, fed jobs directly, against a fake lease.
#include <gtest/gtest.h>

#include <thread>

#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/testfake.h"

namespace corvanta::wsapi::detail {
namespace {

using namespace testfake;

class WorkerTest : public ChannelOnConnectionTest {
 protected:
  void SetUp() override {
    lease = std::make_shared<FakeLease>();
    connect(std::make_shared<DirectBackend>(lease), "w");
    ch->serverID = kServerID;
    worker = std::thread([ch = ch] { ch->runBackend(); });
  }
  void TearDown() override {
    ChannelOnConnectionTest::TearDown();
    if (worker.joinable()) worker.join();
  }

  void push(terminalJobOp op, base::Context ctx = {}, std::shared_ptr<terminalSwitchInputGate> gate = nullptr) {
    ASSERT_TRUE(ch->jobs.Send({ctx.Done() ? ctx : ch->ctx, 1, target, std::move(gate), std::move(op)}));
  }
  std::optional<terminalResult> next() { return ch->results.RecvUntil(Within(10 * base::Second)); }
  std::string entered() { return lease->entered.RecvUntil(Within(10 * base::Second)).value_or("<none>"); }

  std::shared_ptr<FakeLease> lease;
  std::thread worker;
};

TEST_F(WorkerTest, RunsJobsInOrderAndSkipsDeadOnes) {
  auto [dead, kill] = base::WithCancel(ch->ctx);
  kill();
  auto gate = std::make_shared<terminalSwitchInputGate>();
  gate->dropped = true;
  TerminalInputDataV3 a;
  a.Kind = "text";
  a.Text = "a";
  push(terminalInputJob{a});
  push(terminalResizeJob{100, 30, false, false, 0}, dead);  // scope ended: no result
  push(terminalInputJob{a}, {}, gate);                     // dropped switch input
  push(terminalResizeJob{100, 30, false, false, 0}, {}, gate);  // vanishes
  push(terminalVisibilityJob{false});

  auto r1 = next();
  ASSERT_TRUE(r1);
  EXPECT_TRUE(std::holds_alternative<terminalInputJob>(r1->job.op));
  EXPECT_FALSE(r1->err);
  auto r2 = next();
  ASSERT_TRUE(r2);
  EXPECT_TRUE(base::Is(r2->err, ErrPendingSwitchInputDiscarded));
  auto r3 = next();
  ASSERT_TRUE(r3);
  EXPECT_TRUE(std::holds_alternative<terminalVisibilityJob>(r3->job.op));
  EXPECT_EQ(lease->Calls(), (std::vector<std::string>{"input text a", "visible false"}));
}

TEST_F(WorkerTest, LockDefaultBackgroundAndForeignServer) {
  push(terminalSelectJob{80, 24, true, std::nullopt, 1});
  push(terminalResizeJob{90, 30, false, false, 0});
  push(terminalSelectJob{90, 30, true, std::nullopt, 1});
  push(terminalSetBackgroundJob{"default"});
  push(terminalSelectJob{90, 30, true, true, 1});
  for (int i = 0; i < 5; i++) {
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->err) << r->err.Message();
  }
  EXPECT_EQ(lease->Calls(),
            (std::vector<std::string>{"select %1 80x24 lock=true", "visible true", "resize 90x30 lock=false",
                                      "select %1 90x30 lock=false", "visible true", "set_bg default",
                                      "select %1 90x30 lock=true bg=default", "visible true"}));

  target.ServerID = "elsewhere";
  push(terminalValidateJob{true, false});
  auto r = next();
  ASSERT_TRUE(r);
  EXPECT_EQ(terminalErrorCode(r->err), "target_not_owned");
}

TEST_F(WorkerTest, Deadlines) {
  base::Signal gate;
  lease->selectGate = gate;
  push(terminalResolveJob{});
  EXPECT_EQ(entered(), "resolve");
  clock.Advance(15 * base::Second);
  gate.Fire();
  auto resolved = next();
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->err) << resolved->err.Message();
  EXPECT_EQ(resolved->resolved, Pane("s1", "%1"));

  lease->selectGate = base::Signal();
  push(terminalSelectJob{80, 24, true, std::nullopt, 1});
  EXPECT_EQ(entered(), "select %1 80x24 lock=true");
  clock.Advance(15 * base::Second);
  auto selected = next();
  ASSERT_TRUE(selected);
  EXPECT_TRUE(base::Is(selected->err, base::ErrDeadlineExceeded)) << selected->err.Message();
}

}  // namespace
}  // namespace corvanta::wsapi::detail
