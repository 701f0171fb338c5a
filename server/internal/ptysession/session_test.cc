// The attached session over real PTYs: a tmux client on a private server,
// and a loopback PTY (cat in raw mode) that echoes what is written to it.
#include "server/internal/ptysession/session.h"

#include <thread>

#include "base/format/format.h"
#include "base/sync/select.h"
#include "gtest/gtest.h"
#include "server/internal/ptyproc/spawn.h"
#include "server/internal/ptysession/redraw.h"
#include "testing/tmuxserver.h"

namespace corvanta::ptysession {
namespace {

std::string Join(const std::vector<ptyproc::Chunk>& chunks) {
  std::string out;
  for (const ptyproc::Chunk& c : chunks) out += c.Data;
  return out;
}

// Everything the history holds once it contains `needle` (empty when it
// never did within the guard time).
std::string WaitForOutput(ptyproc::OutputHistory& h, std::string_view needle) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20 * base::Second);
  for (;;) {
    auto [latest, chunks] = h.Snapshot();
    std::string all = Join(chunks);
    if (all.find(needle) != std::string::npos) {
      cancel();
      return all;
    }
    if (h.WaitAfter(ctx, latest)) {
      cancel();
      return "";
    }
  }
}

// A session whose read loop runs on a thread of the fixture.
struct Running {
  std::shared_ptr<Session> s;
  std::thread reader;
  pid_t pid = 0;

  ~Running() {
    if (s) s->Finish();
    if (reader.joinable()) reader.join();
  }
  ptyproc::OutputHistory& history() { return *s->History(); }
};

void StartSession(Running& r, const std::vector<std::string>& argv, const base::Clock& clock,
                  uint16_t cols = 80, uint16_t rows = 24) {
  ptyproc::SpawnOptions o;
  o.argv = argv;
  o.env = base::process::Env({"TERM=xterm-256color", "LANG=C.UTF-8", "PATH=/usr/bin:/bin"});
  o.cols = cols;
  o.rows = rows;
  base::Result<ptyproc::Spawned> sp = ptyproc::Spawn(o);
  ASSERT_TRUE(sp.ok()) << sp.error().Message();
  auto core = ptyproc::Session::New("$0", sp->master, cols, rows, 24 * base::Hour);
  r.s = Session::NewSession("", core, clock);
  r.pid = sp->process.pid();
  r.s->SetAttach(NewAttachHandle(std::move(sp->process)));
  r.reader = std::thread([s = r.s] { s->ReadLoop(); });
}

// cat in raw mode: what is written to the PTY comes back as its output.
void StartLoopback(Running& r, const base::Clock& clock) {
  StartSession(r, {"/bin/sh", "-c", "stty raw -echo && printf ready && exec cat"}, clock);
  ASSERT_FALSE(WaitForOutput(r.history(), "ready").empty());
}

class AttachedTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Start("fixture");
    std::vector<std::string> argv = {testing::TmuxServer::Binary()};
    for (const std::string& a : server.Args({"-T", "sync", "attach-session", "-t", "fixture"})) argv.push_back(a);
    StartSession(r, argv, clock);
  }
  std::string Tmux(const std::vector<std::string>& args) { return server.Run(args).output; }

  testing::TmuxServer server;
  base::FakeClock clock;
  Running r;
};

TEST_F(AttachedTmux, PaneOutputResizeAndClose) {
  ASSERT_TRUE(r.s);
  Tmux({"respawn-pane", "-k", "-t", "fixture", "sh -c 'echo marker-$((6*7)); exec cat'"});
  EXPECT_FALSE(WaitForOutput(r.history(), "marker-42").empty()) << [&] {
    auto [l, c] = r.history().Snapshot();
    return base::Sprintf("%q", Join(c));
  }();

  // A phone attaches with another size: the client is resized and its redraw
  // is framed by synchronized-update markers.
  sessionattach::BackendAttach a = r.s->AttachClientWithSizeLock(100, 30, false);
  ASSERT_TRUE(a.Attached);
  ASSERT_FALSE(r.s->AttachClientResize(a.Effective.Cols, a.Effective.Rows, a.Changed));
  std::string out = WaitForOutput(r.history(), "\x1b[?2026h");
  ASSERT_FALSE(out.empty());
  clock.BlockUntil(2);  // the max and the no-output (or idle) timers
  clock.Advance(10 * base::Second);
  out = WaitForOutput(r.history(), "\x1b[?2026l");
  ASSERT_FALSE(out.empty());
  EXPECT_LT(out.find("\x1b[?2026h"), out.find("\x1b[?2026l"));
  EXPECT_EQ(r.s->CurrentSize(), (Size{100, 30}));
  EXPECT_NE(Tmux({"list-clients", "-F", "#{client_width}x#{client_height}"}).find("100x30"), std::string::npos);
  auto [version, size] = r.s->StateStore().LoadSize();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->Type, "ctl_resize");
  EXPECT_EQ(size->Cols, 100);

  // Closing detaches the client and reaps it.
  std::shared_ptr<AttachHandle> handle = r.s->Attach();
  r.s->Finish();
  EXPECT_TRUE(handle->Waiter->DoneChan().Fired());
  EXPECT_TRUE(testing::ProcessGone(r.pid));
  EXPECT_TRUE(r.s->Exited());
  EXPECT_TRUE(base::Is(r.s->WriteInputContext(base::Background(), "x"), ptyproc::ErrSessionExited));
}

