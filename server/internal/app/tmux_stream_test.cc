// Stream attach against a private tmux server: a host that gives the
// attach steps a real hub, real attach clients and real target claims.
#include "server/internal/app/tmux_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/task.h"
#include "server/internal/applog/stream.h"
#include "server/internal/hostcolors/hostcolors.h"
#include "server/internal/ptyorch/attach_fixture_for_test.h"
#include "server/internal/termstream/termstream.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/wsapi/target.h"

namespace corvanta::app {
namespace {

// Records what reaches the attach client's PTY input, then writes it there.
class recordingInput final : public sessionhandle::Input {
 public:
  explicit recordingInput(ptyorch::AttachPTY pty) : pty_(std::move(pty)) {}
  base::Error WriteInputContext(const base::Context& ctx, std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(data);
    }
    return pty_->WriteInputContext(ctx, data);
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  ptyorch::AttachPTY pty_;
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// The lease side of a stream attach over the fixture's hub. Tests read the
// attach client's history themselves, so no follower runs.
class hubHost final : public tmuxStreamHost {
 public:
  explicit hubHost(ptyorch::AttachHubFixture& f) : f_(f), svc_(&f.hub) {}
  ~hubHost() override {
    stopFollower();
    if (pty_) (void)closeAttachment(base::Background(), "lease_close");
    tasks_.Wait();
  }

  const std::string& terminalID() const override { return id_; }
  const base::Clock& clock() const override { return base::RealClock(); }
  bool closed() const override { return closed_; }
  tmuxStreamAttach& streamRecord() override { return stream_; }
  base::Result<std::string> resolve(const base::Context&, const wsapi::TerminalTargetV3& t) override {
    if (t.Backend != "tmux") return wsapi::NewTerminalTargetError(wsapi::kCodeInvalidTarget);
    return f_.generation;
  }
  base::Error validate(const base::Context& ctx, const wsapi::TerminalTargetV3& t) override {
    return svc_.ValidateTerminalTarget(ctx, t.SessionID, t.WindowID, t.PaneID);
  }
  base::Error terminalError(const base::Error& err) const override {
    if (base::Is(err, tmuxcli::ErrTmuxSessionNotFound) || base::Is(err, tmuxcli::ErrTmuxPaneNotFound)) {
      return wsapi::NewTerminalTargetError(wsapi::kCodeTargetNotFound);
    }
    return wsapi::NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
  }
  void stopFollower() override {
    if (cancel_) cancel_();
    cancel_ = nullptr;
  }
  void captureLayout(const base::Context&, const std::string&, wsapi::TerminalLayoutIntent) override {
    steps.push_back("capture");
  }
  void settleLayout(const base::Context&, wsapi::TerminalLayoutIntent) override { steps.push_back("settle"); }
  bool attached() const override { return pty_ != nullptr; }
  base::Error closeAttachment(const base::Context&, std::string_view reason) override {
    steps.push_back("close " + std::string(reason));
    stream_.noteClosed(id_, pty_, std::string(reason), true);
    if (claim_) claim_->Release();
    pty_->SetHostPalette(nullptr);
    f_.hub.ReleaseTerminalPty(pty_, true);
    pty_ = nullptr;
    input_ = nullptr;
    claim_ = nullptr;
    stream_ = {};
    return {};
  }
  base::Error openAttachment(const base::Context& ctx, const std::string& sid, const std::string& device,
                             uint16_t cols, uint16_t rows, bool) override {
    steps.push_back("open " + device);
    auto pty = f_.hub.AcquireTerminalPty(ctx, sid, device, sessionclient::Size{cols, rows});
    if (!pty.ok()) return pty.error();
    pty_ = *pty;
    input_ = std::make_shared<recordingInput>(pty_);
    return {};
  }
  ptyorch::AttachPTY attachedPty() const override { return pty_; }
  std::shared_ptr<sessionhandle::Input> attachedInput() const override { return input_; }
  std::shared_ptr<sessionhandle::State> attachedState() const override { return nullptr; }
  std::shared_ptr<sessionhandle::Events> attachedEvents() const override { return nullptr; }
  base::Error writeClientReplies(const base::Context& ctx, const std::string& replies) override {
    const std::string kept = pty_->HostPalette() ? termstream::DropColorReplies(replies) : replies;
    return kept.empty() ? base::Error() : input_->WriteInputContext(ctx, kept);
  }
  std::pair<std::string, std::string> terminalStyle(const base::Context&, const std::string& bg) override {
    return {"", bg};
  }
  base::Result<ptyorch::TerminalTargetRepaint> prepareTarget(const base::Context& ctx,
                                                             const wsapi::TerminalTargetV3& t, uint16_t, uint16_t,
                                                             bool, const std::string& fg,
                                                             const std::string& bg) override {
    if (failPrepare) return failPrepare;
    return svc_.PrepareTerminalTargetStream(ctx, pty_, t.WindowID, t.PaneID, nullptr, fg, bg);
  }
  void select(const wsapi::TerminalTargetV3&, uint16_t, uint16_t, const std::string&,
              const ptysession::ClaimPtr& claim) override {
    claim_ = claim;
  }
  Following startFollower(const ptyorch::AttachPTY&, uint64_t after, const ptysession::ClaimPtr&) override {
    steps.push_back("follow after " + std::to_string(after));
    auto [scope, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    return {scope, base::Chan<wsapi::TerminalOutput>(0)};
  }
  void startTask(std::string_view name, std::function<void()> fn) override {
    ASSERT_FALSE(base::Go(tasks_, name, std::move(fn)));
  }

  std::shared_ptr<recordingInput> input() const { return input_; }
  std::vector<std::string> steps;
  base::Error failPrepare;
  bool closed_ = false;

 private:
  ptyorch::AttachHubFixture& f_;
  ptyorch::SessionService svc_;
  std::string id_ = "t1";
  tmuxStreamAttach stream_;
  ptyorch::AttachPTY pty_;
  std::shared_ptr<recordingInput> input_;
  ptysession::ClaimPtr claim_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
};

// The terminal code an error carries; "" for success.
std::string codeOf(const base::Error& err) {
  const auto* t = base::As<wsapi::TerminalTargetError>(err);
  return err ? (t ? t->Code : "uncoded: " + err.Message()) : "";
}

// A bound on waits for events, never a timer under test.
base::Context within(base::Duration d) { return base::WithTimeout(base::Background(), d).first; }

class TmuxStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.Tmux({"split-window", "-d", "-t", "main", "cat -v"});
    sid = f.Prepare("main");
    window = f.Tmux({"display-message", "-p", "-t", "main", "#{window_id}"});
    const std::string panes = f.Tmux({"list-panes", "-t", "main", "-F", "#{pane_id}"});
    first = {"srv", "tmux", "inst", sid, window, "", "", panes.substr(0, panes.find('\n'))};
    second = first;
    second.PaneID = panes.substr(panes.find('\n') + 1);
    ctx = tmuxcli::WithExpectedServerGeneration(base::Background(), f.generation);
  }

