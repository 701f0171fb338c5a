#include "server/internal/agentwizard/agentwizard.h"

#include <stdlib.h>

#include <fstream>

#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace corvanta::agentwizard {
namespace {

using Args = std::vector<std::string>;

TEST(ValidateCWD, CleansAndRefuses) {
  testing::TempDir dir;
  std::ofstream(dir.Join("file")) << "x";
  ::setenv("HOME", dir.path().c_str(), 1);
  struct Case {
    std::string in;
    std::string want;  // the path, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"  ", "invalid_cwd: empty", false},
      {"~", dir.path(), true},
      {"~/", dir.path(), true},
      {" " + dir.path() + "/x/..//. ", dir.path(), true},
      {"src/app", "invalid_cwd: must be absolute", false},
      {dir.path() + "/a\nb", "invalid_cwd: control characters", false},
      {dir.Join("file"), "invalid_cwd: not a directory", false},
      {dir.Join("missing"), "invalid_cwd: stat " + dir.Join("missing") + ": no such file or directory", false},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = ValidateCWD(c.in);
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidCWD));
    }
  }
}

TEST(PrefixEnv, QuotesValueAndChecksName) {
  base::Result<std::string> got = PrefixEnv("'/bin/claude'", "CORVANTA_DV2_LAUNCH_BINDING", "it's");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "CORVANTA_DV2_LAUNCH_BINDING='it'\\''s' '/bin/claude'");
  EXPECT_EQ(ShellCommand("/opt/homebrew/bin/claude", {}), "'/opt/homebrew/bin/claude'");
  EXPECT_EQ(ShellQuote(""), "''");
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"1ABC", "v"}, {"Abc", "v"}, {"", "v"}, {"A", ""}, {"A", "x\ny"}, {"A", std::string("x\0y", 3)}}) {
    EXPECT_TRUE(base::Is(PrefixEnv("cmd", name, value).error(), ErrInvalidLaunchEnvironment)) << name;
  }
}

TEST(LaunchArgs, ModelEffortAndResume) {
  const auto def = [](const std::string& id) { return *Current()->LookupDef(id); };
  EXPECT_EQ(*LaunchArgsFrom("opus", "high", def("claude")), (Args{"--model", "opus", "--effort", "high"}));
  EXPECT_EQ(*LaunchArgsFrom("gpt 5", "high", def("codex")),
            (Args{"--model", "gpt 5", "-c", "model_reasoning_effort=high"}));
  EXPECT_EQ(*LaunchArgsFrom(std::string(128, 'm'), "", def("claude")), (Args{"--model", std::string(128, 'm')}));
  struct Bad {
    std::string agent, model, effort, text;
  };
  for (const Bad& b : std::vector<Bad>{
           {"claude", "", "high", "invalid_agent_effort: effort requires model"},
           {"claude", " opus", "", "invalid_agent_model: invalid value"},
           {"claude", std::string(129, 'm'), "", "invalid_agent_model: invalid value"},
           {"amp", "x", "", "invalid_agent_model: model selection unsupported"},
           {"claude", "opus", "hi\x01", "invalid_agent_effort: invalid value"},
       }) {
    base::Result<Args> got = LaunchArgsFrom(b.model, b.effort, def(b.agent));
    ASSERT_FALSE(got.ok()) << b.text;
    EXPECT_EQ(got.error().Message(), b.text);
  }
  EXPECT_EQ(*ResumeArgsFrom("abc", def("copilot")), (Args{"--resume=abc"}));
  EXPECT_EQ(*ResumeArgsFrom("abc", def("amp")), (Args{"threads", "continue", "abc"}));
  EXPECT_EQ(ResumeArgsFrom("-rm", def("claude")).error().Message(), "invalid_agent_session_id");
  EXPECT_EQ(ResumeArgsFrom(std::string(513, 'a'), def("claude")).error().Message(), "invalid_agent_session_id");
  AgentDef bare = def("claude");
  bare.ArgGroups.erase("resume");
  EXPECT_EQ(ResumeArgsFrom("abc", bare).error().Message(), "agent_resume_unsupported: claude");
}

class FakeResolver : public BinaryResolver {
 public:
  base::Error Resolve(const base::Context&, const Snapshot&, const AgentDef& def,
                      exefinder::Resolution* out) const override {
    *out = exefinder::Resolution{};
    out->Dependency = "agent:" + def.ID;
    if (path.empty()) return exefinder::ErrBinaryNotFound;
    out->Path = path;
    return {};
  }
  std::string path;
};

