// The command channel against a scripted peer that stands in for tmux: the
// test reads what the client writes and answers line by line, or not at all.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "gtest/gtest.h"
#include "server/internal/applog/content.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/tmuxcli/tmuxcli.h"
#include "server/internal/tmuxcontrol/session.h"
#include "testing/tempdir.h"

namespace corvanta::tmuxcontrol {
namespace {

// Guards against a hang only; nothing in these tests waits for it to pass.
constexpr int kHangGuardMs = 20000;

std::vector<std::string> readLines(const std::string& path, char sep = '\n') {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line, sep);) out.push_back(line);
  return out;
}

// A peer whose process only sleeps: the test reads the client's commands
// from the child's standard input and writes replies into its standard
// output, through /proc.
class FakePeer {
 public:
  FakePeer() {
    EXPECT_EQ(::mkfifo(dir.Join("pid").c_str(), 0600), 0);
    const std::string script = "#!/bin/sh\n"
                               "printf '%s\\n' \"$@\" > '" + dir.Join("argv") + "'\n"
                               "cat /proc/$$/environ > '" + dir.Join("env") + "'\n"
                               // In a subshell, so that our own standard output is
                               // never the FIFO when the test looks at it.
                               "(echo $$ > '" + dir.Join("pid") + "')\n"
                               "exec sleep 1000\n";
    const int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ::close(fd);
  }
  ~FakePeer() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  std::string path() const { return dir.Join("tmux"); }

  StartOptions Options() {
    StartOptions o;
    o.SessionID = "$3";
    o.TmuxPath = path();
    o.SocketPath = dir.Join("sock");
    o.Environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
    o.Clock = &clock;
    o.ReadPollInterval = 5 * base::Millisecond;
    return o;
  }

  // Starts the client on its own thread; returns once the peer runs.
  std::future<base::Result<std::shared_ptr<Session>>> Start(StartOptions o) {
    auto f = std::async(std::launch::async, [o = std::move(o)] { return StartSession(o); });
    Connect();
    return f;
  }

  // Starts the client and sends tmux's start-up block.
  std::shared_ptr<Session> StartReady(StartOptions o) {
    auto f = Start(std::move(o));
    Write("%begin 1 0 0\n%end 1 0 0\n");
    base::Result<std::shared_ptr<Session>> s = f.get();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }

