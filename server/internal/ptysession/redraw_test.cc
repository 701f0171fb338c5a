// The tmux redraw matcher and the flood recovery, without tmux.
#include "server/internal/ptysession/redraw.h"

#include <atomic>
#include <mutex>

#include "gtest/gtest.h"

namespace corvanta::ptysession {
namespace {

// Feeds `bytes` token by token; the last step.
repaintcapture::MatchStep Feed(tmuxRedrawMatcher& m, repaintcapture::Tokenizer& tz, std::string_view bytes,
                               bool* any_start = nullptr) {
  repaintcapture::MatchStep last;
  tz.Feed(bytes, [&](const repaintcapture::Token& t) {
    if (last.Complete || last.Err) return;
    last = m.Next(t);
    if (any_start != nullptr && last.Start >= 0) *any_start = true;
  });
  return last;
}

TEST(RedrawMatcher, FramesEndAtTheSyncEndAfterContent) {
  struct tc {
    std::string name, bytes;
    bool complete;
    bool ambiguous;
  };
  const std::string prefix = "\x1b[m\x1b[?25l\x1b[H\x1b[1;40r";
  for (const tc& c : std::vector<tc>{
           {"sync begin, prefix, drawing, end", "\x1b[?2026h" + prefix + "x\x1b[?2026l", true, false},
           {"nested sync after the prefix", "\x1b[H" + prefix + "\x1b[?2026h\x1b[?2026hx\x1b[?2026l\x1b[?2026l", true,
            false},
           {"end without drawing", "\x1b[H" + prefix + "\x1b[?2026l", false, false},
           {"other row count", "\x1b[H\x1b[m\x1b[H\x1b[1;41rx\x1b[?2026l", false, false},
           {"text right before the prefix", "text" + prefix, false, true},
           {"DCS passthrough", "\x1bPtmux;x\x1b\\", false, true},
       }) {
    tmuxRedrawMatcher m(40);
    m.Begin(nullptr);
    repaintcapture::Tokenizer tz;
    repaintcapture::MatchStep step = Feed(m, tz, c.bytes);
    EXPECT_EQ(step.Complete, c.complete) << c.name;
    EXPECT_EQ(base::Is(step.Err, repaintcapture::ErrFrameAmbiguous), c.ambiguous) << c.name;
  }
}

class FakePort : public TmuxClientPort {
 public:
  base::Result<TmuxClient> LookupClient(const base::Context&, int pid) override {
    std::lock_guard lock(mu);
    lookups.push_back(pid);
    return TmuxClient{"client-1", lookups.size() >= 2 ? 4096 : 0};
  }
  base::Error SuspendClient(const base::Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    suspended.push_back(name);
    return {};
  }
  std::mutex mu;
  std::vector<int> lookups;
  std::vector<std::string> suspended;
};

TEST(FloodRecovery, GrowingDiscardsSuspendAndResumeOnceAndRestartTheMatcher) {
  base::FakeClock clock;
  auto port = std::make_shared<FakePort>();
  std::atomic<int> resumes{0};
  tmuxFloodRecovery recovery{"$1", 42, port, [&]() -> base::Error {
                               ++resumes;
                               return {};
                             },
                             {}, 3, &clock};
  auto m = std::make_shared<tmuxRedrawMatcher>(24);
  m->Begin(nullptr);
  tmuxFloodWatch w = recovery.watch(base::Background(), m);
  for (base::Duration d : {100 * base::Millisecond, 150 * base::Millisecond, 20 * base::Millisecond}) {
    clock.BlockUntil(1);
    clock.Advance(d);
  }
  clock.BlockUntil(1);  // the next round has begun: the first is complete
  w.end();
  EXPECT_EQ(port->suspended, std::vector<std::string>{"client-1"});
  EXPECT_EQ(resumes.load(), 1);
  EXPECT_EQ(recovery.remaining, 2);
  EXPECT_EQ(port->lookups, (std::vector<int>{42, 42}));

  // Until the resumed client clears its screen, nothing counts, not even a
  // complete-looking frame.
  repaintcapture::Tokenizer tz;
  bool started = false;
  repaintcapture::MatchStep step =
      Feed(*m, tz, "\x1b[?2026h\x1b[m\x1b[H\x1b[1;24rstale\x1b[?2026l", &started);
  EXPECT_FALSE(step.Complete);
  EXPECT_FALSE(started);
  EXPECT_FALSE(m->Anchored());
  step = Feed(*m, tz, "\x1b[H\x1b[2J\x1b[m\x1b[H\x1b[1;24rfresh\x1b[?2026l");
  EXPECT_TRUE(step.Complete);
  EXPECT_TRUE(m->Anchored());
}

}  // namespace
}  // namespace corvanta::ptysession