TEST(BuildLaunch, CommandLineAndFailures) {
  testing::TempDir dir;
  FakeResolver resolver;
  resolver.path = "/opt/bin/claude";
  base::Result<Launch> got = BuildLaunchWithResolver(base::Background(), &resolver, nullptr, "claude", "yolo",
                                                     dir.path() + "/", "t", "opus", "", 80, 24, "  s-1  ");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->AgentID, "claude");
  EXPECT_EQ(got->CWD, dir.path());
  EXPECT_EQ(got->Command, "'/opt/bin/claude' '--dangerously-skip-permissions' '--model' 'opus' '--resume' 's-1'");

  EXPECT_EQ(BuildLaunchWithResolver(base::Background(), &resolver, nullptr, "nope", "default", dir.path(), "", "", "",
                                    0, 0, "")
                .error()
                .Message(),
            "invalid_agent: nope");
  EXPECT_EQ(BuildLaunchWithResolver(base::Background(), &resolver, nullptr, "claude", "turbo", dir.path(), "", "",
                                    "", 0, 0, "")
                .error()
                .Message(),
            "invalid_mode_id: claude/turbo");
  resolver.path.clear();
  base::Error err = BuildLaunchWithResolver(base::Background(), &resolver, nullptr, "claude", "default", dir.path(),
                                            "", "", "", 0, 0, "")
                        .error();
  EXPECT_EQ(err.Message(), "agent_binary_not_in_path");
  ASSERT_NE(base::As<BinaryResolutionError>(err), nullptr);
  EXPECT_TRUE(base::Is(base::As<BinaryResolutionError>(err)->Cause, exefinder::ErrBinaryNotFound));
  EXPECT_EQ(base::As<BinaryResolutionError>(err)->Resolution.Dependency, "agent:claude");
}

TEST(CodexDaemonAttacher, AttachesOnlyQualifyingLaunchesToARunningDaemon) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->path = "/bin/codex";
  struct Case {
    std::string name;
    Args args;
    std::map<std::string, std::string> answers;  // joined args -> output; absent = failure
    Args want;
    Args wantRuns;
  };
  const std::string running = R"({"status":"running","socketPath":"/s/d.sock","cliVersion":"1","appServerVersion":"1"})";
  const std::vector<Case> cases = {
      {"no override", {"resume", "x"}, {}, {"resume", "x"}, {}},
      {"effort", {"-c", "e=h"}, {{"app-server daemon version", "log line\n" + running}},
       {"--remote", "unix:///s/d.sock", "--cd", "/w", "-c", "e=h"}, {"app-server daemon version"}},
      {"names dir", {"-C/src", "-c", "e=h"}, {{"app-server daemon version", running}},
       {"--remote", "unix:///s/d.sock", "-C/src", "-c", "e=h"}, {"app-server daemon version"}},
      {"no-daemon", {"-c", "e=h", "--no-daemon"}, {}, {"-c", "e=h", "--no-daemon"}, {}},
      {"version mismatch", {"--search"},
       {{"app-server daemon version",
         R"({"status":"running","socketPath":"/s","cliVersion":"1","appServerVersion":"2"})"}},
       {"--search"}, {"app-server daemon version"}},
      {"auto start", {"--enable=x"},
       {{"features list", "daemon_auto_start\ndaemon_auto_start experimental true\n"}, {"app-server daemon start", ""}},
       {"--enable=x"},  // the second version call fails as well
       {"app-server daemon version", "features list", "app-server daemon start", "app-server daemon version"}},
      {"auto start off", {"--enable=x"},
       {{"features list", "daemon_auto_start experimental false\ndaemon_auto_start x true\n"}}, {"--enable=x"},
       {"app-server daemon version", "features list"}},
  };
  for (const Case& c : cases) {
    Args runs;
    CodexDaemonAttacher attacher(resolver, [&](const base::Context&, const std::string& dir, const std::string& exe,
                                               const Args& args) -> base::Result<std::string> {
      EXPECT_EQ(dir, "/w");
      EXPECT_EQ(exe, "/bin/codex");
      std::string joined;
      for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
      runs.push_back(joined);
      auto it = c.answers.find(joined);
      if (it == c.answers.end()) return base::New("exit status 1");
      return it->second;
    });
    EXPECT_EQ(attacher.AttachArgs(base::Background(), *Current(), "/w", c.args, *Current()->LookupDef("codex")),
              c.want)
        << c.name;
    EXPECT_EQ(runs, c.wantRuns) << c.name;
  }
  Args runs;
  CodexDaemonAttacher other(resolver, [&](auto&&...) -> base::Result<std::string> {
    runs.push_back("ran");
    return running;
  });
  EXPECT_EQ(other.AttachArgs(base::Background(), *Current(), "/w", {"-c", "x"}, *Current()->LookupDef("claude")),
            (Args{"-c", "x"}));
  EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace corvanta::agentwizard
