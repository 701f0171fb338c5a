#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/sync/chan.h"
#include "server/internal/shellsession/loginshell.h"
#include "server/internal/shellsession/service.h"
#include "testing/tempdir.h"

namespace corvanta::shellsession {
namespace {

std::string MakeExecutable(corvanta::testing::TempDir& dir, const std::string& name, mode_t mode = 0755) {
  const std::string p = dir.Join(name);
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), mode);
  return p;
}

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LoginShellTest, ResolveFallsBackToPasswordFileThenBinSh) {
  corvanta::testing::TempDir dir;
  const std::string zsh = MakeExecutable(dir, "zsh");
  const std::string fish = MakeExecutable(dir, "fish");
  const std::string plain = MakeExecutable(dir, "plain", 0644);
  auto passwd = [](std::string shell) {
    return [shell]() -> base::Result<std::string> { return shell; };
  };
  struct Case {
    std::string shell_env;
    std::function<base::Result<std::string>()> passwd_shell;
    std::string path, arg0;
  };
  const std::vector<Case> cases = {
      {zsh, passwd(fish), zsh, "-zsh"},
      {dir.path(), passwd(fish), fish, "-fish"},            // a directory
      {"zsh", passwd(fish), fish, "-fish"},                 // relative
      {plain, passwd(""), "/bin/sh", "-sh"},                // not executable, nothing in passwd
      {dir.path(), passwd(dir.path()), "/bin/sh", "-sh"},   // both directories
      {"", [] { return base::Result<std::string>(base::New("no passwd")); }, "/bin/sh", "-sh"},
  };
  for (const Case& c : cases) {
    loginShellResolver r{Env({{"SHELL", c.shell_env}}), c.passwd_shell};
    EXPECT_EQ(r.resolve(), std::make_pair(c.path, c.arg0)) << c.shell_env;
  }

  const std::string file = dir.Join("passwd");
  std::ofstream(file) << "root:x:0:0:root:/root:/bin/bash\nshort:x:1000\nme:x:1000:1000::/home/me: /usr/bin/zsh \n";
  EXPECT_EQ(*passwdShellForUID("1000", file), "/usr/bin/zsh");
  EXPECT_EQ(*passwdShellForUID("0", file), "/bin/bash");
  EXPECT_EQ(*passwdShellForUID("42", file), "");
  EXPECT_FALSE(passwdShellForUID("0", dir.Join("missing")).ok());
}

TEST(LoginShellTest, EnvironmentEndsWithOneTermLangAndDropsServerVariables) {
  const std::vector<std::string> environ = {"PATH=/bin",         "TERM=dumb",        "CORVANTA_TOKEN=secret",
                                            "LANG=C",            "TMUX=/tmp/t,1,0",  "TMUX_PANE=%1",
                                            "NOTIFY_SOCKET=/run/x", "LC_ALL=C",      "TMUX_TMPDIR=/tmp",
                                            "CORVANTA_TOKENS=kept"};
  EXPECT_EQ(loginShellEnv(environ, "xterm-256color", "en_US.UTF-8"),
            (std::vector<std::string>{"PATH=/bin", "TMUX_TMPDIR=/tmp", "CORVANTA_TOKENS=kept", "TERM=xterm-256color",
                                      "LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"}));
  EXPECT_EQ(effectiveTermLang(" ", "", Env({{"TERM", "screen"}, {"LANG", "de_DE.UTF-8"}})),
            std::make_pair(std::string("screen"), std::string("de_DE.UTF-8")));
  EXPECT_EQ(effectiveTermLang("", "", Env({})), std::make_pair(std::string("xterm-256color"), std::string("en_US.UTF-8")));
  EXPECT_FALSE(probePTY());
}

// A shell stand-in: a PTY core over a real PTY, without a process.
class FakePTY : public PTYSession {
 public:
  FakePTY() {
    int master = -1;
    EXPECT_EQ(::openpty(&master, &slave_, nullptr, nullptr, nullptr), 0);
    auto file = ptyproc::PreparePollableMaster(master, "fake");
    EXPECT_TRUE(file.ok());
    core_ = ptyproc::Session::New("fake", *file, 80, 24, base::Hour);
  }
  ~FakePTY() override {
    Finish();
    ::close(slave_);
  }
  std::shared_ptr<ptyproc::Session> Core() override { return core_; }
  void SetHostPalette(PalettePtr p) override { palette_ = std::move(p); }
  PalettePtr HostPalette() override { return palette_; }
  void ReadLoop() override {}
  void Finish() override { core_->FinishOnce(nullptr, nullptr, nullptr, nullptr); }

 private:
  int slave_ = -1;
  std::shared_ptr<ptyproc::Session> core_;
  PalettePtr palette_;
};

class ServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> NewFake() {
    return NewServiceWithHooks("", "", Env({{"SHELL", "/bin/sh"}, {"HOME", "/home/me"}}), &clock_, "inst",
                               [this](const std::string& id, const std::string&, const std::string&, const std::string&,
                                      const std::string&, const EnvLookup&,
                                      const loginShellResolver&) -> base::Result<std::shared_ptr<PTYSession>> {
                                 spawned_.push_back(id);
                                 if (fail_spawn_) return base::New("start login shell /bin/sh: boom");
                                 return std::static_pointer_cast<PTYSession>(std::make_shared<FakePTY>());
                               },
                               [] { return base::Error(); });
  }
  std::string Create(Service& s, const std::string& name, const std::string& cwd = "") {
    auto r = s.Create(base::Background(), name, cwd);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? std::get<0>(*r) + "|" + std::get<2>(*r) : "";
  }

  base::FakeClock clock_{base::Time::Unix(1'800'000'000)};
  std::vector<std::string> spawned_;
  bool fail_spawn_ = false;
};

TEST_F(ServiceTest, NumbersNamesAndLifecycle) {
  auto s = NewFake();
  EXPECT_EQ(Create(*s, "", "/home/me/src/app"), "sh-1|app");
  EXPECT_FALSE(s->Kill(base::Background(), "sh-1"));
  EXPECT_EQ(Create(*s, "  work  "), "sh-2|  work  ");
  EXPECT_EQ(Create(*s, "", "/home/me/src/app/"), "sh-3|app");
  EXPECT_EQ(Create(*s, "  ", "/srv/app"), "sh-4|app-2");
  EXPECT_EQ(Create(*s, ""), "sh-5|sh-5");
  EXPECT_EQ(Create(*s, "", "~"), "sh-6|Home");

  auto missing = s->Kill(base::Background(), "sh-1");
  EXPECT_TRUE(base::Is(missing, ErrSessionNotFound));
  EXPECT_EQ(missing.Message(), "shell session sh-1: tmux session not found");
  EXPECT_EQ(s->Rename(base::Background(), "sh-2", "   ").Message(), ErrInvalidName.Message());
  EXPECT_FALSE(s->Rename(base::Background(), "sh-2", "  renamed "));
  EXPECT_EQ(s->Lookup("sh-2")->name, "renamed");

  auto ev = s->Snapshot();
  ASSERT_FALSE(ev.Err);
  ASSERT_EQ(ev.Sessions.size(), 5u);
  const auto& first = ev.Sessions[0];
  EXPECT_EQ(first.identity.Backend, "shell");
  EXPECT_EQ(first.identity.Instance, "inst");
  EXPECT_EQ(first.Created, "2027-01-15T08:00:00Z");
  EXPECT_TRUE(first.Attached);
  EXPECT_EQ(first.capabilities.CreateWorkspace, std::optional<bool>(true));
  EXPECT_EQ(first.capabilities.ZoomPane, std::optional<bool>(false));
  EXPECT_FALSE(first.capabilities.ScreenSelect.has_value());
  EXPECT_EQ(s->BackendInstanceID(), first.identity.BackendInstanceID());

  // A shell that ends by itself leaves the table and wakes observers.
  base::Signal changed = s->Observe();
  s->Lookup("sh-3")->session->Finish();
  changed.Wait();
  while (s->Lookup("sh-3")) s->Observe().Wait();

  HTTPSessions http{s};
  auto listed = http.ListSessionDTOs(base::Background());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 4u);
  EXPECT_TRUE(base::Is(http.RequireSession(base::Background(), "sh-3"), ErrSessionNotFound));
  HTTPSessions none{};
  EXPECT_TRUE(none.ListSessionDTOs(base::Background())->empty());
  EXPECT_EQ(none.CmdCreateSession(base::Background(), "x", "").error().Message(), "session backend unsupported: shell");

  s->Close();
  EXPECT_TRUE(s->Snapshot().Sessions.empty());
  EXPECT_EQ(s->Create(base::Background(), "x", "").error(), ErrServiceUnavailable);
}

TEST_F(ServiceTest, FailedSpawnMakesTheBackendUnhealthyUntilTheNextSuccess) {
  auto s = NewFake();
  fail_spawn_ = true;
  EXPECT_FALSE(s->Create(base::Background(), "a", "").ok());
  EXPECT_EQ(s->Snapshot().Err.Message(), "start login shell /bin/sh: boom");
  fail_spawn_ = false;
  EXPECT_EQ(Create(*s, "b"), "sh-2|b");
  EXPECT_FALSE(s->Snapshot().Err);
}

TEST_F(ServiceTest, ProviderReportsAtStartAndAfterChanges) {
  auto s = NewFake();
  Provider provider(s);
  base::Chan<sessionmux::ProviderEvent> events(16);
  auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Background(), clock_));
  base::Error result;
  std::thread watcher([&, ctx = ctx] {
    result = provider.Watch(ctx, [&](const sessionmux::ProviderEvent& ev) { events.Send(ev); });
  });
  EXPECT_TRUE(events.Recv()->Sessions.empty());
  Create(*s, "one");
  EXPECT_EQ(events.Recv()->Sessions.size(), 1u);
  cancel();
  watcher.join();
  EXPECT_TRUE(base::Is(result, base::ErrCanceled));
}

