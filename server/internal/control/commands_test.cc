// Window, pane, key and target operations against a real tmux server.
#include "server/internal/control/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text/text.h"
#include "gtest/gtest.h"
#include "server/internal/applog/content.h"
#include "server/internal/tmuxcli/failure.h"
#include "testing/tmuxserver.h"

namespace corvanta::control {
namespace {

std::string Trim(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

class RealTmux : public ::testing::Test {
 protected:
  void SetUp() override { server.Start("fixture"); }

  std::shared_ptr<Session> Start() {
    tmuxcontrol::StartOptions o;
    o.SessionID = Trim(Tmux({"display-message", "-p", "-t", "fixture", "#{session_id}"}));
    o.TmuxPath = testing::TmuxServer::Binary();
    o.SocketPath = server.socket();
    o.ReadPollInterval = 5 * base::Millisecond;
    o.LogCommand = [this](std::string_view, std::string_view command, std::string_view reply) {
      std::lock_guard lock(logMu);
      logged.emplace_back(std::string(command) + "|" + std::string(reply));
    };
    base::Result<std::shared_ptr<Session>> s = tmuxcontrol::StartSession(o);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (!s.ok()) return nullptr;
    EXPECT_TRUE((*s)->ListWindows(ctx).ok());
    EXPECT_TRUE((*s)->ListPanes(ctx).ok());
    return *s;
  }

  std::string Tmux(const std::vector<std::string>& args) {
    testing::TmuxServer::Result r = server.Run(args);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  // "index:name" of every window, and the pane count of the current one.
  std::string Windows() { return Trim(Tmux({"list-windows", "-t", "fixture", "-F", "#{window_index}:#{window_name}"})); }

  // Waits (bounded) until tmux's answer to `args` contains `want`.
  bool Eventually(const std::vector<std::string>& args, const std::string& want) {
    for (int i = 0; i < 500; ++i) {
      if (server.Run(args).output.find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing::TmuxServer server;
  base::Context ctx = base::Background();
  std::mutex logMu;
  std::vector<std::string> logged;
};

TEST_F(RealTmux, WindowAndPaneCommandsChangeTmux) {
  std::shared_ptr<Session> s = Start();
  ASSERT_TRUE(s);
  ASSERT_FALSE(RenameWindow(ctx, *s, 0, "main"));
  ASSERT_FALSE(CreateWindow(ctx, *s, server.dir().path()));
  ASSERT_TRUE(s->ListWindows(ctx).ok());
  ASSERT_TRUE(s->ListPanes(ctx).ok());
  const std::string second = Trim(Tmux({"display-message", "-p", "-t", "fixture:1", "#{window_id}"}));

  // Names a phone sends are stored as typed: no format expansion, no command run.
  const std::string marker = server.dir().path() + "/ran";
  const std::string name = "#{pid} #(touch " + marker + ")";
  base::Result<bool> applied = RenameWindowIfID(ctx, *s, 1, second, name);
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(Windows(), "0:main\n1:" + name);
  EXPECT_EQ(::access(marker.c_str(), F_OK), -1);
  applied = RenameWindowIfID(ctx, *s, 1, "@9999", "stale");
  ASSERT_TRUE(applied.ok());
  EXPECT_FALSE(*applied);
  applied = RenameWindowIfID(WithWindowIdentity(ctx, second), *s, 7, second, "by-id");
  ASSERT_TRUE(applied.ok() && *applied);
  EXPECT_EQ(Windows(), "0:main\n1:by-id");

  std::optional<tmuxcli::Pane> pane = s->ActivePane();
  ASSERT_TRUE(pane);
  ASSERT_FALSE(SplitPane(ctx, *s, pane->ID, pane->Index, true));
  EXPECT_EQ(Trim(Tmux({"display-message", "-p", "-t", "fixture:1", "#{window_panes}"})), "2");
  ASSERT_FALSE(ZoomPane(ctx, *s, pane->ID, pane->Index));
  EXPECT_EQ(Trim(Tmux({"display-message", "-p", "-t", "fixture:1", "#{window_zoomed_flag}"})), "1");
  ASSERT_FALSE(ZoomPane(ctx, *s, pane->ID, pane->Index));
  EXPECT_EQ(Trim(Tmux({"display-message", "-p", "-t", "fixture:1", "#{window_zoomed_flag}"})), "0");

  // Zooming the selected window and pane only when that changes something.
  ASSERT_FALSE(SelectAndZoomPane(ctx, *s, pane->ID, pane->Index, true));
  EXPECT_EQ(Trim(Tmux({"display-message", "-p", "-t", "fixture:1", "#{window_zoomed_flag}"})), "1");
  ASSERT_FALSE(SelectAndZoomWindow(ctx, *s, 1, 0, 0));
  EXPECT_EQ(Trim(Tmux({"display-message", "-p", "-t", "fixture:1", "#{window_zoomed_flag}"})), "1");
  ASSERT_FALSE(ZoomPane(ctx, *s, pane->ID, pane->Index));

  // Resize: pinned to the phone's size less the status line, then back to latest.
  ASSERT_FALSE(LockWindowSizeToClient(ctx, *s, 120, 40));
  EXPECT_EQ(Trim(Tmux({"display-message", "-p", "-t", "fixture:1", "#{window_width}x#{window_height}"})), "120x39");
  base::Result<LayoutSizeResult> layout = LayoutSize(ctx, *s);
  ASSERT_TRUE(layout.ok()) << layout.error().Message();
  EXPECT_EQ(layout->Width, 120);
  EXPECT_EQ(layout->Height, 39);
  EXPECT_EQ(layout->StatusLines, 1);
  base::Result<std::vector<tmuxcli::Window>> windows = ListWindowsForWindowSizeRestore(ctx, *s);
  ASSERT_TRUE(windows.ok()) << windows.error().Message();
  ASSERT_EQ(windows->size(), 2u);
  for (const tmuxcli::Window& w : *windows) ASSERT_FALSE(RestoreWindowSizeLatestForWindow(ctx, *s, w));
  EXPECT_EQ(Trim(Tmux({"show-window-options", "-v", "-t", "fixture:1", "window-size"})), "latest");
  tmuxcli::Window moved = (*windows)[1];
  moved.ID = "@9999";
  base::Error err = RestoreWindowSizeLatestForWindow(ctx, *s, moved);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("tmux window membership changed before window-size restore"), std::string::npos);

  ASSERT_FALSE(KillPane(ctx, *s, pane->ID, pane->Index));
  EXPECT_EQ(Trim(Tmux({"display-message", "-p", "-t", "fixture:1", "#{window_panes}"})), "1");
  EXPECT_FALSE(s->PaneByID(pane->ID));
  EXPECT_TRUE(base::Is(KillPane(ctx, *s, pane->ID, pane->Index), tmuxcli::ErrTmuxPaneNotFound));

  ASSERT_FALSE(KillWindow(ctx, *s, 1));
  EXPECT_EQ(Windows(), "0:main");
  err = KillWindow(ctx, *s, 5);
  EXPECT_TRUE(base::Is(err, tmuxcli::ErrTmuxWindowNotFound)) << err.Message();
  EXPECT_EQ(err.Message().rfind("tmux kill-window failed: ", 0), 0u) << err.Message();
  s->Close();
}

// A directory with format text in its name becomes the session's and a new
// window's directory as named; tmux runs no job from it.
TEST_F(RealTmux, DirectoriesWithFormatTextStayLiteral) {
  std::shared_ptr<Session> s = Start();
  ASSERT_TRUE(s);
  const std::string dir = server.dir().Join("proj#(touch x)#{pid}");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_FALSE(SetSessionCWD(ctx, *s, dir));
  EXPECT_EQ(Trim(Tmux({"display-message", "-p", "-t", "fixture", "#{session_path}"})), dir);
  ASSERT_FALSE(CreateWindow(ctx, *s, dir));
  EXPECT_TRUE(Eventually({"list-windows", "-t", "fixture", "-F", "#{window_index}"}, "1"));
  EXPECT_EQ(Trim(Tmux({"display-message", "-p", "-t", "fixture:1", "#{pane_current_path}"})), dir);
  for (const std::string& where : {server.dir().path(), dir}) {
    EXPECT_NE(::access((where + "/x").c_str(), F_OK), 0) << "a #() job ran in " << where;
  }
  s->Close();
}

TEST_F(RealTmux, KeyInputReachesThePaneAndStaysOutOfTheLog) {
  Tmux({"respawn-pane", "-k", "-t", "fixture:0", "cat -v"});
  std::shared_ptr<Session> s = Start();
  ASSERT_TRUE(s);
  std::optional<tmuxcli::Pane> pane = s->ActivePane();
  ASSERT_TRUE(pane);
  const size_t commands_before = [&] {
    std::lock_guard lock(logMu);
    return logged.size();
  }();

  struct badKey {
    std::vector<std::string> keys;
    std::string message;
  };
  for (const badKey& c : std::vector<badKey>{{{"Enter", ""}, R"(invalid tmux key name "")"},
                                              {{"-X"}, R"(invalid tmux key name "-X")"},
                                              {{"a b"}, R"(invalid tmux key name "a b")"},
                                              {{"C-a", "x;y"}, R"(invalid tmux key name "x;y")"}}) {
    base::Error err = SendKeys(ctx, *s, pane->ID, pane->Index, false, c.keys);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
  }
  {
    std::lock_guard lock(logMu);
    EXPECT_EQ(logged.size(), commands_before) << "an invalid key name reached tmux";
  }
  // A well-formed name that is no key reaches tmux, which types it as text;
  // what tmux refuses comes back under the command's label.
  ASSERT_FALSE(SendKeys(ctx, *s, pane->ID, pane->Index, false, {"NoSuchKeyName", "Enter"}));
  EXPECT_TRUE(Eventually({"capture-pane", "-p", "-t", pane->ID}, "NoSuchKeyName"));
  base::Error refused = SendKeys(ctx, *s, "%999", 0, false, {"Enter"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message().rfind("tmux send-keys failed: ", 0), 0u) << refused.Message();
  EXPECT_TRUE(base::Is(refused, tmuxcli::ErrTmuxPaneNotFound));

  ASSERT_FALSE(SendKeys(ctx, *s, pane->ID, pane->Index, false, {"C-a", "q", "Enter"}));
  ASSERT_FALSE(SendHexKeys(ctx, *s, pane->ID, pane->Index, std::string("\x02z\r", 3)));
  ASSERT_FALSE(SendKeys(ctx, *s, pane->ID, pane->Index, true, {"secret pass\n"}));
  ASSERT_FALSE(SendPaneInput(ctx, *s, pane->ID, "raw-input\r"));
  EXPECT_TRUE(Eventually({"capture-pane", "-p", "-t", pane->ID}, "^Bz"));
  base::Result<std::string> text = CapturePaneText(ctx, *s, pane->ID, pane->Index);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_NE(text->find("^Aq"), std::string::npos) << *text;
  EXPECT_NE(text->find("^Bz"), std::string::npos) << *text;
  EXPECT_NE(text->find("secret pass"), std::string::npos) << *text;
  EXPECT_TRUE(Eventually({"capture-pane", "-p", "-t", pane->ID}, "raw-input"));

  std::lock_guard lock(logMu);
  for (const std::string& line : logged) {
    for (std::string_view secret : {"send-keys", "secret", "^Aq", "72 61 77"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  s->Close();
}

TEST_F(RealTmux, PaneTargetsAndClientSwitching) {
  Tmux({"split-window", "-t", "fixture:0"});
  std::shared_ptr<Session> s = Start();
  ASSERT_TRUE(s);
  const std::string first = Trim(Tmux({"display-message", "-p", "-t", "fixture:0.0", "#{pane_id}"}));
  const std::string window = Trim(Tmux({"display-message", "-p", "-t", "fixture:0", "#{window_id}"}));
  base::Result<PaneTarget> t = FindPaneTarget(ctx, *s, first);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->WindowID, window);
  EXPECT_EQ(t->PaneCount, 2u);
  EXPECT_FALSE(t->Active);
  EXPECT_TRUE(base::Is(InspectPaneTarget(ctx, *s, "%999").error(), tmuxcli::ErrTmuxPaneNotFound));

  base::Result<std::vector<ClientInfo>> clients = ListClientsForSession(ctx, *s, s->SessionID());
  ASSERT_TRUE(clients.ok()) << clients.error().Message();
  ASSERT_EQ(clients->size(), 1u);
  const std::string client = (*clients)[0].Name;
  EXPECT_TRUE(base::Is(SwitchClientToPaneTarget(ctx, *s, client, s->SessionID(), "@9999", first).error(),
                       ErrTmuxPaneTargetNotOwned));
  t = SwitchClientToPaneTarget(ctx, *s, client, s->SessionID(), window, first);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_TRUE(t->Active);
  EXPECT_TRUE(t->Zoomed);
  EXPECT_EQ(Trim(Tmux({"display-message", "-p", "-t", "fixture:0", "#{window_zoomed_flag}:#{pane_id}"})),
            "1:" + first);
  s->Close();
}

}  // namespace
}  // namespace corvanta::control
