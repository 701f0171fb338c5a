#include "server/internal/repaintcapture/router.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/ptyproc/history.h"
#include "server/internal/ptyproc/spawn.h"

namespace corvanta::repaintcapture {
namespace {

// A frame is everything from a synchronized-output begin to its end.
class SyncMatcher : public Matcher {
 public:
  void Begin(const Token*) override {}
  MatchStep Next(const Token& t) override {
    if (t.IsSyncBegin()) start_ = t.Start;
    return MatchStep{start_, start_ >= 0 && t.IsSyncEnd(), {}};
  }

 private:
  int64_t start_ = -1;
};

// Records every append as a numbered chunk.
struct Sink {
  std::mutex mu;
  std::vector<std::string> chunks;
  bool closed = false;
  Appender Fn() {
    return [this](std::string_view d) -> uint64_t {
      std::lock_guard lock(mu);
      if (closed) return 0;
      chunks.emplace_back(d);
      return chunks.size();
    };
  }
};

TEST(RouterTest, FrameEndingInsideWriteSplitsIt) {
  Sink sink;
  Router router(sink.Fn());
  router.Write("old");
  base::Result<Snapshot> snap = base::New("pending");
  base::Signal armed;
  std::thread capture([&] {
    snap = router.Capture(base::Background(), std::make_shared<SyncMatcher>(), Identity{"%1", 2, 80, 24}, 0, [&] {
      armed.Fire();
      return base::Error();
    });
  });
  armed.Wait();
  router.Write("x\x1b[?2026hAB");
  router.Write("C\x1b[?20");  // the end sequence arrives split
  router.Write("26ltail");
  capture.join();
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(snap->Bytes(), "\x1b[?2026hABC\x1b[?2026l");
  EXPECT_EQ(snap->GetIdentity(), (Identity{"%1", 2, 80, 24}));
  EXPECT_EQ(snap->EndSeq(), 4u);
  EXPECT_EQ(sink.chunks, (std::vector<std::string>{"old", "x\x1b[?2026hAB", "C\x1b[?20", "26l", "tail"}));
}

TEST(RouterTest, FailedCapturesLeaveStreamAndRouterUsable) {
  Sink sink;
  Router router(sink.Fn());
  EXPECT_TRUE(base::Is(router.Capture(base::Background(), nullptr, {}, 0, nullptr).error(), ErrCaptureUnsupported));

  // A frame longer than the limit.
  base::Result<Snapshot> snap = base::New("pending");
  base::Signal armed;
  std::thread big([&] {
    snap = router.Capture(base::Background(), std::make_shared<SyncMatcher>(), {}, 4, [&] {
      armed.Fire();
      return base::Error();
    });
  });
  armed.Wait();
  router.Write("\x1b[?2026hABCDEF");
  big.join();
  EXPECT_TRUE(base::Is(snap.error(), ErrFrameExceedsLimit));

  // The caller's context ends before any frame.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Signal armed2;
  std::thread timed([&, ctx = ctx] {
    snap = router.Capture(ctx, std::make_shared<SyncMatcher>(), {}, 0, [&] {
      armed2.Fire();
      return base::Error();
    });
  });
  armed2.Wait();
  router.Write("mid");
  cancel();
  timed.join();
  EXPECT_TRUE(base::Is(snap.error(), base::ErrCanceled));

  // A failing request ends the capture with its error.
  base::Error busy = base::New("busy");
  snap = router.Capture(base::Background(), std::make_shared<SyncMatcher>(), {}, 0, [&] { return busy; });
  EXPECT_EQ(snap.error(), busy);

  EXPECT_EQ(sink.chunks, (std::vector<std::string>{"\x1b[?2026hABCDEF", "mid"}));
}

// Output of a real PTY passes through a router into an output history while a
// redraw is captured; Close during a capture fails it.
TEST(RouterTest, CapturesRedrawFromLivePty) {
  ptyproc::SpawnOptions opts;
  opts.argv = {"sh", "-c",
               "stty raw -echo; printf 'ready'; read x; "
               "printf 'pre\\033]0;t\\007\\033[?2026h\\033[2J\\033[HSCREEN\\033[?2026lpost'; read y"};
  opts.env = base::process::Env({"PATH=/usr/bin:/bin", "LC_ALL=C"});
  base::Result<ptyproc::Spawned> child = ptyproc::Spawn(opts);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  std::shared_ptr<ptyproc::File> master = child->master;

  ptyproc::OutputHistory history(1 << 20);
  Router router([&](std::string_view d) { return history.Push(d).first; });
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      base::Result<size_t> n = master->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      router.Write(std::string_view(buf, *n));
    }
    router.Close();
    history.Close();
  });

  auto all_output = [&](uint64_t after, const std::string& until) {
    std::string text;
    for (;;) {
      ptyproc::ReadResult r = history.ReadAfter(after, 1 << 20);
      for (const ptyproc::Chunk& c : r.Chunks) text += c.Data;
      after = r.Through;
      if (text.find(until) != std::string::npos || r.Closed) return text;
      history.WaitChan(after).Wait();
    }
  };
  ASSERT_EQ(all_output(0, "ready"), "ready");

  base::Result<Snapshot> snap =
      router.Capture(base::Background(), std::make_shared<SyncMatcher>(), Identity{"s", 1, 80, 24}, 0,
                     [&] { return master->Write("go\n"); });
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(snap->Bytes(), "\x1b[?2026h\x1b[2J\x1b[HSCREEN\x1b[?2026l");
  // Streaming the history after the snapshot continues right after the frame.
  EXPECT_EQ(all_output(snap->EndSeq(), "post"), "post");
  EXPECT_NE(all_output(0, "post").find("ready" "pre\x1b]0;t\a" + snap->Bytes() + "post"), std::string::npos);

  base::Signal armed;
  base::Result<Snapshot> closed = base::New("pending");
  std::thread capture([&] {
    closed = router.Capture(base::Background(), std::make_shared<SyncMatcher>(), {}, 0, [&] {
      armed.Fire();
      return base::Error();
    });
  });
  armed.Wait();
  ASSERT_TRUE(master->Write("end\n").ok());  // the child exits; the read loop closes the router
  capture.join();
  EXPECT_TRUE(base::Is(closed.error(), ErrOutputClosed));
  bool requested = false;
  closed = router.Capture(base::Background(), std::make_shared<SyncMatcher>(), {}, 0, [&] {
    requested = true;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(closed.error(), ErrOutputClosed));
  EXPECT_FALSE(requested);
  reader.join();
  EXPECT_TRUE(child->process.Wait(base::Background()).ok());
}

}  // namespace
}  // namespace corvanta::repaintcapture
