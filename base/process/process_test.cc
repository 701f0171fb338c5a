#include "base/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/clock/clock.h"
#include "testing/tempdir.h"
#include "testing/textrules.h"

namespace base::process {
namespace {

using corvanta::testing::TempDir;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A shell command line with a small explicit environment.
Options Shell(const std::string& script) {
  Options options;
  options.argv = {"/bin/sh", "-c", script};
  options.env = Env({"PATH=/usr/bin:/bin"});
  return options;
}

// Reads one line from `fd`, blocking until it is complete.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Waits for the process behind `pidfd` to end; false if it still runs after
// a bound far beyond any scheduling delay.
bool Ends(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 10'000) == 1;
}

TEST(EnvTest, EditsEntries) {
  struct Case {
    const char* name;
    std::function<void(Env&)> edit;
    std::vector<std::string> want;
  };
  const std::vector<std::string> start = {"A=1", "B=2", "A=3", "LC_ALL=C", "LC_TIME=x", "LCX=y"};
  const Case cases[] = {
      {"set replaces first, drops later", [](Env& e) { e.Set("A", "9"); },
       {"A=9", "B=2", "LC_ALL=C", "LC_TIME=x", "LCX=y"}},
      {"set appends new", [](Env& e) { e.Set("C", "=x"); },
       {"A=1", "B=2", "A=3", "LC_ALL=C", "LC_TIME=x", "LCX=y", "C==x"}},
      {"remove by name", [](Env& e) { e.Remove("A"); }, {"B=2", "LC_ALL=C", "LC_TIME=x", "LCX=y"}},
      {"remove by prefix", [](Env& e) { e.RemovePrefix("LC_"); }, {"A=1", "B=2", "A=3", "LCX=y"}},
      {"dedup keeps last value in first place", [](Env& e) { e.Dedup(); },
       {"A=3", "B=2", "LC_ALL=C", "LC_TIME=x", "LCX=y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(start);
    c.edit(env);
    EXPECT_EQ(env.entries(), c.want);
  }
  Env env(start);
  EXPECT_EQ(env.Get("A"), "1");
  EXPECT_EQ(env.Get("LC"), std::nullopt);
}

TEST(EnvTest, UnsetWhileOthersReadTheEnvironment) {
  // Unsetting shifts later entries of environ down; a reader walking it at
  // the same time without the lock can skip the entry behind the gap.
  constexpr int kVars = 200;
  for (int i = 0; i < kVars; ++i) ASSERT_EQ(::setenv(("UNSET_PROBE_" + std::to_string(i)).c_str(), "x", 1), 0);
  ASSERT_EQ(::setenv("UNSET_PROBE_KEEP", "1", 1), 0);
  std::thread unsetter([] {
    for (int i = 0; i < kVars; ++i) EXPECT_FALSE(Unsetenv("UNSET_PROBE_" + std::to_string(i)));
  });
  int missing = 0;
  for (int round = 0; round < 2000; ++round) {
    if (Env::Current().Get("UNSET_PROBE_KEEP") != "1") ++missing;
  }
  unsetter.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(Env::Current().Get("UNSET_PROBE_3"), std::nullopt);
  EXPECT_EQ(Unsetenv("").Message(), "unsetenv: invalid argument");
  EXPECT_FALSE(Unsetenv("UNSET_PROBE_NEVER_SET"));
}

TEST(ProcessTest, ReferenceErrorTexts) {
  TempDir dir;
  { std::ofstream(dir.Join("file")) << "#!/bin/sh\n"; }
  ASSERT_EQ(::chmod(dir.Join("file").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Join("dir").c_str(), 0700), 0);

  int ran = 0;
  for (const auto& c : corvanta::testing::LoadTextRules("os_error.jsonl", "os_error")) {
    const std::string op = c.data["op"];
    if (op != "exec_lookpath" && op != "exec_start") continue;
    SCOPED_TRACE("os_error.jsonl line " + std::to_string(c.line));
    ++ran;
    const std::string path = Replace(c.data["path"], "$DIR", dir.path());
    const std::string want = Replace(c.data["err"], "$DIR", dir.path());
    // The 0600 file is refused even to root: execution needs an x bit for everyone.
    Error err;
    if (op == "exec_lookpath") {
      err = LookPath(path, "/usr/local/bin:/usr/bin:/bin").error();
    } else {
      Options options;
      options.argv = {path};
      err = Start(options).error();
    }
    EXPECT_EQ(err.Message(), want);
  }
  EXPECT_EQ(ran, 7);
}

TEST(ProcessTest, LookPathSearchesAbsoluteDirectoriesOnly) {
  TempDir dir;
  const std::string tool = dir.Join("tool");
  { std::ofstream(tool) << "#!/bin/sh\n"; }
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const std::string relative = std::filesystem::relative(dir.path()).string();

  Result<std::string> found = LookPath("tool", "/nonexistent::" + dir.path());
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, tool);

  Result<std::string> dotted = LookPath("tool", relative);
  EXPECT_TRUE(Is(dotted.error(), ErrDot)) << dotted.error().Message();
  EXPECT_EQ(dotted.error().Message(),
            "exec: \"tool\": cannot run executable found relative to current directory");
}

TEST(ProcessTest, CapturesStreamsEnvironmentDirectoryAndExitStatus) {
  TempDir dir;
  Options options = Shell("echo \"$GREETING\" from \"$(pwd)\"; env | sort; echo oops >&2; exit 3");
  options.env.Set("GREETING", "hello");
  options.dir = dir.path();
  options.out = Stdio::Pipe();
  options.err = Stdio::Pipe();

  Captured got = Capture(Background(), options, Duration(), 1 << 20);
  const auto* exit = As<ExitError>(got.error);
  ASSERT_NE(exit, nullptr) << got.error.Message();
  EXPECT_EQ(exit->code(), 3);
  EXPECT_EQ(got.error.Message(), "exit status 3");
  // Nothing of this process's environment leaks in beyond what sh adds itself.
  EXPECT_EQ(got.out.substr(0, got.out.find('\n')), "hello from " + dir.path());
  EXPECT_NE(got.out.find("\nGREETING=hello\nPATH=/usr/bin:/bin\n"), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find("HOME="), std::string::npos) << got.out;
  EXPECT_EQ(got.err, "oops\n");
  EXPECT_FALSE(got.out_truncated || got.err_truncated);
}

TEST(ProcessTest, EndingsAndLimits) {
  struct Case {
    const char* name;
    std::string script;
    bool combined;
    size_t limit;
    std::string want_error;
    std::string want_out;
    bool truncated;
  };
  const Case cases[] = {
      {"success", "printf ok", false, 10, "", "ok", false},
      {"exit 1", "exit 1", false, 10, "exit status 1", "", false},
      {"terminated", "kill -TERM $$", false, 10, "signal: terminated", "", false},
      {"killed", "kill -KILL $$", false, 10, "signal: killed", "", false},
      // The child is never blocked on a full pipe: the rest is read and dropped.
      {"over limit", "head -c 1000000 /dev/zero | tr '\\0' x", false, 5, "", "xxxxx", true},
      {"combined", "echo a; echo b >&2", true, 10, "", "a\nb\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = Shell(c.script);
    options.out = Stdio::Pipe();
    options.err = c.combined ? Stdio::Stdout() : Stdio::Null();
    Captured got = Capture(Background(), options, Duration(), c.limit);
    EXPECT_EQ(got.error.Message(), c.want_error);
    EXPECT_EQ(got.out, c.want_out);
    EXPECT_EQ(got.out_truncated, c.truncated);
  }
}

TEST(ProcessTest, StartFailures) {
  TempDir dir;
  Options in_missing_dir = Shell("true");
  in_missing_dir.dir = dir.Join("missing");
  EXPECT_EQ(Start(in_missing_dir).error().Message(),
            "chdir " + dir.Join("missing") + ": no such file or directory");
  EXPECT_EQ(Start(Options()).error(), ErrNoCommand);
}

TEST(ProcessTest, ProgramPathIsSeparateFromArgumentZero) {
  const std::string script = "tr '\\0' ' ' < /proc/$$/cmdline; echo";
  struct Case {
    const char* name;
    std::string path;
    std::string want_error;
  };
  const Case cases[] = {
      {"absolute path", "/bin/sh", ""},
      {"name looked up in PATH", "sh", ""},
      {"missing program named in the error", "/nonexistent/sh", "fork/exec /nonexistent/sh: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = Shell(script);
    options.path = c.path;
    options.argv[0] = "renamed";
    options.out = Stdio::Pipe();
    Captured got = Capture(Background(), options, Duration(), 1 << 16);
    EXPECT_EQ(got.error.Message(), c.want_error);
    EXPECT_EQ(got.out, c.want_error.empty() ? "renamed -c " + script + " \n" : "");
  }
}

TEST(ProcessTest, TimeoutKillsWholeGroupAfterGrace) {
  FakeClock clock;
  // The shell reports SIGTERM and carries on; its background child ignores
  // SIGTERM entirely. Only SIGKILL to the group ends both.
  Options options = Shell(
      "trap 'echo term' TERM; (trap '' TERM; exec sleep 1000) >/dev/null & echo $!; "
      "while :; do wait; done");
  options.out = Stdio::Pipe();
  options.new_process_group = true;
  options.kill_grace = 5 * Second;
  Result<Process> started = Start(options);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  Process& child = *started;

  const pid_t grandchild = std::stoi(ReadLine(child.stdout_fd()));
  const int grandchild_fd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(grandchild_fd, 0);

  Error waited;
  std::thread waiter([&] { waited = child.Wait(WithClock(Background(), clock), Second); });
  clock.BlockUntil(1);  // the timeout is scheduled
  clock.Advance(Second);
  EXPECT_EQ(ReadLine(child.stdout_fd()), "term");
  clock.BlockUntil(1);  // the grace period is scheduled
  clock.Advance(5 * Second);
  waiter.join();

  EXPECT_EQ(waited.Message(), "signal: killed");
  EXPECT_TRUE(Is(waited, ErrDeadlineExceeded));
  EXPECT_TRUE(Ends(grandchild_fd));
  ::close(grandchild_fd);
  EXPECT_EQ(child.Wait(Background()), ErrWaitDone);
}

TEST(ProcessTest, CancelKillsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  Options options = Shell("exec sleep 1000");
  Result<Process> child = Start(options);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  cancel();
  Error err = child->Wait(ctx);
  EXPECT_EQ(err.Message(), "signal: killed");
  EXPECT_TRUE(Is(err, ErrCanceled));
}

TEST(ProcessTest, CaptureEndsWithItsContextWhileAnotherProcessHoldsTheOutput) {
  // A process outside the child's group keeps the output pipe open after the
  // child is killed, as a server that a client handed its output to does. It
  // tells the test it runs and ends when the test tells it to.
  TempDir dir;
  const std::string ready = dir.Join("ready"), done = dir.Join("done");
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(done.c_str(), 0600), 0);
  Options options = Shell("setsid sh -c 'echo > " + ready + "; read x < " + done + "' & exec sleep 1000");
  options.out = Stdio::Pipe();
  options.new_process_group = true;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    std::ifstream(ready).get();
    cancel();
  });
  Captured got = Capture(ctx, std::move(options), Duration(), 1 << 20);
  canceller.join();
  EXPECT_TRUE(Is(got.error, ErrCanceled)) << got.error.Message();
  // The holder ends; without a reader there is nobody to tell.
  if (int fd = ::open(done.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
    EXPECT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  }
}

TEST(ProcessTest, ChildInheritsNoOtherDescriptors) {
  TempDir dir;
  const std::string lock_path = dir.Join("lock");
  // Deliberately inheritable: the child must still not get it.
  int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  Options options = Shell("read line");
  options.in = Stdio::Pipe();
  Result<Process> child = Start(options);
  ASSERT_TRUE(child.ok()) << child.error().Message();

  ::close(held);  // the child still runs, blocked on its input
  int other = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the child kept the lock file open";
  ::close(other);

  child->CloseStdin();
  EXPECT_EQ(child->Wait(Background()).Message(), "exit status 1");  // read hit end of input
}

TEST(ProcessTest, DestroyingUnwaitedChildKillsItsGroup) {
  Options options = Shell("sleep 1000 & echo $!; wait");
  options.out = Stdio::Pipe();
  options.new_process_group = true;
  int grandchild_fd = -1;
  {
    Result<Process> child = Start(options);
    ASSERT_TRUE(child.ok()) << child.error().Message();
    grandchild_fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(ReadLine(child->stdout_fd())), 0));
    ASSERT_GE(grandchild_fd, 0);
  }
  EXPECT_TRUE(Ends(grandchild_fd));
  ::close(grandchild_fd);
}

}  // namespace
}  // namespace base::process
