#include "dravik2/internal/dialogwait/dialogwait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dravik2::dialogwait {
namespace {

const Answer kConfirm{.Kind = "confirm", .Confirmed = true};

// Runs Deliver while a thread of the test takes the offer from `w` and
// acknowledges it with `ack`.
Outcome DeliverTo(Registry& r, const Waiter& w, bool ack) {
  std::thread plugin([&] {
    std::optional<Offer> offer = w.Offers().Recv();
    if (offer) offer->Ack(ack);
  });
  Outcome got = r.Deliver(base::Background(), "pi", "s1", "p1", kConfirm);
  plugin.join();
  return got;
}

TEST(DialogWait, OffersOnceAndAcknowledges) {
  base::FakeClock clock;
  auto r = Registry::New(clock);
  auto w = r->Register("pi", "s1", "p1");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(DeliverTo(*r, *w, true), kDelivered);
  // The first delivery took the wait.
  EXPECT_EQ(r->Deliver(base::Background(), "pi", "s1", "p1", kConfirm), kNoWaiter);

  w = r->Register("pi", "s1", "p1");
  EXPECT_EQ(DeliverTo(*r, *w, false), kIndeterminate);
  // Released without receiving the offer: acknowledged false at once, with
  // the clock standing still.
  w = r->Register("pi", "s1", "p1");
  std::atomic<int> got{-1};
  std::thread deliver([&] { got = r->Deliver(base::Background(), "pi", "s1", "p1", kConfirm); });
  clock.BlockUntil(1);  // the offer is in the queue, the second is running
  w->Release();
  deliver.join();
  EXPECT_EQ(got, kIndeterminate);

  // Offered but never acknowledged: indeterminate once the second passes.
  w = r->Register("pi", "s1", "p1");
  std::thread mover([&] {
    clock.BlockUntil(1);
    clock.Advance(base::Second);
  });
  EXPECT_EQ(r->Deliver(base::Background(), "pi", "s1", "p1", kConfirm), kIndeterminate);
  mover.join();
  EXPECT_TRUE(w->Offers().TryRecv().has_value());

  // Unknown keys, invalid answers and prompt ids take nothing.
  w = r->Register("pi", "s1", "p1");
  EXPECT_EQ(r->Deliver(base::Background(), "pi", "s2", "p1", kConfirm), kNoWaiter);
  EXPECT_EQ(r->Deliver(base::Background(), "pi", "s1", "p1", Answer{.Kind = "approve", .Value = "always"}), kNoWaiter);
  EXPECT_EQ(r->Deliver(base::Background(), "pi", "s1", "p/1", kConfirm), kNoWaiter);
  EXPECT_FALSE(w->Offers().TryRecv().has_value());
}

TEST(DialogWait, ReleaseAfterAReplacedReleaseWithAPendingOffer) {
  base::FakeClock clock;
  auto r = Registry::New(clock);
  auto first = r->Register("pi", "s1", "p1");
  auto second = r->Register("pi", "s1", "p1");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first->Cancelled().Fired());
  EXPECT_FALSE(second->Cancelled().Fired());
  first->Release();
  EXPECT_EQ(DeliverTo(*r, *second, true), kDelivered);
}

TEST(DialogWait, FullSettleAndClose) {
  base::FakeClock clock;
  auto r = Registry::New(clock);
  std::vector<Waiter> waits;
  for (size_t i = 0; i < kMaxWaits; ++i) {
    auto w = r->Register("omp", "s" + std::to_string(i % 2), "p" + std::to_string(i));
    ASSERT_TRUE(w.ok()) << i;
    waits.push_back(*w);
  }
  EXPECT_TRUE(base::Is(r->Register("omp", "s0", "new").error(), ErrFull));
  EXPECT_EQ(r->Register("omp", "s0", "new").error().Message(), "dialog wait registry full");
  EXPECT_TRUE(r->Register("omp", "s0", "p0").ok());  // replaces the old entry first
  EXPECT_TRUE(waits[0].Cancelled().Fired());

  r->Settle("omp", "s1");
  for (size_t i = 1; i < kMaxWaits; ++i) EXPECT_EQ(waits[i].Cancelled().Fired(), i % 2 == 1) << i;
  EXPECT_TRUE(r->Register("omp", "s0", "new").ok());

  r->Close();
  EXPECT_TRUE(waits[2].Done().Fired());
  EXPECT_FALSE(waits[2].Cancelled().Fired());
  EXPECT_EQ(r->Register("omp", "s0", "p9").error().Message(), "dialog wait registry closed");
  EXPECT_EQ(r->Deliver(base::Background(), "omp", "s0", "p2", kConfirm), kNoWaiter);
}

TEST(DialogWait, RegistrationChecks) {
  auto r = Registry::New();
  const struct {
    std::string kind, session, prompt;
    bool ok;
  } cases[] = {
      {"pi", "s1", "call:1", true},  {"pi", "s1", "a b", false},          {"pi", "s1", "a/b", false},
      {"pi", "s1", "", false},       {"pi", "s1", std::string(129, 'x'), false}, {"", "s1", "p", false},
      {"pi", "", "p", false},        {"pi", std::string(513, 's'), "p", false},  {"pi", "\xff", "p", false},
  };
  for (const auto& c : cases) {
    auto w = r->Register(c.kind, c.session, c.prompt);
    EXPECT_EQ(w.ok(), c.ok) << c.kind << "|" << c.session << "|" << c.prompt;
    if (!c.ok) {
      EXPECT_EQ(w.error().Message(), "invalid dialog wait request");
    }
  }
}

TEST(DialogWait, AnswerValidity) {
  auto ask = [](size_t n, bool repeat = false) {
    Answer a{.Kind = "ask"};
    for (size_t i = 0; i < n; ++i) a.Questions.push_back({.ID = repeat ? "q" : "q" + std::to_string(i), .Custom = "x"});
    return a;
  };
  const struct {
    const char* name;
    Answer answer;
    bool valid;
  } cases[] = {
      {"plan refine with blank feedback", {.Kind = "plan", .Value = "refine", .Feedback = " \t "}, false},
      {"plan refine", {.Kind = "plan", .Value = "refine", .Feedback = "smaller"}, true},
      {"plan execute with feedback", {.Kind = "plan", .Value = "execute", .Feedback = "x"}, false},
      {"confirm true, empty value", {.Kind = "confirm", .Confirmed = true}, true},
      {"confirm with a value", {.Kind = "confirm", .Value = "y"}, false},
      {"approve always", {.Kind = "approve", .Value = "always"}, false},
      {"approve once", {.Kind = "approve", .Value = "once"}, true},
      {"input with a line feed", {.Kind = "input", .Value = "a\nb"}, false},
      {"editor with a line feed", {.Kind = "editor", .Value = "a\nb"}, true},
      {"select with a NUL", {.Kind = "select", .Value = std::string("a\0b", 3)}, false},
      {"select too long", {.Kind = "select", .Value = std::string(4097, 'x')}, false},
      {"unknown kind", {.Kind = "choose", .Value = "x"}, false},
      {"ask with 16", ask(16), true},
      {"ask with 17", ask(17), false},
      {"ask with a repeated id", ask(2, true), false},
      {"ask with nothing chosen", {.Kind = "ask", .Questions = {{.ID = "q"}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer.Valid(), c.valid) << c.name;
}

}  // namespace
}  // namespace dravik2::dialogwait
