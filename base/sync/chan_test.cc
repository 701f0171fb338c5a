#include "base/sync/chan.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/timer.h"

namespace base {
namespace {

TEST(ChanTest, RendezvousSenderReturnsOnlyAfterTheReceiverTookTheItem) {
  Chan<int> ch;
  EXPECT_FALSE(ch.TrySend(1));  // nobody is receiving
  // If Send could return before the item was taken, `returned` would often be
  // ready alongside the receive and win the random choice.
  for (int round = 0; round < 50; ++round) {
    Signal returned;
    std::thread sender([&] {
      EXPECT_TRUE(ch.Send(round));
      returned.Fire();
    });
    std::optional<int> got;
    EXPECT_EQ(Select({ch.RecvCase(&got), SignalCase(returned)}), 0);
    EXPECT_EQ(got, round);
    sender.join();
  }
}

TEST(ChanTest, BufferedFifoAndClose) {
  Chan<std::string> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.Send("b"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Len(), 2u);
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_FALSE(ch.TrySend("d"));
  EXPECT_FALSE(ch.Send("d"));
  EXPECT_EQ(ch.Recv(), "a");  // buffered items survive the close
  EXPECT_EQ(ch.TryRecv(), "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, CloseWakesEveryWaitingReceiverAndSender) {
  Chan<int> ch;
  Chan<bool> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(results.Send(ch.Recv().has_value())); });
  }
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  threads.emplace_back([&] { EXPECT_TRUE(results.Send(full.Send(2))); });
  ch.Close();
  full.Close();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results.Recv(), false);
  for (auto& t : threads) t.join();
}

TEST(ChanTest, BlockedSendGivesUpWhenItsSignalFires) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  Signal cancel;
  std::thread sender([&] { EXPECT_FALSE(ch.Send(2, cancel)); });
  cancel.Fire();
  sender.join();
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);  // the given-up item never arrives

  Signal stop;
  std::thread receiver([&] { EXPECT_EQ(ch.RecvUntil(stop), std::nullopt); });
  stop.Fire();
  receiver.join();
}

TEST(ChanTest, ManyProducersAndConsumersDeliverEachItemOnce) {
  constexpr int kProducers = 4, kPerProducer = 500;
  for (size_t cap : {size_t{0}, size_t{3}}) {
    Chan<int> ch(cap);
    Chan<long> sums(kProducers);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(ch.Send(p * kPerProducer + i));
      });
      threads.emplace_back([&] {
        long sum = 0;
        while (auto v = ch.Recv()) sum += *v;
        EXPECT_TRUE(sums.Send(sum));
      });
    }
    for (int p = 0; p < kProducers; ++p) threads[2 * p].join();
    ch.Close();
    long total = 0;
    for (int p = 0; p < kProducers; ++p) total += *sums.Recv();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    const long n = kProducers * kPerProducer;
    EXPECT_EQ(total, n * (n - 1) / 2) << "capacity " << cap;
  }
}

TEST(SelectTest, PicksUniformlyAmongReadyCases) {
  Chan<int> closed(0);
  closed.Close();
  Chan<int> roomy(3000);
  int counts[3] = {0, 0, 0};
  for (int round = 0; round < 3000; ++round) {
    int i = Select({SignalCase(FiredSignal()), closed.RecvCase(), roomy.SendCase(round)});
    ASSERT_GE(i, 0);
    ++counts[i];
  }
  for (int c : counts) {
    EXPECT_GT(c, 800);
    EXPECT_LT(c, 1200);
  }
  EXPECT_EQ(roomy.Len(), static_cast<size_t>(counts[2]));
}

TEST(SelectTest, AbsentCasesAreSkipped) {
  Chan<int> null_chan = nullptr;
  Signal fired;
  fired.Fire();
  std::vector<SelectCase> cases = {SignalCase(nullptr), null_chan.RecvCase(), null_chan.SendCase(1), SelectCase()};
  EXPECT_EQ(TrySelect(cases), -1);
  cases.push_back(SignalCase(fired));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Select(cases), 4);
}

