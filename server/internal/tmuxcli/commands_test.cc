#include "server/internal/tmuxcli/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text/text.h"
#include "gtest/gtest.h"
#include "server/internal/tmuxcli/format.h"
#include "server/internal/tmuxcli/testutil.h"

namespace corvanta::tmuxcli {
namespace {

using Args = std::vector<std::string>;

// Answers each command with the next staged result and records the arguments.
struct Staged {
  std::vector<CommandResult> results;
  std::vector<Args> calls;
  CommandRunner runner() {
    return [this](const base::Context&, const Args& args) {
      calls.push_back(args);
      CommandResult r = results.empty() ? CommandResult{} : results.front();
      if (!results.empty()) results.erase(results.begin());
      return r;
    };
  }
};

TEST(SessionCommandsTest, CreateRenameProbeKillOnRealTmux) {
  corvanta::testing::TmuxServer server;
  server.Start("keep");  // the server outlives the session under test
  const CommandRunner runner = ServerRunner(server);
  CreatedSession created;
  ASSERT_FALSE(CreateSessionWithGeneration(base::Background(), runner, "work", "", &created));
  EXPECT_TRUE(looksLikeSessionID(created.ID));
  EXPECT_EQ(created.ServerGeneration.substr(0, created.ServerGeneration.find(':')), std::to_string(server.ServerPid()));
  const CommandResult size = runner(base::Background(), {"show-options", "-v", "-t", created.ID, "window-size"});
  EXPECT_EQ(base::text::TrimSpace(size.Output), "latest");

  CreatedSession dup;
  base::Error err = CreateSessionWithGeneration(base::Background(), runner, "work", "", &dup);
  EXPECT_TRUE(base::Is(err, ErrTmuxSessionExists)) << err.Message();
  EXPECT_TRUE(dup.ID.empty());

  base::Result<CreatedWindow> window =
      CreateWindowWithCommand(base::Background(), runner, created.ID, server.dir().path(), "editor", "sleep 60");
  ASSERT_TRUE(window.ok()) << window.error().Message();
  EXPECT_EQ(window->Index, 1u);
  EXPECT_EQ(window->Name, "editor");
  EXPECT_EQ(window->PaneID.front(), '%');

  EXPECT_EQ(*HasSession(base::Background(), runner, created.ID), true);
  ASSERT_FALSE(KillSession(base::Background(), runner, created.ID));
  EXPECT_EQ(*HasSession(base::Background(), runner, "work"), false);
  err = KillSession(base::Background(), runner, created.ID);
  EXPECT_TRUE(base::Is(err, ErrTmuxSessionNotFound)) << err.Message();

  base::Result<CreatedWindow> gone =
      CreateWindowWithCommand(base::Background(), runner, created.ID, "/", "w", "sleep 60");
  EXPECT_FALSE(gone.ok());
  EXPECT_FALSE(WindowCreationMayHaveSucceeded(gone.error())) << gone.error().Message();
}

TEST(SessionCommandsTest, HashFormatsInNamesAndDirectoriesStayLiteral) {
  corvanta::testing::TmuxServer server;
  const std::string cwd = server.dir().Join("cwd");
  ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0);
  const CommandRunner runner = ServerRunner(server, cwd);  // a #() job would run here

  // Each text serves as session name, window name and directory name; "#["
  // is where tmux stops reading "##" as one "#".
  const std::vector<std::string> texts = {
      "s#(touch F)#{pid}", "x-#[fg=red]", "a##b##[c", "#{session_id}#(touch F)#[x]", "h###[#(touch F)#", "#",
  };
  std::vector<std::string> ids;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string dir = server.dir().Join(text);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    CreatedSession created;
    ASSERT_FALSE(CreateSessionWithGeneration(base::Background(), runner, text, dir, &created));
    ids.push_back(created.ID);
    base::Result<CreatedWindow> window =
        CreateWindowWithCommand(base::Background(), runner, created.ID, dir, text, "sleep 60");
    ASSERT_TRUE(window.ok()) << window.error().Message();
    EXPECT_EQ(window->Name, text);
    const CommandResult pane_path =
        runner(base::Background(), {"display-message", "-p", "-t", window->PaneID, "#{pane_current_path}"});
    EXPECT_EQ(base::text::TrimSpace(pane_path.Output), dir);
  }

  base::Result<std::vector<Session>> sessions = ListSessions(base::Background(), runner);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Message();
  ASSERT_EQ(sessions->size(), texts.size());
  for (const Session& session : *sessions) {
    const size_t at = std::find(ids.begin(), ids.end(), session.ID) - ids.begin();
    ASSERT_LT(at, texts.size()) << session.ID;
    EXPECT_EQ(session.Name, texts[at]);
    EXPECT_EQ(session.CWD, server.dir().Join(texts[at]));
  }

