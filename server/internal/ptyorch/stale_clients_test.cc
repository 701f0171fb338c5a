#include "server/internal/ptyorch/stale_clients.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/process/process.h"
#include "testing/tempdir.h"

namespace corvanta::ptyorch::detail {
namespace {

constexpr int kSelf = 500;
constexpr int kDeadServer = 777;
constexpr int kLiveServer = 888;
const std::string kBoot = "thisrun";

processOps FakeOps(std::vector<processSnapshot> listing, std::vector<int>* killed) {
  processOps ops;
  ops.listProcesses = [listing] { return base::Result<std::vector<processSnapshot>>(listing); };
  ops.kill = [killed](const processSnapshot& p) {
    killed->push_back(p.pid);
    return base::Error();
  };
  ops.alive = [](int pid) { return pid == kLiveServer || pid == kSelf; };
  ops.ownPID = kSelf;
  ops.bootID = kBoot;
  return ops;
}

std::string ControlCommand(const std::string& target, const std::string& socket, int server_pid,
                           const std::string& boot, bool control_flag = true) {
  return "tmux -u -S /tmp/s " + std::string(control_flag ? "-C " : "") + "attach-session -t " + target +
         " CORVANTA_CONTROL_MARKER=corvanta-control-v1 CORVANTA_CONTROL_SOCKET=" + socket +
         " CORVANTA_CONTROL_SERVER_PID=" + std::to_string(server_pid) + " CORVANTA_CONTROL_BOOT_ID=" + boot;
}

TEST(StaleClients, OrphanCleanupKillsOnlyOrphansOfThisSocket) {
  const struct {
    const char* name;
    processSnapshot process;
    bool killed;
  } cases[] = {
      {"orphan of a dead server, socket cleaned", {11, 1, ControlCommand("$4", "/tmp//s", kDeadServer, "old")}, true},
      {"target is a session name", {12, 1, ControlCommand("main", "/tmp/s", kDeadServer, "old")}, false},
      {"not control mode", {13, 1, ControlCommand("$4", "/tmp/s", kDeadServer, "old", false)}, false},
      {"our child of this run", {14, kSelf, ControlCommand("$4", "/tmp/s", kSelf, kBoot)}, false},
      {"our child of the run we replaced", {15, kSelf, ControlCommand("$4", "/tmp/s", kSelf, "old")}, true},
      {"server still alive", {16, 1, ControlCommand("$4", "/tmp/s", kLiveServer, "old")}, false},
      {"another socket", {17, 1, ControlCommand("$4", "/tmp/other", kDeadServer, "old")}, false},
      {"someone else's child", {18, 42, ControlCommand("$4", "/tmp/s", kDeadServer, "old")}, false},
      {"attach client orphan",
       {19, 1,
        "tmux -S /tmp/s -T sync attach-session -t $2 CORVANTA_ATTACH_MARKER=corvanta-attach-v1 "
        "CORVANTA_ATTACH_SOCKET=/tmp/s CORVANTA_ATTACH_SERVER_PID=777 CORVANTA_ATTACH_BOOT_ID=old"},
       true},
  };
  for (const auto& c : cases) {
    std::vector<int> killed;
    auto [count, err] = cleanupOrphanTmuxAttaches(base::Background(), "/tmp/s", FakeOps({c.process}, &killed));
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(count, c.killed ? 1 : 0) << c.name;
    EXPECT_EQ(killed, c.killed ? std::vector<int>{c.process.pid} : std::vector<int>{}) << c.name;
  }
}

TEST(StaleClients, OrphanCleanupErrors) {
  std::vector<int> killed;
  processOps ops = FakeOps({{11, 1, ControlCommand("$4", "/tmp/s", kDeadServer, "old")},
                            {12, 1, ControlCommand("$5", "/tmp/s", kDeadServer, "old")}},
                           &killed);
  ops.kill = [](const processSnapshot& p) { return p.pid == 11 ? base::New("denied") : base::Error(); };
  auto [count, err] = cleanupOrphanTmuxAttaches(base::Background(), "/tmp/s", ops);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(err.Message(), "pid 11: denied");

  auto bad = parseProcessSnapshot("  12 1  ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid ps output line: \"  12 1  \"");
  EXPECT_FALSE(parseProcessSnapshot("x 1 tmux").ok());
  auto blank = parseProcessSnapshot(" \t");
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(blank->has_value());
  auto line = parseProcessSnapshot(" 12   1 tmux  -C   attach ");
  ASSERT_TRUE(line.ok() && line->has_value());
  EXPECT_EQ((*line)->command, "tmux -C attach");
}

TEST(StaleClients, ClientLines) {
  auto [clients, malformed] = parseTmuxClientLines({"12\tclient-1\t1", "", "x\tc\t0", "0\tc\t0", "13\tc", " 14 \t c2 \t 0 "});
  EXPECT_EQ(clients, (std::vector<tmuxClientInfo>{{12, "client-1", true}, {14, "c2", false}}));
  EXPECT_EQ(malformed, (std::vector<std::string>{"x\tc\t0", "0\tc\t0", "13\tc"}));
}

TEST(StaleClients, SweepRecyclesMarkedClientsOfEndedRuns) {
  auto attach = [](int server_pid, const std::string& boot) {
    return "tmux attach-session -t $1 CORVANTA_ATTACH_MARKER=corvanta-attach-v1 CORVANTA_ATTACH_SERVER_PID=" +
           std::to_string(server_pid) + " CORVANTA_ATTACH_BOOT_ID=" + boot;
  };
  staleSweepOps ops;
  ops.listClients = [](const base::Context&) {
    return base::Result<std::vector<tmuxClientInfo>>(std::vector<tmuxClientInfo>{
        {21, "dead-server", false},
        {22, "own-pid-old-run", false},
        {23, "this-run", false},
        {24, "live-server", false},
        {25, "current-child", false},
        {26, "unmarked", false},
        {27, "no-snapshot", false},
    });
  };
  ops.listProcesses = [&] {
    return base::Result<std::vector<processSnapshot>>(std::vector<processSnapshot>{
        {21, 1, attach(kDeadServer, "old")},
        {22, 1, attach(kSelf, "old")},
        {23, 1, attach(kDeadServer, kBoot)},
        {24, 1, attach(kLiveServer, "old")},
        {25, 1, attach(kDeadServer, "old")},
        {26, 1, "tmux attach-session -t $1"},
    });
  };
  std::vector<std::string> kill_clients;
  std::vector<int> kill_pids;
  ops.killClient = [&](const base::Context&, const std::string& name) {
    kill_clients.push_back(name);
    return name == "dead-server" ? base::New("no such client") : base::Error();
  };
  ops.killPid = [&](const processSnapshot& p) {
    kill_pids.push_back(p.pid);
    return base::Error();
  };
  ops.alive = [](int pid) { return pid == kLiveServer; };
  ops.ownPIDs = {25};
  ops.selfPID = kSelf;
  ops.bootID = kBoot;
  auto [count, err] = sweepStaleTmuxClients(base::Background(), ops);
  EXPECT_FALSE(err);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(kill_clients, (std::vector<std::string>{"dead-server", "own-pid-old-run"}));
  EXPECT_EQ(kill_pids, (std::vector<int>{21, 22})) << "a failed kill-client still kills the process";
}

TEST(StaleClients, AliveProbe) {
  EXPECT_TRUE(processAliveProbe(::getpid()));
  EXPECT_TRUE(processAliveProbe(1)) << "init answers, or refuses the probe: alive either way";
  EXPECT_FALSE(processAliveProbe(0));
  base::process::Options o;
  o.argv = {"true"};
  o.env = base::process::Env::Current();
  auto p = base::process::Start(std::move(o));
  ASSERT_TRUE(p.ok());
  const int pid = p->pid();
  ASSERT_FALSE(p->Wait(base::Background()));
  EXPECT_FALSE(processAliveProbe(pid));
}

// A child of this test that /proc shows as a tmux program: a copy of sleep
// named tmux.
struct FakeTmux {
  corvanta::testing::TempDir dir;
  std::optional<base::process::Process> process;
  int pid = 0;