TEST(SelectTest, TwoSelectsMeetOnARendezvousChannel) {
  Chan<int> ch;
  Signal never_a, never_b;
  Chan<int> idle_a, idle_b;  // no partner ever comes
  std::thread sender([&] { EXPECT_EQ(Select({SignalCase(never_a), idle_a.RecvCase(), ch.SendCase(7)}), 2); });
  std::optional<int> got;
  EXPECT_EQ(Select({idle_b.SendCase(1), ch.RecvCase(&got), SignalCase(never_b)}), 1);
  EXPECT_EQ(got, 7);
  sender.join();
}

TEST(SelectTest, TimerCaseFiresOnFakeClockAdvance) {
  FakeClock clock;
  Timer timer = NewTimer(clock, Second);
  Signal stop;
  std::optional<Time> at;
  std::thread waiter([&] { EXPECT_EQ(Select({SignalCase(stop), timer.C().RecvCase(&at)}), 1); });
  clock.Advance(999 * Millisecond);
  EXPECT_EQ(TrySelect({timer.C().RecvCase()}), -1);
  clock.Advance(Millisecond);
  waiter.join();
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(at->Equal(clock.Now()));
}

// The chosen case is the fired one, however many cases a Select has.
TEST(SelectTest, ManyCasesWakeOnTheFiredOne) {
  for (int n : {1, 31, 32, 33, 80}) {
    std::vector<Signal> signals(n);
    std::vector<SelectCase> cases;
    for (const Signal& s : signals) cases.push_back(SignalCase(s));
    Chan<int> idle;
    cases.push_back(idle.RecvCase());
    const int fired = n / 2;
    int chosen = -1;
    std::thread waiter([&] { chosen = Select(cases); });
    signals[fired].Fire();
    waiter.join();
    EXPECT_EQ(chosen, fired) << n << " cases";
  }
}

// Selects that share a signal leave its waiters in any order; the signal
// then wakes exactly the ones still waiting, and nothing of a Select that
// left stays behind to be woken (the leavers wait again, on the same stack).
TEST(SelectTest, SharedSignalWakesTheSelectsStillWaiting) {
  constexpr int kWaiters = 6;
  for (int round = 0; round < 50; ++round) {
    Signal shared, never, release;
    std::vector<Signal> own(kWaiters);
    std::vector<int> chosen(kWaiters, -1), again(kWaiters, -1);
    Chan<int> left(kWaiters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&, i] {
        chosen[i] = Select({SignalCase(shared), SignalCase(own[i])});
        if (chosen[i] != 1) return;
        EXPECT_TRUE(left.Send(i));
        again[i] = Select({SignalCase(never), SignalCase(release)});
      });
    }
    for (int i = 1; i < kWaiters; i += 2) {
      own[i].Fire();
      left.Recv();
    }
    shared.Fire();
    release.Fire();
    for (auto& t : threads) t.join();
    for (int i = 0; i < kWaiters; ++i) {
      EXPECT_EQ(chosen[i], i % 2 == 0 ? 0 : 1) << "waiter " << i;
      EXPECT_EQ(again[i], i % 2 == 0 ? -1 : 1) << "waiter " << i;
    }
  }
}

// A signal and a sender racing for one Select: exactly one case happens, and
// an item it did not take stays in the channel.
TEST(SelectTest, RacingCasesCompleteExactlyOne) {
  for (int round = 0; round < 500; ++round) {
    Signal stop;
    Chan<int> ch(1);
    std::optional<int> got;
    int chosen = -1;
    std::thread waiter([&] { chosen = Select({SignalCase(stop), ch.RecvCase(&got)}); });
    std::thread firer([&] { stop.Fire(); });
    EXPECT_TRUE(ch.Send(round));
    firer.join();
    waiter.join();
    if (chosen == 1) {
      EXPECT_EQ(got, round);
      EXPECT_EQ(ch.Len(), 0u);
    } else {
      EXPECT_EQ(chosen, 0);
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(ch.TryRecv(), round);
    }
  }
}

}  // namespace
}  // namespace base
