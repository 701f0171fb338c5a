#include "server/internal/ptyorch/targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch::detail {
namespace {

TEST(TerminalTargetClientPort, ParseClientLines) {
  struct Case {
    const char* output;
    std::string want_name;  // empty: an error is expected
    int64_t want_discarded;
    const char* want_err;
  } cases[] = {
      {"12|/dev/pts/3|0\n 42|/dev/pts/7|1234 \n", "/dev/pts/7", 1234, ""},
      // Lines with two or four fields are skipped even when the pid matches.
      {"42|x\n42|a|b|c\n42|/dev/pts/1|-5\n", "/dev/pts/1", -5, ""},
      {"42||7\n", "", 0, "tmux list-clients: malformed client line \"42||7\""},
      {"42|/dev/pts/1|many\n", "", 0, "tmux list-clients: malformed client line \"42|/dev/pts/1|many\""},
      {"420|/dev/pts/1|0\n", "", 0, "tmux list-clients: no client with pid 42"},
      {"", "", 0, "tmux list-clients: no client with pid 42"},
  };
  for (const auto& c : cases) {
    auto got = parseTmuxAttachClient(c.output, 42);
    if (c.want_name.empty()) {
      ASSERT_FALSE(got.ok()) << c.output;
      EXPECT_EQ(got.error().Message(), c.want_err) << c.output;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.output << ": " << got.error().Message();
    EXPECT_EQ(got->Name, c.want_name);
    EXPECT_EQ(got->Discarded, c.want_discarded);
  }
}

TEST(TerminalTargetClientPort, CommandsAreFencedAndFailuresWrapped) {
  std::vector<std::vector<std::string>> calls;
  std::string reply = "7|/dev/pts/9|3\n";
  base::Error fail;
  TmuxRuntime rt;
  rt.ResolveBinary = [] { return base::Result<std::string>(std::string("tmux")); };
  rt.ExecRunner = [&](const base::Context&, const std::string&, const std::vector<std::string>& args) {
    calls.push_back(args);
    return tmuxcli::CommandResult{reply, fail};
  };
  tmuxAttachClientPort port(rt, "100:200");

  auto client = port.LookupClient(base::Background(), 7);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ(client->Name, "/dev/pts/9");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_GE(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][1], "if-shell");  // after "-u"

  // A blank name never reaches tmux.
  EXPECT_EQ(port.SuspendClient(base::Background(), "  "), ErrSuspendClientEmptyName);
  EXPECT_EQ(calls.size(), 1u);

  reply = "can't find client: /dev/pts/9";
  fail = base::New("exit status 1");
  const base::Error err = port.SuspendClient(base::Background(), "/dev/pts/9");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("tmux suspend-client failed"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("can't find client"), std::string::npos) << err.Message();
}

TEST(TerminalTargetInput, MouseReportsOnlyReachPanesThatTrackTheMouse) {
  const std::string typed = "ls\x1b[<0;10;5M\r";
  tmuxcli::Pane plain;
  tmuxcli::Pane mouse;
  mouse.MouseAny = true;
  EXPECT_EQ(paneTargetInput(true, typed, plain), "ls\r");
  EXPECT_EQ(paneTargetInput(true, typed, mouse), typed);
  EXPECT_EQ(paneTargetInput(false, typed, plain), typed);  // not cached: unchanged
}

TEST(TerminalTargetAttachPID, NeedsALivePTYWithAClient) {
  EXPECT_EQ(leaseAttachPID(nullptr, "terminal target").error().Message(), "ptyorch: terminal target PTY not active");
  auto pty = ptysession::Session::NewSession("$3", nullptr);
  EXPECT_EQ(leaseAttachPID(pty, "CaptureRepaint").error().Message(),
            "ptyorch: CaptureRepaint session \"$3\" has no attach client");
  auto handle = std::make_shared<ptysession::AttachHandle>();
  handle->Pid = 4242;
  pty->SetAttach(handle);
  auto pid = leaseAttachPID(pty, "terminal focus");
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(*pid, 4242);
}

}  // namespace
}  // namespace corvanta::ptyorch::detail
