#include "server/internal/tmuxcli/failure.h"

#include "gtest/gtest.h"
#include "server/internal/tmuxcli/commands.h"
#include "server/internal/tmuxcli/testutil.h"

namespace corvanta::tmuxcli {
namespace {

using Args = std::vector<std::string>;

TEST(FenceTest, Arguments) {
  EXPECT_EQ(FenceCommandArgs("81:170", {"kill-pane", "-t", "%4"}),
            (Args{"if-shell", "-F", "#{&&:#{==:#{pid},81},#{==:#{start_time},170}}", "'kill-pane' '-t' '%4'",
                  "corvanta-stale-server-generation"}));
  EXPECT_EQ(FenceCommandArgs(" ", {"ls"}), Args{"ls"});
  for (const char* bad : {"81", ":17", "81:", "8a:17", "81:17:3"}) {
    EXPECT_EQ(FenceCommandArgs(bad, {"ls"}), Args{"corvanta-stale-server-generation"}) << bad;
  }
  EXPECT_EQ(FenceCommandArgs("81:170", {}), Args{"corvanta-stale-server-generation"});
  EXPECT_TRUE(ValidServerGeneration(" 81:17 "));
  EXPECT_FALSE(ValidServerGeneration("８1:17"));

  const base::Context ctx = WithExpectedServerGeneration(base::Background(), " 81:17 ");
  EXPECT_EQ(ExpectedServerGeneration(ctx), "81:17");
  EXPECT_EQ(ExpectedServerGeneration(base::Background()), "");
}

TEST(FenceTest, RealTmuxRefusesAStaleGeneration) {
  corvanta::testing::TmuxServer server;
  const CommandRunner runner = ServerRunner(server);
  CreatedSession created;
  ASSERT_FALSE(CreateSessionWithGeneration(base::Background(), runner, "w", "", &created));
  const CommandRunner fenced = Fenced(runner);

  base::Error err = RenameSession(WithExpectedServerGeneration(base::Background(), "1:1"), fenced, created.ID, "other");
  EXPECT_TRUE(base::Is(err, ErrTmuxServerGenerationMismatch)) << err.Message();
  EXPECT_EQ(*HasSession(base::Background(), runner, "w"), true);

  const base::Context current = WithExpectedServerGeneration(base::Background(), created.ServerGeneration);
  ASSERT_FALSE(RenameSession(current, fenced, created.ID, "it's a\nname"));
  EXPECT_EQ(*HasSession(current, fenced, "w"), false);
}

TEST(ClassifyTest, Classes) {
  struct Case {
    const char* text;
    base::Error want;
  } cases[] = {
      {"unknown command: corvanta-stale-server-generation", ErrTmuxServerGenerationMismatch},
      {"duplicate session: w\nno server running", ErrTmuxSessionExists},
      {"Can't find pane: %9", ErrTmuxPaneNotFound},
      {"can't find window: 3", ErrTmuxWindowNotFound},
      {"can't find session: $3", ErrTmuxSessionNotFound},
      {"no sessions", ErrTmuxSessionNotFound},
      {"no server running on /tmp/x", ErrTmuxServerNotRunning},
      {"server exited unexpectedly", ErrTmuxServerExited},
      {"error connecting to /tmp/x (Connection refused)", ErrTmuxConnectionFailed},
      {"something else", base::Error()},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyFailure(c.text), c.want) << c.text;

  EXPECT_TRUE(IsAbsentTmuxServer(CommandError("op", "error connecting to /tmp/s (No such file or directory)")));
  EXPECT_FALSE(IsAbsentTmuxServer(CommandError("op", "error connecting to /tmp/s (Connection refused)")));
  EXPECT_TRUE(IsAbsentTmuxServer(CommandError("op", "no server running on /tmp/s")));
  EXPECT_FALSE(IsAbsentTmuxServer(base::Error()));
  EXPECT_TRUE(IsMissingSessionLookup("no current target", "$12"));
  EXPECT_FALSE(IsMissingSessionLookup("no current target", "work"));
  EXPECT_TRUE(IsMissingSessionLookup("can't find session: work", "work"));
  EXPECT_FALSE(looksLikeSessionID("$4294967296"));
}

TEST(CommandErrorTest, Texts) {
  const base::Error exit = base::New("exit status 1");
  struct Case {
    std::string output;
    base::Error cause, want_is;
    std::string want;
  } cases[] = {
      {"", base::Error(), base::Error(), "tmux kill-session failed: tmux command failed"},
      {" ", exit, exit, "tmux kill-session failed: exit status 1"},
      {"can't find session: $3\n", exit, ErrTmuxSessionNotFound,
       "tmux kill-session failed: tmux session not found: can't find session: $3"},
      {"can't find session: $3", base::ErrDeadlineExceeded, base::ErrDeadlineExceeded,
       "tmux kill-session failed: context deadline exceeded: can't find session: $3"},
      {"odd", exit, exit, "tmux kill-session failed: exit status 1: odd"},
  };
  for (const Case& c : cases) {
    base::Error err = CommandError("tmux kill-session failed", c.output, c.cause);
    EXPECT_EQ(err.Message(), c.want);
    if (c.want_is) {
      EXPECT_TRUE(base::Is(err, c.want_is)) << c.want;
    }
  }
  EXPECT_FALSE(base::Is(CommandError("x", "can't find session", base::ErrDeadlineExceeded), ErrTmuxSessionNotFound));
}

}  // namespace
}  // namespace corvanta::tmuxcli
