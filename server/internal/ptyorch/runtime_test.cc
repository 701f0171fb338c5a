#include "server/internal/ptyorch/runtime.h"

#include <gtest/gtest.h>

namespace corvanta::ptyorch {
namespace {

using Args = std::vector<std::string>;

TEST(TmuxRuntime, ArgsWithSocketTrimsAndSkipsBlankSocket) {
  TmuxRuntime rt;
  rt.SocketPath = "   ";
  EXPECT_EQ(rt.argsWithSocket({"list-sessions"}), (Args{"-u", "list-sessions"}));
  rt.SocketPath = " /tmp/x/sock\t";
  EXPECT_EQ(rt.argsWithSocket({"has-session", "-t", "$1"}), (Args{"-u", "-S", "/tmp/x/sock", "has-session", "-t", "$1"}));
}

TEST(TmuxRuntime, LangReplacesFirstEntriesAndAppendsMissing) {
  EXPECT_EQ(detail::envWithLang({"A=1", "LANG=C", "LANG=POSIX"}, "de_DE.UTF-8"),
            (Args{"A=1", "LANG=de_DE.UTF-8", "LANG=POSIX", "LC_ALL=de_DE.UTF-8"}));
}

TEST(TmuxRuntime, ExecWithLangRunsWithOverriddenEnvironment) {
  // A shell stands in for tmux: "-u" is harmless to it and "-c env" prints
  // exactly the environment the child got.
  TmuxRuntime rt;
  rt.ResolveBinary = [] { return base::Result<std::string>(std::string("/bin/sh")); };
  rt.Environ = [] { return Args{"A=1", "LANG=C"}; };
  const auto got = rt.ExecWithLang(base::Background(), "de_DE.UTF-8", {"-c", "env"});
  ASSERT_TRUE(got.Err.ok()) << got.Err.Message();
  EXPECT_NE(got.Output.find("LANG=de_DE.UTF-8\n"), std::string::npos) << got.Output;
  EXPECT_NE(got.Output.find("LC_ALL=de_DE.UTF-8\n"), std::string::npos) << got.Output;
  EXPECT_NE(got.Output.find("A=1\n"), std::string::npos) << got.Output;

  // A configured runner is used as it is and sees the socket arguments.
  Args seen;
  rt.SocketPath = "/s";
  rt.ExecRunner = [&seen](const base::Context&, const std::string&, const Args& args) {
    seen = args;
    return tmuxcli::CommandResult{"", {}};
  };
  EXPECT_TRUE(rt.ExecWithLang(base::Background(), "de_DE.UTF-8", {"list-sessions"}).Err.ok());
  EXPECT_EQ(seen, (Args{"-u", "-S", "/s", "list-sessions"}));
}

TEST(TmuxCommandLog, OnlyRoutineEmptyListingsAreSuppressed) {
  const base::Error failed = base::New("exit status 1");
  const struct {
    Args args;
    std::string output;
    base::Error err;
    bool suppress;
  } cases[] = {
      {{"-u", "-S", "/s", "list-sessions"}, "no server running on /s", failed, true},
      {{"-u", "list-sessions"}, "no server running on /tmp/tmux-0/default", failed, true},
      {{"-u", "-S", "/s", "has-session", "-t", "$1"}, "no server running on /s", failed, false},
      {{"-u", "-S", "/s", "list-sessions"}, "protocol version mismatch", failed, false},
      {{"-u", "-S", "/s", "list-sessions"}, "no server running on /s", {}, false},
      {{"-u", "if-shell", "-F", "x", "list-sessions"}, "no server running on /s", failed, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::shouldSuppressTmuxCommandLog(c.args, c.output, c.err), c.suppress)
        << c.args.back() << " / " << c.output;
  }
}

}  // namespace
}  // namespace corvanta::ptyorch
