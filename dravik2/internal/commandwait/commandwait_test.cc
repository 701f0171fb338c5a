#include "dravik2/internal/commandwait/commandwait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dravik2::commandwait {
namespace {

Command Prompt(std::string id) {
  return Command{.ID = std::move(id), .Kind = "prompt", .SessionID = "s1", .Text = "hello"};
}

class CommandWait : public ::testing::Test {
 protected:
  // Runs Deliver while a thread of the test takes the offer from `w` and
  // acknowledges it.
  Outcome DeliverTo(const Waiter& w, int64_t pid, const Command& c, std::vector<Command>* taken = nullptr) {
    std::thread plugin([&] {
      int chosen = base::Select({w.Offers().RecvCase(&offer_), base::SignalCase(stop_)});
      if (chosen == 0) {
        if (taken != nullptr) taken->push_back(offer_->Command);
        offer_->Ack(true);
      }
    });
    Outcome got = r_->Deliver(base::Background(), "omp", "s1", pid, c);
    stop_.Fire();
    plugin.join();
    stop_ = base::Signal();
    return got;
  }

  base::FakeClock clock_;
  std::shared_ptr<Registry> r_ = Registry::New(clock_);
  std::optional<Offer> offer_;
  base::Signal stop_;
};

TEST_F(CommandWait, ARepeatedCommandIDGetsItsFirstOutcomeAndNoOffer) {
  auto w = r_->Register("omp", "s1", "c1", 42);
  ASSERT_TRUE(w.ok());
  std::vector<Command> taken;
  EXPECT_EQ(DeliverTo(*w, 42, Prompt("ac-1"), &taken), kDelivered);
  w = r_->Register("omp", "s1", "c1", 42);
  clock_.Advance(29 * base::Minute);
  EXPECT_EQ(DeliverTo(*w, 42, Prompt("ac-1"), &taken), kDelivered);
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_FALSE(w->Cancelled().Fired());
  // Forgotten after 30 minutes: offered again.
  clock_.Advance(2 * base::Minute);
  EXPECT_EQ(DeliverTo(*w, 42, Prompt("ac-1"), &taken), kDelivered);
  EXPECT_EQ(taken.size(), 2u);
}

TEST_F(CommandWait, AnotherProcessGetsNothing) {
  auto w = r_->Register("omp", "s1", "c1", 42);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(r_->Deliver(base::Background(), "omp", "s1", 43, Prompt("ac-1")), kNoWaiter);
  EXPECT_FALSE(w->Offers().TryRecv().has_value());
  EXPECT_EQ(r_->ProcessID("omp", "s1"), 42);
}

TEST_F(CommandWait, TheGapBetweenTwoRequestsOfOneProcess) {
  auto w = r_->Register("omp", "s1", "c1", 42);
  ASSERT_TRUE(w.ok());
  w->Release();
  EXPECT_EQ(r_->Deliver(base::Background(), "omp", "s1", 43, Prompt("ac-1")), kNoWaiter);

  // Within 5 s the same process's delivery waits for its next request.
  clock_.Advance(4 * base::Second);
  std::atomic<int> got{-1};
  std::thread deliver([&] { got = r_->Deliver(base::Background(), "omp", "s1", 42, Prompt("ac-2")); });
  clock_.BlockUntil(1);  // its two-second bound is armed
  auto next = r_->Register("omp", "s1", "c2", 42);
  ASSERT_TRUE(next.ok());
  std::optional<Offer> offer = next->Offers().Recv();
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->Command.ID, "ac-2");
  offer->Ack(true);
  deliver.join();
  EXPECT_EQ(got, kDelivered);

  // A delivery leaves a recent wait too; no request comes within 2 s.
  std::thread late([&] { got = r_->Deliver(base::Background(), "omp", "s1", 42, Prompt("ac-3")); });
  clock_.BlockUntil(1);
  clock_.Advance(2 * base::Second);
  late.join();
  EXPECT_EQ(got, kNoWaiter);

  // After 5 s it gives up at once.
  clock_.Advance(3 * base::Second + base::Millisecond);
  EXPECT_EQ(r_->Deliver(base::Background(), "omp", "s1", 42, Prompt("ac-4")), kNoWaiter);
}