TEST(PaletteTest, FollowsTheClientThatTypedLast) {
  auto pty = std::make_shared<FakePTY>();
  liveSession live;
  live.session = pty;
  auto pa = std::make_shared<hostcolors::Palette>();
  auto pb = std::make_shared<hostcolors::Palette>();
  live.claimHostPalette(1, pa);
  live.claimHostPalette(2, pb);
  EXPECT_EQ(pty->HostPalette(), pb);
  live.touchHostPalette(1);
  EXPECT_EQ(pty->HostPalette(), pa);
  live.releaseHostPalette(1);
  EXPECT_EQ(pty->HostPalette(), pb);
  live.releaseHostPalette(2);
  EXPECT_EQ(pty->HostPalette(), nullptr);

  const std::string reply = "\x1b]11;rgb:0000/0000/0000\x1b\\";
  EXPECT_EQ(live.dropAnsweredColorReplies("a" + reply + "b"), "a" + reply + "b") << "no palette: unchanged";
  live.claimHostPalette(3, pa);
  EXPECT_EQ(live.dropAnsweredColorReplies("a" + reply + "b"), "ab");
}

TEST(SpawnTest, LoginShellStartsWithTheNoticeAndLeavesWhenItExits) {
  corvanta::testing::TempDir home;
  auto s = NewService("xterm-256color", "C.UTF-8", Env({{"SHELL", "/bin/sh"}, {"HOME", home.path()}}));
  auto created = s->Create(base::Background(), "", "");
  ASSERT_TRUE(created.ok()) << created.error().Message();
  auto live = s->Lookup("sh-1");
  ASSERT_TRUE(live);
  auto core = live->session->Core();
  auto [latest, chunks] = core->Proc.History->Snapshot();
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].Seq, 1u);
  EXPECT_EQ(chunks[0].Data, FallbackNotice());
  EXPECT_EQ(FallbackNotice().substr(0, 58), "Corvanta is using the built-in shell fallback backend.\r\n\r\n");
  EXPECT_TRUE(FallbackNotice().ends_with("persistent multiplexed sessions.\r\n"));

  // Started as a login shell: argument zero is "-" and the base name.
  ASSERT_FALSE(core->WriteInputContext(base::Background(), "echo \"[$0]\"\nexit\n"));
  std::string output;
  for (uint64_t pos = 0;;) {
    auto r = core->Proc.History->ReadAfter(pos, 1 << 20);
    for (const auto& c : r.Chunks) output += c.Data;
    pos = r.Through;
    if (r.Closed && pos >= r.Latest) break;
    core->Proc.History->WaitChan(pos).Wait();
  }
  EXPECT_NE(output.find("[-sh]"), std::string::npos) << output;
  while (s->Lookup("sh-1")) s->Observe().Wait();
  EXPECT_TRUE(core->Exited.load());
}

// A directory the request asked for that cannot be entered fails that
// request only; a home directory that cannot be entered is the host's fault.
TEST(SpawnTest, OnlyFailuresNotOfTheRequestTurnTheBackendUnhealthy) {
  corvanta::testing::TempDir home;
  const std::string missing = home.Join("missing");
  std::string home_dir = home.path();
  auto s = NewService("xterm-256color", "C.UTF-8", [&home_dir](const std::string& name) -> std::optional<std::string> {
    if (name == "SHELL") return "/bin/sh";
    if (name == "HOME") return home_dir;
    return std::nullopt;
  });
  auto own = s->Create(base::Background(), "", missing);
  ASSERT_FALSE(own.ok());
  EXPECT_NE(own.error().Message().find("chdir " + missing), std::string::npos) << own.error().Message();
  EXPECT_FALSE(s->Snapshot().Err) << s->Snapshot().Err.Message();

  home_dir = missing;
  auto host = s->Create(base::Background(), "", "");
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(s->Snapshot().Err.Message(), host.error().Message());
  s->Close();
}

// The children of this process, collected or not, from every thread.
std::set<std::string> Children() {
  std::set<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (std::string pid; in >> pid;) out.insert(pid);
  }
  return out;
}

TEST(SpawnTest, FailedSpawnLeavesNoProcess) {
  corvanta::testing::TempDir home;
  const auto before = Children();
  auto spawned = spawnLoginShell("sh-9", "g", home.path() + "/missing", "", "", Env({{"SHELL", "/bin/sh"}}), {});
  ASSERT_FALSE(spawned.ok());
  EXPECT_TRUE(spawned.error().Message().starts_with("start login shell /bin/sh: ")) << spawned.error().Message();
  EXPECT_EQ(Children(), before);
}

}  // namespace
}  // namespace corvanta::shellsession