  explicit FakeTmux(const std::string& name = "tmux") {
    const std::string exe = dir.Join(name);
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    base::process::Options o;
    o.path = exe;
    o.argv = {name, "600"};
    o.env = base::process::Env::Current();
    auto started = base::process::Start(std::move(o));
    EXPECT_TRUE(started.ok()) << started.error().Message();
    if (!started.ok()) return;
    process.emplace(std::move(*started));
    pid = process->pid();
  }
  ~FakeTmux() {
    if (!process) return;
    (void)process->SendSignal(SIGKILL);
    (void)process->Wait(base::Background());
  }
  uint64_t StartTime() const { return processStartTimes().at(pid); }
  bool Alive() const {
    // Not yet reaped: a zombie has state Z.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }
};

// The sweep lists a stale client; before the kill its pid passes to another
// process (here: the listed start time is not the running one's). Only the
// process the listing described is signalled.
TEST(StaleClients, AReusedPidIsNotSignalled) {
  FakeTmux now_running;
  ASSERT_GT(now_running.pid, 0);
  const uint64_t start = now_running.StartTime();
  auto sweep = [&](uint64_t listed_start) {
    staleSweepOps ops;
    ops.listClients = [&](const base::Context&) {
      return base::Result<std::vector<tmuxClientInfo>>(std::vector<tmuxClientInfo>{{now_running.pid, "c", false}});
    };
    ops.listProcesses = [&] {
      return base::Result<std::vector<processSnapshot>>(std::vector<processSnapshot>{
          {now_running.pid, 1,
           "tmux attach-session -t $1 CORVANTA_ATTACH_MARKER=corvanta-attach-v1 CORVANTA_ATTACH_SERVER_PID=" +
               std::to_string(kDeadServer) + " CORVANTA_ATTACH_BOOT_ID=old",
           listed_start}});
    };
    ops.killPid = killProcess;
    ops.alive = [](int) { return false; };
    ops.selfPID = kSelf;
    ops.bootID = kBoot;
    return sweepStaleTmuxClients(base::Background(), ops).first;
  };
  EXPECT_EQ(sweep(start - 1), 1);
  EXPECT_TRUE(now_running.Alive()) << "an earlier process under the same pid was listed";
  EXPECT_EQ(sweep(0), 1);
  EXPECT_TRUE(now_running.Alive()) << "no start time was listed";
  EXPECT_EQ(sweep(start), 1);
  EXPECT_FALSE(now_running.Alive()) << "the listed process itself is killed and reaped";
}

TEST(StaleClients, KillConfirmsATmuxProgramOfThisUserStartedAtTheListedTime) {
  FakeTmux tmux;
  FakeTmux other("sleep");
  ASSERT_GT(tmux.pid, 0);
  ASSERT_GT(other.pid, 0);
  EXPECT_FALSE(confirmListedTmuxClient(tmux.pid, tmux.StartTime()));
  EXPECT_EQ(confirmListedTmuxClient(tmux.pid, tmux.StartTime() + 1), ErrProcessChanged);
  EXPECT_EQ(confirmListedTmuxClient(other.pid, other.StartTime()), ErrProcessChanged) << "not tmux";
  // init runs as root, not as a tmux client of ours (or the test runs as root
  // and init is no tmux).
  EXPECT_EQ(confirmListedTmuxClient(1, processStartTimes()[1]), ErrProcessChanged);
  EXPECT_EQ(killProcess({other.pid, 1, "tmux", other.StartTime()}), ErrProcessChanged);
  EXPECT_TRUE(other.Alive());
  EXPECT_FALSE(killProcess({tmux.pid, 1, "tmux", tmux.StartTime()}));
  EXPECT_FALSE(tmux.Alive());
}

}  // namespace
}  // namespace corvanta::ptyorch::detail