  void Connect() {
    const int fd = ::open(dir.Join("pid").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string text;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, kHangGuardMs), 1) << "peer never started";
      char buf[32];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<size_t>(n));
      if (n == 0 || text.find('\n') != std::string::npos) break;
    }
    ::close(fd);
    pid_ = std::stoi(text);
    in_ = ::open(("/proc/" + std::to_string(pid_) + "/fd/0").c_str(), O_RDONLY | O_CLOEXEC);
    out_ = ::open(("/proc/" + std::to_string(pid_) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(in_, 0);
    ASSERT_GE(out_, 0);
  }

  // Closes this side of tmux's output: it ends once the peer is gone.
  void CloseOutput() {
    ::close(out_);
    out_ = -1;
  }

  void Write(const std::string& text) const {
    ASSERT_EQ(::write(out_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next line the client wrote to tmux.
  std::string ReadCommand() {
    for (;;) {
      const size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, kHangGuardMs) != 1) return "<nothing written>";
      char buf[4096];
      const ssize_t n = ::read(in_, buf, sizeof buf);
      if (n <= 0) return "<closed>";
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  // Runs `command` on `s`, checks what reached the peer and answers it.
  Reply Roundtrip(Session& s, const base::Context& ctx, const std::string& command, const std::string& reply,
                  const std::string& written = "") {
    auto got = std::async(std::launch::async, [&] { return s.runCommand(ctx, command); });
    EXPECT_EQ(ReadCommand(), written.empty() ? command : written);
    Write(reply);
    return got.get();
  }

  // Sends "first" and gives up on it before tmux answers.
  void Abandon(Session& s) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto first = std::async(std::launch::async, [&, ctx = ctx] { return s.runCommand(ctx, "first"); });
    EXPECT_EQ(ReadCommand(), "first");
    cancel();
    EXPECT_EQ(first.get().Err, base::ErrCanceled);
  }

  pid_t pid() const { return pid_; }
  bool Alive() const { return ::kill(pid_, 0) == 0; }

  testing::TempDir dir;
  base::FakeClock clock;

 private:
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  std::string buffered_;
};

TEST(StartSession, CommandLineAndEnvironment) {
  struct Case {
    std::string socket;
    std::vector<std::string> argv;
    std::string marker_socket;
  };
  const Case cases[] = {
      {"/tmp/x", {"-u", "-S", "/tmp/x", "-C", "attach-session", "-t", "$3"}, "/tmp/x"},
      {"  ", {"-u", "-C", "attach-session", "-t", "$3"}, "/tmp/from-tmux-var"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    FakePeer peer;
    StartOptions o = peer.Options();
    o.SocketPath = c.socket;
    o.Environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=dumb"}; };
    o.Lookup = [](const std::string& name) { return name == "TMUX" ? "/tmp/from-tmux-var,1,0" : ""; };
    o.Term = " xterm-256color ";
    o.Lang = "en_US.UTF-8";
    o.ServerPID = [] { return pid_t{4242}; };
    std::shared_ptr<Session> s = peer.StartReady(o);
    ASSERT_TRUE(s);
    EXPECT_EQ(readLines(peer.dir.Join("argv")), c.argv);

    // The inherited TERM is replaced in place; the markers, then LANG and
    // LC_ALL follow.
    std::vector<std::string> want = {"PATH=/usr/bin:/bin", "TERM=xterm-256color"};
    want = tmuxcli::AppendControlMarkerEnvForSocket(want, "$3", 4242, c.marker_socket);
    want.push_back("LANG=en_US.UTF-8");
    want.push_back("LC_ALL=en_US.UTF-8");
    EXPECT_EQ(readLines(peer.dir.Join("env"), '\0'), want);
    EXPECT_EQ(s->ControlPID(), peer.pid());
    s->Close();
  }
}

TEST(StartSession, SilentPeerTimesOutAndLeavesNoChild) {
  FakePeer peer;
  auto started = peer.Start(peer.Options());
  peer.clock.BlockUntil(1);  // the start-up wait is armed
  peer.clock.Advance(kStartTimeout);
  base::Result<std::shared_ptr<Session>> s = started.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), ErrStartTimeout);
  EXPECT_EQ(s.error().Message(), "timed out waiting for tmux control session");
  EXPECT_FALSE(peer.Alive());
}

TEST(StartSession, PeerThatEndsDuringStartFails) {
  FakePeer peer;
  auto started = peer.Start(peer.Options());
  ::kill(peer.pid(), SIGKILL);
  base::Result<std::shared_ptr<Session>> s = started.get();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error(), ErrStartTimeout);
}

struct LogEntry {
  std::string command, result;
  bool operator==(const LogEntry&) const = default;
};

// Records the command log.
struct CommandRecorder {
  CommandLog Func() {
    return [this](std::string_view, std::string_view command, std::string_view result) {
      std::lock_guard lock(mu);
      entries.push_back({std::string(command), std::string(result)});
    };
  }
  std::vector<LogEntry> Entries() {
    std::lock_guard lock(mu);
    return entries;
  }
  std::mutex mu;
  std::vector<LogEntry> entries;
};