  // Waits (bounded) for the PTY line that starts with `prefix`; its text,
  // or "" when none came.
  std::string line(const std::string& prefix) {
    for (const auto& l : seen) {
      if (l.starts_with(prefix)) return l;
    }
    const base::Context bound = within(20 * base::Second);
    while (auto e = log.entries.RecvUntil(bound)) {
      if (e->Category != "PTY") continue;
      seen.push_back(e->Msg);
      if (e->Msg.starts_with(prefix)) return e->Msg;
    }
    return "";
  }

  // The pane's text once it shows `want` (tmux draws asynchronously).
  std::string paneText(const std::string& pane, const std::string& want) {
    std::string text;
    for (int i = 0; i < 500 && text.find(want) == std::string::npos; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      text = f.Tmux({"capture-pane", "-p", "-t", pane});
    }
    return text;
  }

  applog::Subscription log = applog::Subscribe(0);
  std::vector<std::string> seen;
  ptyorch::AttachHubFixture f{base::Minute};
  std::string sid, window;
  wsapi::TerminalTargetV3 first, second;
  base::Context ctx;
};

TEST_F(TmuxStreamTest, EveryStreamSelectSpawnsAFreshClient) {
  hubHost host(f);
  auto one = selectTmuxTargetStream(host, ctx, first, 80, 24, false, "");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_TRUE(one->Stream);
  EXPECT_FALSE(one->RepaintRecovery);
  EXPECT_TRUE(one->Screen.empty());
  EXPECT_EQ(one->Target, first);
  EXPECT_TRUE(one->Output);
  const auto pty1 = host.attachedPty();
  const int pid1 = host.streamRecord().pid;
  ASSERT_GT(pid1, 0);
  // The stream starts with the new client's first output: tmux drawing.
  EXPECT_FALSE(pty1->History()->WaitAfter(within(20 * base::Second), 0));

  // A second pane of the same session still gets a client of its own.
  auto two = selectTmuxTargetStream(host, ctx, second, 80, 24, false, "");
  ASSERT_TRUE(two.ok()) << two.error().Message();
  const int pid2 = host.streamRecord().pid;
  EXPECT_GT(pid2, 0);
  EXPECT_NE(pid2, pid1);
  EXPECT_NE(host.attachedPty(), pty1);
  EXPECT_EQ(host.steps, (std::vector<std::string>{"capture", "open ", "settle", "follow after 0", "capture",
                                                  "close reattach", "open ", "settle", "follow after 0"}));
  ASSERT_TRUE(pty1->Attach()->Waiter->DoneChan().WaitFor(20 * base::Second)) << "first client still running";
  const std::string clients = f.Tmux({"list-clients", "-F", "#{client_pid}"});
  EXPECT_EQ(clients.find(std::to_string(pid1)), std::string::npos) << clients;
  EXPECT_NE(clients.find(std::to_string(pid2)), std::string::npos) << clients;
  // The new client shows the selected pane.
  const std::string shown = f.Tmux({"list-clients", "-F", "#{client_pid} #{pane_id}"});
  EXPECT_NE(shown.find(std::to_string(pid2) + " " + second.PaneID), std::string::npos) << shown;

  const std::string p1 = " pid=" + std::to_string(pid1), p2 = " pid=" + std::to_string(pid2);
  EXPECT_NE(line("tmux stream attach spawned terminal=t1 session=" + sid + p1 + " elapsed="), "");
  EXPECT_NE(line("tmux stream attach established terminal=t1 session=" + sid + " window=" + window +
                 " pane=" + first.PaneID + p1 + " elapsed="),
            "");
  EXPECT_NE(line("tmux stream first byte terminal=t1 session=" + sid + p1 + " after="), "");
  EXPECT_NE(line("tmux stream attach closed terminal=t1 session=" + sid + p1 +
                 " reason=reattach detached=true exited=false lifetime="),
            "");
  EXPECT_NE(line("tmux stream attach spawned terminal=t1 session=" + sid + p2 + " elapsed="), "");
  EXPECT_NE(line("tmux stream first byte terminal=t1 session=" + sid + p2 + " after="), "");
}

TEST_F(TmuxStreamTest, FailuresDetachOrLeaveNothingAttached) {
  hubHost host(f);
  // A pane that is gone fails before anything is attached.
  wsapi::TerminalTargetV3 gone = first;
  gone.PaneID = "%999";
  auto refused = selectTmuxTargetStream(host, ctx, gone, 80, 24, false, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(codeOf(refused.error()), "target_not_found");
  EXPECT_FALSE(host.attached());

  // A target step that fails closes the new client again.
  host.failPrepare = tmuxcli::ErrTmuxPaneNotFound;
  auto failed = selectTmuxTargetStream(host, ctx, first, 80, 24, false, "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(codeOf(failed.error()), "target_not_found");
  EXPECT_FALSE(host.attached());
  EXPECT_FALSE(host.streamRecord().active);
  EXPECT_EQ(host.steps, (std::vector<std::string>{"capture", "open ", "close select_failed"}));
  EXPECT_NE(line("tmux stream target failed terminal=t1 session=" + sid), "");
  const std::string closed = line("tmux stream attach closed terminal=t1 session=" + sid);
  EXPECT_NE(closed.find(" reason=select_failed detached=true "), std::string::npos) << closed;

  // A closed lease attaches nothing.
  host.failPrepare = {};
  host.closed_ = true;
  auto afterClose = selectTmuxTargetStream(host, ctx, first, 80, 24, false, "");
  ASSERT_FALSE(afterClose.ok());
  EXPECT_EQ(codeOf(afterClose.error()), "backend_unavailable");
  EXPECT_FALSE(host.attached());
}

TEST_F(TmuxStreamTest, QueryRepliesGoToTheAttachedClientOnly) {
  hubHost host(f);
  const std::string da = "\x1b[?62;22c", bg = "\x1b]11;rgb:0000/0000/0000\x1b\\";
  // Nothing attached yet.
  EXPECT_EQ(codeOf(writeTmuxQueryReply(host, ctx, da)), "backend_unavailable");

  auto screen = selectTmuxTargetStream(host, ctx, second, 80, 24, false, "");
  ASSERT_TRUE(screen.ok()) << screen.error().Message();
  struct {
    std::string bytes, code;
  } refusals[] = {
      {"ls", "invalid_target"},
      {da + "ls", "invalid_target"},
      {"ls" + da, "invalid_target"},
      {"", "invalid_target"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(codeOf(writeTmuxQueryReply(host, ctx, r.bytes)), r.code) << r.bytes;
  }
  EXPECT_TRUE(host.input()->writes().empty());

  // A reply reaches the client's terminal input, never the pane's: tmux
  // takes it as its terminal's answer, while keys typed after it arrive.
  // tmux waits for that answer only in its first seconds, so the pane is
  // looked at only when the write came well within them.
  EXPECT_FALSE(writeTmuxQueryReply(host, ctx, da));
  const bool fresh = host.streamRecord().age() < 3 * base::Second;
  ASSERT_FALSE(host.attachedPty()->WriteInputContext(ctx, "mark\r"));
  EXPECT_EQ(host.input()->writes(), (std::vector<std::string>{da}));
  const std::string text = paneText(second.PaneID, "mark");
  EXPECT_NE(text.find("mark"), std::string::npos) << text;
  if (fresh) {
    EXPECT_EQ(text.find("62;22"), std::string::npos) << text;
  }

  // Adjacent replies go together; with the phone's palette the server
  // answers colour queries itself.
  EXPECT_FALSE(writeTmuxQueryReply(host, ctx, da + bg));
  EXPECT_EQ(host.input()->writes().back(), da + bg);
  host.attachedPty()->SetHostPalette(std::make_shared<const hostcolors::Palette>());
  EXPECT_FALSE(writeTmuxQueryReply(host, ctx, bg));
  EXPECT_EQ(host.input()->writes().size(), 2u);
  EXPECT_FALSE(writeTmuxQueryReply(host, ctx, bg + da));
  EXPECT_EQ(host.input()->writes().back(), da);

  host.closed_ = true;
  EXPECT_EQ(codeOf(writeTmuxQueryReply(host, ctx, da)), "backend_unavailable");
}

}  // namespace
}  // namespace corvanta::app
