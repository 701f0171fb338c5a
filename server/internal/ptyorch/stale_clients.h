// Finding and removing tmux client processes that earlier server runs left
// behind. A process is ours only by the marker environment we put on every
// tmux client we start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace corvanta::ptyorch {

// At start-up, before the tmux state is bootstrapped: kills marked tmux
// clients of earlier runs on this socket whose server is gone.
void CleanupStaleOrphanTmuxAttaches(const base::Context& ctx, std::string_view socket_path);
// Collects exited children inherited from the run this process replaced.
void ReapInheritedZombies();

namespace detail {

inline constexpr base::Duration kPsTimeout = 5 * base::Second;

struct processSnapshot {
  int pid = 0;
  int ppid = 0;
  std::string command;  // the command line followed by the environment
  // Clock ticks after boot, read from /proc before the listing; 0 when
  // unknown. A pid with this start time at the kill is the process listed.
  uint64_t startTime = 0;
};

// A listed process is not the one running under its pid any more, or never
// was a tmux client of this user.
inline const base::Error& ErrProcessChanged = base::Sentinel("process changed since the listing");

struct tmuxClientInfo {
  int pid = 0;
  std::string name;
  bool controlMode = false;
  bool operator==(const tmuxClientInfo&) const = default;
};

struct orphanAttachProcess {
  int pid = 0;
  int ppid = 0;
  std::string command;
  std::string bootID;
  std::string socket;
  int serverPID = 0;  // 0 when absent or not a number
};

// The process operations of the orphan clean-up; tests replace them.
struct processOps {
  std::function<base::Result<std::vector<processSnapshot>>()> listProcesses;
  std::function<base::Error(const processSnapshot& listed)> kill;
  std::function<bool(int pid)> alive;
  int ownPID = 0;
  std::string bootID;  // this run's
};
// The real ones: ps, SIGKILL, signal 0, this process and this run.
processOps defaultProcessOps();

base::Result<std::vector<processSnapshot>> listProcessSnapshots();
// The start time of every process /proc shows, by pid.
std::map<int, uint64_t> processStartTimes();
// Nothing for a blank line.
base::Result<std::optional<processSnapshot>> parseProcessSnapshot(std::string_view line);
std::string processEnvValue(const processSnapshot& snapshot, std::string_view name);

std::optional<orphanAttachProcess> parseMarkedTmuxAttachProcess(int pid, int ppid, std::string_view command,
                                                                bool want_control, std::string_view marker_name,
                                                                std::string_view marker_value,
                                                                std::string_view boot_id_name,
                                                                std::string_view socket_name,
                                                                std::string_view server_pid_name, int own_pid);
std::optional<orphanAttachProcess> parseOrphanTmuxAttachProcess(int pid, int ppid, std::string_view command,
                                                                int own_pid);
bool shouldKillOrphanTmuxAttach(const orphanAttachProcess& process, std::string_view socket_path,
                                const processOps& ops);
// (number killed, errors joined).
std::pair<int, base::Error> cleanupOrphanTmuxAttaches(const base::Context& ctx, std::string_view socket_path,
                                                      const processOps& ops);
void reportOrphanCleanup(int killed, const base::Error& err);

// Kills the listed process after confirming through a pidfd and /proc that
// it is still the same tmux client of this user; ErrProcessChanged if not.
base::Error killProcess(const processSnapshot& listed);
// Nothing when `pid` runs a tmux client of this user started at
// `start_time`; ErrProcessChanged otherwise.
base::Error confirmListedTmuxClient(int pid, uint64_t start_time);
void reapKilledChild(int pid);
bool processAliveProbe(int pid);

// (clients, malformed lines).
std::pair<std::vector<tmuxClientInfo>, std::vector<std::string>> parseTmuxClientLines(
    const std::vector<std::string>& lines);
bool staleClientRecyclable(const processSnapshot& snapshot, bool control_mode, const std::function<bool(int)>& alive,
                           int own_pid, const std::string& boot_id);

struct staleSweepOps {
  std::function<base::Result<std::vector<tmuxClientInfo>>(const base::Context&)> listClients;  // required
  std::function<base::Result<std::vector<processSnapshot>>()> listProcesses;                   // required
  std::function<base::Error(const base::Context&, const std::string& name)> killClient;
  std::function<base::Error(const processSnapshot& listed)> killPid;
  std::function<bool(int pid)> alive;
  std::set<int> ownPIDs;  // this run's clients: never touched
  int selfPID = 0;
  std::string bootID;
};
// (number recycled, error).
std::pair<int, base::Error> sweepStaleTmuxClients(const base::Context& ctx, const staleSweepOps& ops);

}  // namespace detail
}  // namespace corvanta::ptyorch