TEST(CommandChannel, ReplyBlocks) {
  struct Case {
    std::string name;
    std::string reply;
    std::vector<std::string> lines;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"lines", "%begin 2 1 1\na\nb\n%end 2 1 1\n", {"a", "b"}, ""},
      {"error text", "%begin 2 1 1\ncan't find pane: %9\n%error 2 1 1\n", {"can't find pane: %9"},
       "can't find pane: %9"},
      {"empty error", "%begin 2 1 1\n%error 2 1 1\n", {}, "tmux control command failed"},
      // Inside a reply, "%" and a digit is output; "%" and a letter is a
      // notice even there.
      {"pane ids and notices", "%begin 2 1 1\n%5\n%window-add @4\n%6\n%end 2 1 1\n", {"%5", "%6"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    std::vector<std::string> notices;
    StartOptions o = peer.Options();
    o.LogNotification = [&](std::string_view, std::string_view line) { notices.emplace_back(line); };
    std::shared_ptr<Session> s = peer.StartReady(o);
    ASSERT_TRUE(s);
    Reply r = peer.Roundtrip(*s, base::Background(), "list-panes", c.reply);
    EXPECT_EQ(r.Lines, c.lines);
    EXPECT_EQ(r.Err.Message(), c.error);
    EXPECT_TRUE(s->Available());
    if (c.name == "pane ids and notices") {
      EXPECT_EQ(notices, std::vector<std::string>{"%window-add @4"});
    }
    s->Close();
  }
}

TEST(CommandChannel, ConditionalWaitsForItsMarkerAcrossBlocks) {
  FakePeer peer;
  std::shared_ptr<Session> s = peer.StartReady(peer.Options());
  ASSERT_TRUE(s);
  for (int n = 1; n <= 2; ++n) {
    const std::string marker = "corvanta-if-shell-end-" + std::to_string(n);
    auto reply = std::async(std::launch::async, [&] {
      return s->runIfShell(base::Background(), "$3", "#{window_active}", "select-pane -t %1", "");
    });
    const ifShellCommand cmd{"$3", "#{window_active}", "select-pane -t %1", ""};
    EXPECT_EQ(peer.ReadCommand(), cmd.wireCommand(marker));
    // if-shell's own block, one for the branch's command, one for the marker.
    peer.Write("%begin 2 1 1\n%end 2 1 1\n");
    peer.Write("%begin 2 2 1\nout\n%end 2 2 1\n");
    peer.Write("%begin 2 3 1\n" + marker + "\n%end 2 3 1\n");
    Reply r = reply.get();
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Lines, std::vector<std::string>{"out"});
  }
  // The same context value on a different text sends that text plainly.
  const ifShellCommand cmd{"$3", "1", "a", ""};
  EXPECT_FALSE(peer.Roundtrip(*s, base::WithValue(base::Background(), ifShellContextKey(), cmd), "display-message x",
                              "%begin 2 4 1\n%end 2 4 1\n")
                   .Err);
  s->Close();
}

TEST(CommandChannel, AbandonedReplyHoldsTheChannelUntilItArrives) {
  FakePeer peer;
  std::shared_ptr<Session> s = peer.StartReady(peer.Options());
  ASSERT_TRUE(s);
  peer.Abandon(*s);

  // Were the slot freed at once, "second" would be written now and take the
  // late reply of "first" for its own.
  auto second = std::async(std::launch::async, [&] { return s->runCommand(base::Background(), "second"); });
  peer.Write("%begin 2 1 1\nlate\n%end 2 1 1\n");
  EXPECT_EQ(peer.ReadCommand(), "second");
  peer.Write("%begin 2 2 1\nmine\n%end 2 2 1\n");
  EXPECT_EQ(second.get().Lines, std::vector<std::string>{"mine"});
  EXPECT_TRUE(s->Available());
  s->Close();
}

TEST(CommandChannel, ReplyTooLateClosesTheClient) {
  FakePeer peer;
  std::shared_ptr<Session> s = peer.StartReady(peer.Options());
  ASSERT_TRUE(s);
  peer.Abandon(*s);
  peer.clock.BlockUntil(1);  // the drain's limit is armed
  peer.clock.Advance(kLateReplyLimit);
  Reply next = s->runCommand(base::Background(), "second");
  EXPECT_EQ(next.Err, ErrEndOfInput);
  s->Close();  // waits for the drain's own close to finish
  EXPECT_FALSE(s->Available());
  EXPECT_EQ(s->CloseReason(), ErrEndOfInput);
  EXPECT_FALSE(peer.Alive());
}