TEST_F(AttachedTmux, ClientExitFinishesTheSession) {
  ASSERT_TRUE(r.s);
  ASSERT_FALSE(WaitForOutput(r.history(), "fixture").empty());
  Tmux({"kill-session", "-t", "fixture"});
  r.s->ExitReceiver().Wait();
  r.reader.join();
  EXPECT_TRUE(r.s->Attach()->Waiter->DoneChan().Fired());
  EXPECT_TRUE(testing::ProcessGone(r.pid));
}

TEST(Loopback, AttachHandleSignalsReachTheProcess) {
  base::FakeClock clock;
  Running r;
  StartLoopback(r, clock);
  std::shared_ptr<AttachHandle> h = r.s->Attach();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->SignalContinue().ok());
  EXPECT_TRUE(h->SignalWindowChange().ok());
  ASSERT_TRUE(h->Kill().ok());
  r.s->ExitReceiver().Wait();
  r.reader.join();
  h->Waiter->DoneChan().Wait();
  EXPECT_TRUE(testing::ProcessGone(r.pid));
}

TEST(Loopback, ResizeWindowClosesWithoutOutputAndFailsAfterExit) {
  base::FakeClock clock;
  Running r;
  StartLoopback(r, clock);
  ASSERT_FALSE(r.s->RequestResizeApplied(100, 30));
  EXPECT_EQ(r.s->CurrentSize(), (Size{100, 30}));
  clock.BlockUntil(2);
  clock.Advance(3 * base::Second);  // no output followed the resize
  const std::string out = WaitForOutput(r.history(), "\x1b[?2026l");
  EXPECT_NE(out.find("ready\x1b[?2026h\x1b[?2026l"), std::string::npos);

  // A window open when the session exits gets no end marker.
  ASSERT_FALSE(r.s->RequestResizeApplied(90, 20));
  r.s->Finish();
  EXPECT_TRUE(base::Is(r.s->RequestResizeApplied(80, 24), ptyproc::ErrSessionExited));
  auto [latest, chunks] = r.history().Snapshot();
  EXPECT_EQ(Join(chunks).substr(Join(chunks).size() - 8), "\x1b[?2026h");
}

TEST(Loopback, ColourQueriesAreAnsweredOnceThePaletteArrives) {
  base::FakeClock clock;
  Running r;
  StartLoopback(r, clock);
  ASSERT_FALSE(r.s->WriteInputContext(base::Background(), "\x1b]11;?\x07" "asked"));
  ASSERT_FALSE(WaitForOutput(r.history(), "asked").empty());
  base::Result<std::shared_ptr<const hostcolors::Palette>> palette =
      hostcolors::ParsePalette("#ffffff", "#000a0b", std::vector<std::string>(16, "#000000"));
  ASSERT_TRUE(palette.ok());
  r.s->SetHostPalette(*palette);
  EXPECT_FALSE(WaitForOutput(r.history(), "\x1b]11;rgb:0000/0a0a/0b0b\x07").empty());
}

TEST(Loopback, CaptureRepaintFindsTheFrameOrGivesUpAfterThreeAttempts) {
  base::FakeClock clock;
  Running r;
  StartLoopback(r, clock);
  auto handle = std::make_shared<AttachHandle>(*r.s->Attach());
  std::string redraw;
  int attempts = 0;
  handle->SignalWindowChange = [&]() -> base::Error {
    ++attempts;
    return r.s->WriteInputContext(base::Background(), redraw);
  };
  handle->TmuxClient = nullptr;
  r.s->SetAttach(handle);

  redraw = "\x1b[?2026h\x1b[m\x1b[?25l\x1b[H\x1b[1;24rhello\x1b[?2026l";
  base::Result<repaintcapture::Snapshot> snap = r.s->CaptureRepaint(base::Background());
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(snap->Bytes(), "\x1b[m\x1b[?25l\x1b[H\x1b[1;24rhello\x1b[?2026l");
  EXPECT_EQ(snap->GetIdentity().Rows, 24);
  EXPECT_EQ(attempts, 1);

  // Output a tmux redraw never holds (an APC string) makes the frame
  // ambiguous every time.
  attempts = 0;
  redraw = "\x1b_x\x1b\\";
  snap = r.s->CaptureRepaint(base::Background());
  ASSERT_FALSE(snap.ok());
  EXPECT_TRUE(base::Is(snap.error(), repaintcapture::ErrFrameAmbiguous));
  EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace corvanta::ptysession