  // Renamed through the generation fence, as the orchestrator does.
  CreatedSession fenced;
  ASSERT_FALSE(CreateSessionWithGeneration(base::Background(), runner, "plain", cwd, &fenced));
  const base::Context ctx = WithExpectedServerGeneration(base::Background(), fenced.ServerGeneration);
  for (const std::string name : {"r#(touch F)", "r-#[fg=red]##"}) {
    ASSERT_FALSE(RenameSession(ctx, Fenced(runner), fenced.ID, name));
    const CommandResult got = runner(base::Background(), {"display-message", "-p", "-t", fenced.ID, "#{session_name}"});
    EXPECT_EQ(base::text::TrimRightSpace(got.Output), name);
  }

  for (const std::string& where : {cwd, server.dir().path()}) {
    EXPECT_NE(::access((where + "/F").c_str(), F_OK), 0) << "a #() job ran in " << where;
  }
  for (const std::string& text : texts) {
    EXPECT_NE(::access(server.dir().Join(text + "/F").c_str(), F_OK), 0) << "a #() job ran in " << text;
  }
}

TEST(SessionCommandsTest, StagedReplies) {
  // A warning line before the identity; then a window-size failure that is
  // not a generation mismatch.
  Staged s;
  s.results = {{"warning: x\n$7\t812:1700\n", {}}, {"oops", base::New("exit status 1")}};
  CreatedSession created;
  base::Error err = CreateSessionWithGeneration(base::Background(), s.runner(), "", "", &created);
  EXPECT_EQ(created.ID, "$7");
  EXPECT_EQ(created.ServerGeneration, "812:1700");
  EXPECT_TRUE(base::Is(err, ErrTmuxWindowSizeLatest));
  EXPECT_EQ(err.Message(),
            "tmux set window-size latest failed: tmux set-option window-size latest failed: exit status 1: oops");
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[0], (Args{"new-session", "-d", "-s", "", "-P", "-F", "#{session_id}\t#{pid}:#{start_time}"}));
  EXPECT_EQ(s.calls[1][0], "if-shell");

  Staged bare;
  bare.results = {{"$7\t812\n", {}}};
  err = CreateSessionWithGeneration(base::Background(), bare.runner(), "n", "/d", &created);
  EXPECT_EQ(err.Message(), "tmux new-session returned no session identity: $7\t812");

  Staged purge;
  purge.results = {{"terminal-features[0] xterm*:clipboard:ccolour\nterminal-features[3] *:sync\n"
                    "terminal-features[5] tmux*:sync\nterminal-features[7]  *:sync \n",
                    {}}};
  ASSERT_FALSE(PurgeGlobalSyncFeature(base::Background(), purge.runner()));
  ASSERT_EQ(purge.calls.size(), 2u);
  EXPECT_EQ(purge.calls[1], (Args{"set-option", "-su", "terminal-features[3]", ";", "set-option", "-su",
                                  "terminal-features[7]"}));

  Staged probe;
  probe.results = {{"no current target", base::New("exit status 1")}, {"no current target", base::New("exit status 1")}};
  EXPECT_EQ(*HasSession(base::Background(), probe.runner(), "$12"), false);
  EXPECT_FALSE(HasSession(base::Background(), probe.runner(), "work").ok());

  Staged timeout;
  timeout.results = {{"", base::ErrDeadlineExceeded}};
  base::Result<CreatedWindow> w = CreateWindowWithCommand(base::Background(), timeout.runner(), "$1", "", "w", "sh");
  EXPECT_TRUE(WindowCreationMayHaveSucceeded(w.error()));
  EXPECT_TRUE(base::Is(w.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(CreateWindowWithCommand(base::Background(), timeout.runner(), "$1", "", "w", "").error().Message(),
            "tmux new-window shell command is empty");
  EXPECT_EQ(UncertainWindowCreationError(base::Error()).Message(), "tmux new-window result is uncertain");
}

TEST(ParseCreatedWindowTest, Output) {
  base::Result<CreatedWindow> w = ParseCreatedWindow("2\t@5\ted\\titor\t%9\r\n");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->Index, 2u);
  EXPECT_EQ(w->ID, "@5");
  EXPECT_EQ(w->Name, "ed\titor");
  EXPECT_EQ(w->PaneID, "%9");
  EXPECT_EQ(ParseCreatedWindow("2\t@5\t%9").error().Message(), "tmux new-window output has 3 fields, want 4");
  EXPECT_EQ(ParseCreatedWindow("\r\n").error().Message(), "empty tmux new-window output");
  EXPECT_EQ(ParseCreatedWindow("x\t@5\tn\t%9").error().Message(), "invalid window index \"x\": invalid syntax");
  EXPECT_EQ(ParseCreatedWindow("1\t \tn\t%9").error().Message(), "empty window id");

  Staged odd;
  odd.results = {{"2\t@5\t%9", {}}};
  base::Result<CreatedWindow> uncertain = CreateWindowWithCommand(base::Background(), odd.runner(), "$1", "", "w", "sh");
  EXPECT_TRUE(WindowCreationMayHaveSucceeded(uncertain.error()));
  EXPECT_EQ(uncertain.error().Message(),
            "tmux new-window returned invalid identity: tmux new-window output has 3 fields, want 4: 2\t@5\t%9");
}

}  // namespace
}  // namespace corvanta::tmuxcli