TEST(CommandChannel, GenerationFence) {
  struct Case {
    std::string recorded, expected;
    bool sent;
  };
  const Case cases[] = {
      {"12:345", "12:345", true},
      {"12:345", " 12:345 ", true},
      {"12:345", "12:346", false},
      {"12:345", "12", false},
      {"", "12:345", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded + " / " + c.expected);
    FakePeer peer;
    StartOptions o = peer.Options();
    o.ServerGeneration = c.recorded;
    std::shared_ptr<Session> s = peer.StartReady(o);
    ASSERT_TRUE(s);
    const base::Context ctx = tmuxcli::WithExpectedServerGeneration(base::Background(), c.expected);
    if (c.sent) {
      EXPECT_FALSE(peer.Roundtrip(*s, ctx, "fenced", "%begin 2 1 1\n%end 2 1 1\n").Err);
    } else {
      EXPECT_EQ(s->runCommand(ctx, "fenced").Err, tmuxcli::ErrTmuxServerGenerationMismatch);
    }
    // Nothing was written for a refused command: the next one comes first.
    EXPECT_FALSE(peer.Roundtrip(*s, base::Background(), "probe", "%begin 2 2 1\n%end 2 2 1\n").Err);
    s->Close();
  }
}

TEST(CommandChannel, StaleGenerationRefusalIsRewrapped) {
  FakePeer peer;
  std::shared_ptr<Session> s = peer.StartReady(peer.Options());
  ASSERT_TRUE(s);
  const std::string refusal = "unknown command: " + std::string(tmuxcli::kStaleGenerationMarker);
  Reply r = peer.Roundtrip(*s, base::Background(), "fenced", "%begin 2 1 1\n" + refusal + "\n%error 2 1 1\n");
  EXPECT_TRUE(base::Is(r.Err, tmuxcli::ErrTmuxServerGenerationMismatch));
  EXPECT_EQ(r.Err.Message(), "tmux server generation mismatch: " + refusal);
  s->Close();
}

TEST(CommandChannel, RedactedCommandsHideTheirReplyToo) {
  FakePeer peer;
  CommandRecorder log;
  StartOptions o = peer.Options();
  o.LogCommand = log.Func();
  std::shared_ptr<Session> s = peer.StartReady(o);
  ASSERT_TRUE(s);
  const base::Context secret = applog::WithContentRedaction(base::Background());
  for (const std::string reply : {"%begin 2 1 1\nscreen text\n%end 2 1 1\n", "%begin 2 2 1\nscreen text\n%error 2 2 1\n"}) {
    EXPECT_EQ(peer.Roundtrip(*s, secret, "capture-pane -p", reply).Lines, std::vector<std::string>{"screen text"});
  }
  EXPECT_FALSE(peer.Roundtrip(*s, base::Background(), "list-panes", "%begin 2 3 1\n%1\n%end 2 3 1\n").Err);
  const std::vector<LogEntry> want = {
      {"<redacted>", ""}, {"", "<redacted>"}, {"<redacted>", ""}, {"", "ERROR: <redacted>"},
      {"list-panes", ""}, {"", "%1"},
  };
  EXPECT_EQ(log.Entries(), want);
  s->Close();
}

TEST(CommandChannel, EndOfOutputFailsWaitingCommandsAfterTheLastLine) {
  FakePeer peer;
  std::vector<std::string> notices;
  StartOptions o = peer.Options();
  o.LogNotification = [&](std::string_view, std::string_view line) { notices.emplace_back(line); };
  std::shared_ptr<Session> s = peer.StartReady(o);
  ASSERT_TRUE(s);
  auto reply = std::async(std::launch::async, [&] { return s->runCommand(base::Background(), "wait"); });
  EXPECT_EQ(peer.ReadCommand(), "wait");
  peer.Write("%begin 2 1 1\npartial\n%exit");  // no newline before the end
  peer.CloseOutput();
  ::kill(peer.pid(), SIGKILL);
  Reply r = reply.get();
  EXPECT_TRUE(r.Err);
  EXPECT_FALSE(s->Available());
  s->Close();
  EXPECT_EQ(notices, std::vector<std::string>{"%exit"});
  // Closing again, and commands after the close, change nothing.
  const base::Error reason = s->CloseReason();
  s->Close();
  EXPECT_EQ(s->CloseReason(), reason);
  EXPECT_EQ(s->runCommand(base::Background(), "late").Err, reason);
}

}  // namespace
}  // namespace corvanta::tmuxcontrol
