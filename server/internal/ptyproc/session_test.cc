#include "server/internal/ptyproc/session.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/chan.h"
#include "server/internal/ptyproc/spawn.h"

namespace corvanta::ptyproc {

class SessionTestPeer {
 public:
  // Blocks until `n` input requests are admitted and unfinished.
  static void WaitAdmitted(Session& s, int n) {
    for (;;) {
      base::Signal admitted = nullptr;
      {
        std::lock_guard lock(s.input_.mu);
        if (s.input_.count >= n) return;
        admitted = s.input_.workNotify;
      }
      admitted.Wait();
    }
  }
  static int Admitted(Session& s) {
    std::lock_guard lock(s.input_.mu);
    return s.input_.count;
  }
};

namespace {

// A child in a real PTY, its session and a read loop feeding the history.
struct Pty {
  explicit Pty(base::process::Process p) : proc(std::move(p)) {}
  base::process::Process proc;
  std::shared_ptr<Session> session;
  std::thread reader;

  ~Pty() {
    session->FinishOnce(nullptr, nullptr, nullptr, nullptr);
    if (reader.joinable()) reader.join();
  }
};

std::unique_ptr<Pty> StartPty(std::vector<std::string> argv, const base::Clock& clock = base::RealClock()) {
  SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.env = base::process::Env({"PATH=/usr/bin:/bin", "LC_ALL=C"});
  opts.cols = 80;
  opts.rows = 24;
  base::Result<Spawned> spawned = Spawn(opts);
  EXPECT_TRUE(spawned.ok()) << spawned.error().Message();
  if (!spawned.ok()) return nullptr;
  auto pty = std::make_unique<Pty>(std::move(spawned->process));
  pty->session = Session::New("s1", spawned->master, 80, 24, 24 * base::Hour, clock);
  std::shared_ptr<Session> s = pty->session;
  s->BeginReadLoop();
  pty->reader = std::thread([s] {
    char buf[65536];
    for (;;) {
      base::Result<size_t> n = s->Proc.Master->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      s->Proc.History->Push(std::string_view(buf, *n));
    }
    s->Proc.History->Close();
    s->FinishReadLoop();
  });
  return pty;
}

// Input bytes reach the child unchanged: no echo, no line editing.
void MakeRaw(Session& s) {
  base::Error err = s.Proc.Master->WithFd([](int fd) -> base::Error {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return base::Errno(errno);
    ::cfmakeraw(&t);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return base::Errno(errno);
    return {};
  });
  ASSERT_TRUE(err.ok()) << err.Message();
}

// Everything printed until `needle` appears or the output ends.
std::string WaitOutput(OutputHistory& h, const std::string& needle) {
  std::string text;
  uint64_t pos = 0;
  for (;;) {
    ReadResult r = h.ReadAfter(pos, 1 << 20);
    for (const Chunk& c : r.Chunks) text += c.Data;
    pos = r.Through;
    if (text.find(needle) != std::string::npos) return text;
    if (r.Closed && pos >= r.Latest) return text;
    h.WaitChan(pos).Wait();
  }
}

TEST(SessionTest, OutputEndsWhenChildExits) {
  auto pty = StartPty({"printf", "hello"});
  ASSERT_TRUE(pty);
  pty->session->WaitReadLoop();  // the read loop saw EIO as the end
  EXPECT_EQ(WaitOutput(*pty->session->Proc.History, "hello"), "hello");
  EXPECT_TRUE(pty->session->Proc.History->Stats().Closed);
  EXPECT_TRUE(pty->proc.Wait(base::Background()).ok());
}

TEST(SessionTest, InputAndResizeReachChild) {
  auto pty = StartPty({"sh", "-c", "read line; echo \"got $line\"; stty size"});
  ASSERT_TRUE(pty);
  Session& s = *pty->session;
  EXPECT_EQ(s.SizeEpoch(), 0u);
  ASSERT_TRUE(s.Resize(100, 30).ok());
  EXPECT_EQ(s.SizeEpoch(), 1u);
  EXPECT_EQ(s.CurrentSize(), (Size{100, 30}));

  ASSERT_TRUE(s.WriteInputContext(base::Background(), "first ").ok());
  ASSERT_TRUE(s.WriteInputContext(base::Background(), "second\n").ok());
  std::string out = WaitOutput(*s.Proc.History, "30 100");
  EXPECT_NE(out.find("got first second"), std::string::npos) << out;
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
}

TEST(SessionTest, InputByteLimit) {
  auto pty = StartPty({"sleep", "1000"});  // never reads: the PTY fills up
  ASSERT_TRUE(pty);
  Session& s = *pty->session;
  MakeRaw(s);

  base::Error err = s.WriteInputContext(base::Background(), std::string(kMaxQueuedInputBytes + 1, 'x'));
  EXPECT_TRUE(base::Is(err, ErrInputTooLarge));
  EXPECT_EQ(err.Message(), "PTY input exceeds queue byte limit");

  // Exactly the limit is admitted; a byte more waits for room.
  auto [big_ctx, cancel_big] = base::WithCancel(base::Background());
  base::Error big_err;
  std::thread big([&, ctx = big_ctx] { big_err = s.WriteInputContext(ctx, std::string(kMaxQueuedInputBytes, 'x')); });
  SessionTestPeer::WaitAdmitted(s, 1);

  auto [small_ctx, cancel_small] = base::WithCancel(base::Background());
  base::Error small_err;
  std::thread small([&, ctx = small_ctx] { small_err = s.WriteInputContext(ctx, "y"); });
  cancel_small();
  small.join();
  EXPECT_TRUE(base::Is(small_err, base::ErrCanceled));
  EXPECT_EQ(SessionTestPeer::Admitted(s), 1);

  // Cancelling the blocked write interrupts it.
  cancel_big();
  big.join();
  EXPECT_TRUE(base::Is(big_err, base::ErrCanceled)) << big_err.Message();
  EXPECT_EQ(SessionTestPeer::Admitted(s), 0);
}

TEST(SessionTest, RequestLimitAndFinishOnce) {
  auto pty = StartPty({"sleep", "1000"});
  ASSERT_TRUE(pty);
  Session& s = *pty->session;
  MakeRaw(s);

  std::vector<base::Error> results(kMaxQueuedInputRequests);
  std::vector<std::thread> writers;
  for (int i = 0; i < kMaxQueuedInputRequests; ++i) {
    writers.emplace_back([&, i] { results[i] = s.WriteInputContext(base::Background(), std::string(65536, 'a')); });
  }
  SessionTestPeer::WaitAdmitted(s, kMaxQueuedInputRequests);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error late_err;
  std::thread late([&, ctx = ctx] { late_err = s.WriteInputContext(ctx, "z"); });
  cancel();
  late.join();
  EXPECT_TRUE(base::Is(late_err, base::ErrCanceled));
  EXPECT_EQ(SessionTestPeer::Admitted(s), kMaxQueuedInputRequests);

  int before = 0, after = 0;
  s.FinishOnce(nullptr, [&] { ++before; }, [&] { ++after; }, nullptr);
  s.FinishOnce(nullptr, [&] { ++before; }, [&] { ++after; }, nullptr);
  for (auto& w : writers) w.join();
  for (const base::Error& e : results) EXPECT_TRUE(base::Is(e, ErrSessionExited)) << e.Message();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(s.ExitCh.Fired());
  EXPECT_TRUE(base::Is(s.WriteInputContext(base::Background(), "x"), ErrSessionExited));
  EXPECT_TRUE(base::Is(s.Resize(90, 20), ErrSessionExited));
  EXPECT_FALSE(s.AttachClientWithSizeLock(80, 24, false).Attached);
}

TEST(SessionTest, ResizeAfterMasterClosedIsSessionExited) {
  auto pty = StartPty({"sleep", "1000"});
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->session->Proc.Master->Close().ok());
  EXPECT_TRUE(base::Is(pty->session->Resize(90, 20), ErrSessionExited));
  EXPECT_EQ(pty->session->SizeEpoch(), 0u);
}

// Blocks inside Resize until released.
class BlockingResizer : public Resizer {
 public:
  base::Error Resize(uint16_t, uint16_t) override {
    entered.Fire();
    release.Wait();
    return {};
  }
  base::Signal entered, release;
};

TEST(SessionTest, AttachDuringResizeReportsChange) {
  auto pty = StartPty({"sleep", "1000"});
  ASSERT_TRUE(pty);
  Session& s = *pty->session;
  auto resizer = std::make_shared<BlockingResizer>();
  s.Proc.Resizer = resizer;
  std::thread resize([&] { EXPECT_TRUE(s.Resize(80, 24).ok()); });
  resizer->entered.Wait();
  AttachResult a = s.AttachClientWithSizeLock(80, 24, false);
  EXPECT_TRUE(a.Attached);
  EXPECT_EQ(a.Effective, (Size{80, 24}));
  EXPECT_TRUE(a.Changed);
  resizer->release.Fire();
  resize.join();
}

struct Fired {
  uint64_t generation;
  std::shared_ptr<Timer> timer;
};

TEST(SessionTest, IdleTimerShutsDownUnlessClientReturns) {
  base::FakeClock clock;
  auto pty = StartPty({"sleep", "1000"}, clock);
  ASSERT_TRUE(pty);
  Session& s = *pty->session;

  // No client: nothing to detach.
  DetachResult none = s.DetachClient(0, nullptr);
  EXPECT_EQ(none.Effective, (Size{80, 24}));
  EXPECT_FALSE(none.FinishNow);
  EXPECT_EQ(clock.Pending(), 0u);

  // A negative timeout finishes at once; zero means a day.
  s.SetIdleTimeout(-base::Second);
  AttachResult a = s.AttachClientWithSizeLock(100, 30, false);
  EXPECT_TRUE(s.DetachClient(a.ClientID, nullptr).FinishNow);
  s.SetIdleTimeout(base::Duration(0));
  a = s.AttachClientWithSizeLock(100, 30, false);
  EXPECT_FALSE(s.DetachClient(a.ClientID, nullptr).FinishNow);
  EXPECT_EQ(clock.Pending(), 1u);
  s.CancelIdleTimer();
  EXPECT_EQ(clock.Pending(), 0u);

  // A client attaching while the fired callback is on its way wins.
  s.SetIdleTimeout(5 * base::Second);
  base::Chan<Fired> fired(1);
  base::Signal proceed;
  base::Chan<bool> began(1);
  auto idle = [&](uint64_t gen, std::shared_ptr<Timer> t) {
    fired.Send(Fired{gen, t});
    proceed.Wait();
    began.Send(s.BeginIdleShutdownWithTimer(gen, t));
  };
  a = s.AttachClientWithSizeLock(100, 30, false);
  s.DetachClient(a.ClientID, idle);
  clock.Advance(5 * base::Second);
  std::optional<Fired> f = fired.Recv();
  ASSERT_TRUE(f);
  std::thread attach([&] { a = s.AttachClientWithSizeLock(100, 30, false); });
  while (s.ClientCountValue() == 0) std::this_thread::yield();
  proceed.Fire();
  EXPECT_EQ(began.Recv(), std::optional<bool>(false));
  attach.join();
  EXPECT_TRUE(a.Attached);
  EXPECT_FALSE(s.Exited.load());

  // Left alone, the timer's callback ends the session with its generation.
  base::Signal go;
  go.Fire();
  proceed = go;
  s.DetachClient(a.ClientID, idle);
  clock.Advance(5 * base::Second);
  f = fired.Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(began.Recv(), std::optional<bool>(true));
  EXPECT_TRUE(s.Exited.load());
  s.FinishOnce(f->timer, nullptr, nullptr, nullptr);
  EXPECT_TRUE(s.ExitCh.Fired());
}

}  // namespace
}  // namespace corvanta::ptyproc