TEST_F(CommandWait, AvailableForFiveSecondsAfterARelease) {
  EXPECT_FALSE(r_->Available("dsh", "dsh:plugin"));
  auto w = r_->Register("dsh", "dsh:plugin", "c1", 7);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(r_->Available("dsh", "dsh:plugin"));
  w->Release();
  clock_.Advance(5 * base::Second);
  EXPECT_TRUE(r_->Available("dsh", "dsh:plugin"));
  EXPECT_EQ(r_->ProcessID("dsh", "dsh:plugin"), 7);
  clock_.Advance(base::Millisecond);
  EXPECT_FALSE(r_->Available("dsh", "dsh:plugin"));
  EXPECT_EQ(r_->ProcessID("dsh", "dsh:plugin"), 0);

  // Registering clears the recent wait: releasing a replaced one leaves none.
  w = r_->Register("dsh", "dsh:plugin", "c1", 7);
  w->Release();
  auto replaced = r_->Register("dsh", "dsh:plugin", "c2", 8);
  auto newer = r_->Register("dsh", "dsh:plugin", "c3", 9);
  EXPECT_TRUE(replaced->Cancelled().Fired());
  replaced->Release();
  EXPECT_EQ(r_->ProcessID("dsh", "dsh:plugin"), 9);
  // Settle clears the wait and the recent wait.
  newer->Release();
  EXPECT_TRUE(r_->Available("dsh", "dsh:plugin"));
  r_->Settle("dsh", "dsh:plugin");
  EXPECT_FALSE(r_->Available("dsh", "dsh:plugin"));
  w = r_->Register("dsh", "dsh:plugin", "c1", 7);
  r_->Settle("dsh", "dsh:plugin");
  EXPECT_TRUE(w->Cancelled().Fired());
  EXPECT_FALSE(r_->Available("dsh", "dsh:plugin"));

  w = r_->Register("dsh", "dsh:plugin", "c1", 7);
  r_->Close();
  EXPECT_TRUE(w->Done().Fired());
  EXPECT_TRUE(w->Cancelled().Fired());
  EXPECT_FALSE(r_->Available("dsh", "dsh:plugin"));
  EXPECT_EQ(r_->Register("dsh", "dsh:plugin", "c1", 7).error().Message(), "command wait registry closed");
}

TEST_F(CommandWait, FullAndRegistrationChecks) {
  for (size_t i = 0; i < kMaxWaits; ++i) ASSERT_TRUE(r_->Register("omp", "s" + std::to_string(i), "c", 1).ok());
  EXPECT_EQ(r_->Register("omp", "new", "c", 1).error().Message(), "command wait registry full");
  EXPECT_TRUE(r_->Register("omp", "s3", "c", 1).ok());
  for (auto [session, channel, pid] : {std::tuple{"", "c", 1}, {"s", "a b", 1}, {"s", "c", 0}, {"\xff", "c", 1}}) {
    EXPECT_EQ(r_->Register("dsh", session, channel, pid).error().Message(), "invalid command wait request");
  }
}

TEST(CommandValidity, Rules) {
  const struct {
    const char* name;
    Command c;
    bool valid;
  } cases[] = {
      {"prompt", Prompt("ac-1"), true},
      {"prompt without a session", {.ID = "ac-1", .Kind = "prompt", .Text = "hi"}, false},
      {"prompt without text", {.ID = "ac-1", .Kind = "prompt", .SessionID = "s"}, false},
      {"prompt with a mode", {.ID = "ac-1", .Kind = "prompt", .SessionID = "s", .Text = "hi", .Mode = "x"}, true},
      {"interrupt with a mode", {.ID = "ac-1", .Kind = "interrupt", .Mode = "hard"}, false},
      {"interrupt", {.ID = "ac-1", .Kind = "interrupt", .SessionID = "s"}, true},
      {"terminate with text", {.ID = "ac-1", .Kind = "terminate", .Text = "x"}, false},
      {"id with a slash", {.ID = "ac/1", .Kind = "terminate"}, false},
      {"unknown kind", {.ID = "ac-1", .Kind = "restart"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.Valid(), c.valid) << c.name;
}

}  // namespace
}  // namespace dravik2::commandwait
