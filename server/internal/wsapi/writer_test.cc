// The credit books and the writer's queue, close and fence rules.
#include <gtest/gtest.h>

#include <thread>

#include "server/internal/wsapi/testfake.h"
#include "server/internal/wsapi/writer.h"

namespace corvanta::wsapi::detail {
namespace {

using namespace testfake;

// Whether a frame of `bytes` gets credit now, without waiting.
bool fits(flowController& f, int64_t bytes) { return f.WaitReserve(bytes, base::FiredSignal(), nullptr, nullptr).reserved; }

TEST(FlowController, Updates) {
  base::FakeClock clock;
  flowController f(clock, kStarvationTimeout);
  EXPECT_FALSE(f.ApplyUpdate(-1, 0, 10, 10));  // refused whole, credit stays off
  EXPECT_FALSE(f.Enabled());
  EXPECT_TRUE(fits(f, 1 << 30));  // no credit books before the first update

  EXPECT_TRUE(f.ApplyUpdate(100, 5, 1 << 30, 1000));
  auto b = f.Books();
  EXPECT_EQ(b.windowBytes, 8388608);
  EXPECT_EQ(b.windowFrames, 64);
  f.ApplyUpdate(50, 2, 1000, 3);  // consumed never shrinks; windows still apply
  b = f.Books();
  EXPECT_EQ(b.consumedBytes, 100);
  EXPECT_EQ(b.consumedFrames, 5);
  EXPECT_EQ(b.windowBytes, 1000);
  EXPECT_EQ(b.windowFrames, 3);
}

TEST(FlowController, WindowAdmission) {
  base::FakeClock clock;
  flowController f(clock, kStarvationTimeout);
  f.ApplyUpdate(0, 0, 262144, 16);
  // One frame larger than the window goes out only when nothing is in flight.
  ASSERT_TRUE(fits(f, 1 << 20));
  f.Commit(1 << 20);
  EXPECT_FALSE(fits(f, 1));
  f.ApplyUpdate(1 << 20, 1, 262144, 16);
  EXPECT_TRUE(fits(f, 262144));
  EXPECT_FALSE(fits(f, 1));  // the reservation fills the window
  f.ReleaseReserve(262144);

  // Frames: a window of 0 admits only an idle controller.
  f.ApplyUpdate(1 << 20, 1, 262144, 0);
  ASSERT_TRUE(fits(f, 10));
  EXPECT_FALSE(fits(f, 10));
  f.ReleaseReserve(10);
  f.ApplyUpdate(1 << 20, 1, 262144, 2);
  EXPECT_TRUE(fits(f, 10));
  EXPECT_TRUE(fits(f, 10));
  EXPECT_FALSE(fits(f, 10));
}

TEST(FlowController, WaitersWakeOrStarve) {
  base::FakeClock clock;
  flowController f(clock, kStarvationTimeout);
  f.ApplyUpdate(0, 0, 100, 1);
  ASSERT_TRUE(fits(f, 100));
  f.Commit(100);

  flowController::waitResult got;
  auto started = f.waitStarted().Observe();
  std::thread waiter([&] { got = f.WaitReserve(10, nullptr, nullptr, nullptr); });
  ASSERT_TRUE(started.changed.WaitFor(10 * base::Second));
  f.ApplyUpdate(100, 1, 100, 1);
  waiter.join();
  EXPECT_TRUE(got.reserved);
  f.Commit(10);

  // A wait that finds no credit for the whole timeout starves, even when the
  // windows changed meanwhile.
  started = f.waitStarted().Observe();
  waiter = std::thread([&] { got = f.WaitReserve(10, nullptr, nullptr, nullptr); });
  ASSERT_TRUE(started.changed.WaitFor(10 * base::Second));
  clock.Advance(30 * base::Second);
  f.ApplyUpdate(100, 1, 5, 1);
  clock.Advance(30 * base::Second);
  waiter.join();
  EXPECT_FALSE(got.reserved);
  EXPECT_TRUE(got.starved);
}

TEST(Writer, QueuedCloseFollowsQueuedFramesAndFencesDrop) {
  Harness h;
  auto c = h.Dial();
  ASSERT_TRUE(c.ok());
  auto mc = h.Accepted();
  ASSERT_TRUE(mc);
  auto& w = mc->writer();
  EXPECT_TRUE(c->Read().has_flow_config());  // the writer runs

  base::Signal fence;
  fence.Fire();
  std::atomic<bool> settled{true};
  outboundFrame stale;
  stale.payload = std::string(1, '\0');
  stale.terminalFence = fence;
  stale.settle = [&settled](bool written) { settled = written; };
  ASSERT_TRUE(w.sendFrame(nullptr, std::move(stale)));

  wire::ServerFrame notice;
  notice.mutable_notice()->set_kind(wire::SERVER_NOTICE_KIND_SHUTDOWN);
  // Waits for the frame slot: the connection's own flow configuration send
  // may still hold it after the client has read that frame.
  ASSERT_TRUE(w.sendServerFrameMode(notice, nullptr, creditForce));
  ASSERT_TRUE(w.sendQueuedClose(4000, "queued"));
  w.sendClose(4001, "direct");  // the close was taken already

  EXPECT_TRUE(c->Read().has_notice());  // the fenced frame never went out
  auto [code, text] = c->ReadClose();
  EXPECT_EQ(code, 4000);
  EXPECT_EQ(text, "queued");
  EXPECT_FALSE(settled);
}

}  // namespace
}  // namespace corvanta::wsapi::detail
