#include "server/internal/ptyorch/stale_clients.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/process/process.h"

namespace corvanta::ptyorch::detail {
namespace {

constexpr int kSelf = 500;
constexpr int kDeadServer = 777;
constexpr int kLiveServer = 888;
const std::string kBoot = "thisrun";

processOps FakeOps(std::vector<processSnapshot> listing, std::vector<int>* killed) {
  processOps ops;
  ops.listProcesses = [listing] { return base::Result<std::vector<processSnapshot>>(listing); };
  ops.kill = [killed](int pid) {
    killed->push_back(pid);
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
  ops.kill = [](int pid) { return pid == 11 ? base::New("denied") : base::Error(); };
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
  ops.killPid = [&](int pid) {
    kill_pids.push_back(pid);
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

}  // namespace
}  // namespace corvanta::ptyorch::detail
