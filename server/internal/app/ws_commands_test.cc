// The window-size policy of one attached tmux client, against real tmux.
#include <gtest/gtest.h>

#include "server/internal/app/app_tmux_fixture_for_test.h"
#include "server/internal/app/tmux_lease.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::app {
namespace {

using WSCommands = AppTmuxFixture;

TEST_F(WSCommands, KeepsTheFirstDetachAndToleratesAReplacedServer) {
  base::Context ctx = tmuxcli::WithExpectedServerGeneration(base::Background(), generation);
  base::Result<ptyorch::AttachPTY> pty = hub->AcquireTerminalPty(ctx, sid, "phone", {80, 24});
  ASSERT_TRUE(pty.ok()) << pty.error().Message();
  wsCommands cmds(hub, *pty);
  cmds.WindowSizeAfterAttach(sid, generation, 80, 24, false);

  // The attachment belongs to a tmux server that has since been replaced.
  sessionattach::DetachState first;
  first.CleanupID = 7;
  first.BackendGeneration = "1:1";
  EXPECT_FALSE(cmds.WindowSizeAfterDetach(sid, first));
  sessionattach::DetachState later;
  later.CleanupID = 8;
  later.BackendGeneration = generation;
  EXPECT_FALSE(cmds.WindowSizeAfterDetach(sid, later));

  std::optional<ptyorch::windowsizepolicy::DetachState> kept = cmds.keptDetach();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->CleanupID, 7u);
  EXPECT_EQ(kept->BackendGeneration, "1:1");
  EXPECT_EQ(kept->RemainingClients, 0);
  // What the policy reported as done is the generation mismatch.
  EXPECT_TRUE(base::Is(ptyorch::SessionService(hub.get()).WindowSizeAfterDetach(*pty, sid, *kept),
                       tmuxcli::ErrTmuxServerGenerationMismatch));
  hub->ReleaseTerminalPty(*pty, true);
}

}  // namespace
}  // namespace corvanta::app
