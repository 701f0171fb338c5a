#include "server/internal/ptyorch/stale_clients.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/process/process.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::ptyorch {

namespace {

constexpr std::string_view kControlMarker = "corvanta-control-v1";
constexpr std::string_view kAttachMarker = "corvanta-attach-v1";

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A decimal integer with an optional sign.
base::Result<int> atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || (digits.front() == '-' && digits.size() == 1)) {
    return base::Errorf("parsing %q: invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range) return base::Errorf("parsing %q: value out of range", s);
  if (ec != std::errc() || end != digits.data() + digits.size()) return base::Errorf("parsing %q: invalid syntax", s);
  return v;
}

bool isSessionIDTarget(std::string_view t) {
  if (t.size() < 2 || t.front() != '$') return false;
  for (char c : t.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct markerNames {
  std::string_view marker, markerValue, bootID, socket, serverPID;
};
constexpr markerNames kControlNames{"CORVANTA_CONTROL_MARKER", kControlMarker, "CORVANTA_CONTROL_BOOT_ID",
                                    "CORVANTA_CONTROL_SOCKET", "CORVANTA_CONTROL_SERVER_PID"};
constexpr markerNames kAttachNames{"CORVANTA_ATTACH_MARKER", kAttachMarker, "CORVANTA_ATTACH_BOOT_ID",
                                   "CORVANTA_ATTACH_SOCKET", "CORVANTA_ATTACH_SERVER_PID"};

std::optional<std::string> readProcFile(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  if (!in.is_open()) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

struct procStat {
  std::string comm;
  uint64_t startTime = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ...", the start time 22nd. The
// command name may hold spaces and parentheses: it ends at the last ")".
std::optional<procStat> readProcStat(int pid) {
  std::optional<std::string> text = readProcFile(pid, "stat");
  if (!text) return std::nullopt;
  const size_t open = text->find('('), close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const std::vector<std::string_view> rest = fields(std::string_view(*text).substr(close + 1));
  constexpr size_t kStartTime = 22 - 3;  // fields after the command name start at the 3rd
  if (rest.size() <= kStartTime) return std::nullopt;
  procStat st;
  st.comm = text->substr(open + 1, close - open - 1);
  auto [end, ec] = std::from_chars(rest[kStartTime].data(), rest[kStartTime].data() + rest[kStartTime].size(),
                                   st.startTime);
  if (ec != std::errc() || st.startTime == 0) return std::nullopt;
  return st;
}

// The effective user of a process, from the "Uid:" line of its status.
std::optional<uid_t> readProcEffectiveUID(int pid) {
  std::optional<std::string> text = readProcFile(pid, "status");
  if (!text) return std::nullopt;
  for (const std::string& line : splitLines(*text)) {
    if (!line.starts_with("Uid:")) continue;
    const std::vector<std::string_view> ids = fields(std::string_view(line).substr(4));
    if (ids.size() < 2) return std::nullopt;
    base::Result<int> euid = atoi(ids[1]);
    if (!euid.ok() || *euid < 0) return std::nullopt;
    return static_cast<uid_t>(*euid);
  }
  return std::nullopt;
}

// A tmux program: its command name (tmux may retitle itself "tmux: client")
// or the base name of its executable, which may have been replaced since.
bool runsTmux(int pid, const std::string& comm) {
  if (comm == "tmux" || comm.starts_with("tmux:")) return true;
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<size_t>(n));
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  return base::path::Base(exe) == "tmux";
}

}  // namespace

namespace detail {

processOps defaultProcessOps() {
  processOps ops;
  ops.listProcesses = listProcessSnapshots;
  ops.kill = killProcess;
  ops.alive = processAliveProbe;
  ops.ownPID = static_cast<int>(::getpid());
  ops.bootID = tmuxcli::BootID();
  return ops;
}

std::map<int, uint64_t> processStartTimes() {
  std::map<int, uint64_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    base::Result<int> pid = atoi(e->d_name);
    if (!pid.ok() || *pid <= 0) continue;
    if (std::optional<procStat> st = readProcStat(*pid)) out[*pid] = st->startTime;
  }
  ::closedir(dir);
  return out;
}

base::Result<std::vector<processSnapshot>> listProcessSnapshots() {
  // Read before ps: a process with the same pid and start time at the kill
  // has lived all along, so it is the one ps described.
  const std::map<int, uint64_t> started = processStartTimes();
  base::process::Options po;
  po.argv = {"ps", "eww", "-A", "-o", "pid=,ppid=,command="};
  po.env = base::process::Env::Current();
  po.out = base::process::Stdio::Pipe();
  base::process::Captured c = base::process::Capture(base::Background(), std::move(po), kPsTimeout, 256 << 20);
  if (c.error) return base::Errorf("ps process listing failed: %w", c.error);
  std::vector<processSnapshot> out;
  for (const std::string& line : splitLines(c.out)) {
    base::Result<std::optional<processSnapshot>> parsed = parseProcessSnapshot(line);
    if (!parsed.ok()) return parsed.error();
    if (!*parsed) continue;
    if (auto it = started.find((*parsed)->pid); it != started.end()) (*parsed)->startTime = it->second;
    out.push_back(std::move(**parsed));
  }
  return out;
}

base::Result<std::optional<processSnapshot>> parseProcessSnapshot(std::string_view line) {
  const std::string_view trimmed = base::text::TrimSpace(line);
  if (trimmed.empty()) return std::optional<processSnapshot>();
  const std::vector<std::string_view> f = fields(trimmed);
  if (f.size() < 3) return base::Errorf("invalid ps output line: %q", line);
  base::Result<int> pid = atoi(f[0]);
  if (!pid.ok()) return base::Errorf("invalid ps pid %q: %w", f[0], pid.error());
  base::Result<int> ppid = atoi(f[1]);
  if (!ppid.ok()) return base::Errorf("invalid ps ppid %q: %w", f[1], ppid.error());
  processSnapshot s{*pid, *ppid, {}};
  for (size_t i = 2; i < f.size(); ++i) {
    if (i > 2) s.command += ' ';
    s.command += f[i];
  }
  return std::optional<processSnapshot>(std::move(s));
}

std::string processEnvValue(const processSnapshot& snapshot, std::string_view name) {
  for (std::string_view f : fields(snapshot.command)) {
    if (f.size() > name.size() && f.substr(0, name.size()) == name && f[name.size()] == '=') {
      return std::string(f.substr(name.size() + 1));
    }
  }
  return {};
}

std::optional<orphanAttachProcess> parseMarkedTmuxAttachProcess(int pid, int ppid, std::string_view command,
                                                                bool want_control, std::string_view marker_name,
                                                                std::string_view marker_value,
                                                                std::string_view boot_id_name,
                                                                std::string_view socket_name,
                                                                std::string_view server_pid_name, int own_pid) {
  if (pid <= 0 || (ppid != 1 && ppid != own_pid)) return std::nullopt;
  const std::vector<std::string_view> f = fields(base::text::TrimSpace(command));
  bool control = false, attach = false;
  std::string_view target;
  for (size_t i = 1; i < f.size(); ++i) {
    if (f[i] == "-C") {
      control = true;
    } else if (f[i] == "-t") {
      if (i + 1 >= f.size()) return std::nullopt;
      target = f[++i];
    } else if (f[i] == "attach-session") {
      attach = true;
    }
  }
  if (control != want_control || !attach || !isSessionIDTarget(target)) return std::nullopt;
  const processSnapshot snapshot{pid, ppid, std::string(command)};
  if (processEnvValue(snapshot, marker_name) != marker_value) return std::nullopt;
  orphanAttachProcess p;
  p.pid = pid;
  p.ppid = ppid;
  p.command = std::string(command);
  p.bootID = processEnvValue(snapshot, boot_id_name);
  p.socket = processEnvValue(snapshot, socket_name);
  base::Result<int> server_pid = atoi(processEnvValue(snapshot, server_pid_name));
  p.serverPID = server_pid.ok() ? *server_pid : 0;
  return p;
}

std::optional<orphanAttachProcess> parseOrphanTmuxAttachProcess(int pid, int ppid, std::string_view command,
                                                                int own_pid) {
  for (const auto& [names, control] : {std::pair{kControlNames, true}, std::pair{kAttachNames, false}}) {
    if (auto p = parseMarkedTmuxAttachProcess(pid, ppid, command, control, names.marker, names.markerValue,
                                              names.bootID, names.socket, names.serverPID, own_pid)) {
      return p;
    }
  }
  return std::nullopt;
}

bool shouldKillOrphanTmuxAttach(const orphanAttachProcess& process, std::string_view socket_path,
                                const processOps& ops) {
  if (process.socket.empty() || socket_path.empty()) return false;
  // Clients of other tmux servers are never touched.
  if (base::path::Clean(process.socket) != base::path::Clean(socket_path)) return false;
  if (process.serverPID <= 0) return false;
  if (process.serverPID != ops.ownPID && ops.alive && ops.alive(process.serverPID)) return false;
  if (process.ppid == 1) return true;
  // A child inherited across a re-execution carries the previous run's boot id.
  if (process.ppid == ops.ownPID) return process.bootID != ops.bootID;
  return false;
}

std::pair<int, base::Error> cleanupOrphanTmuxAttaches(const base::Context& ctx, std::string_view socket_path,
                                                      const processOps& ops) {
  if (base::Error err = ctx.Err()) return {0, err};
  base::Result<std::vector<processSnapshot>> snapshots = ops.listProcesses();
  if (!snapshots.ok()) return {0, snapshots.error()};
  int killed = 0;
  std::vector<base::Error> errs;
  for (const processSnapshot& s : *snapshots) {
    if (base::Error err = ctx.Err()) {
      errs.push_back(err);
      break;
    }
    std::optional<orphanAttachProcess> p = parseOrphanTmuxAttachProcess(s.pid, s.ppid, s.command, ops.ownPID);
    if (!p || !shouldKillOrphanTmuxAttach(*p, socket_path, ops)) continue;
    if (base::Error err = ops.kill(s)) {
      errs.push_back(base::Errorf("pid %d: %w", p->pid, err));
      continue;
    }
    ++killed;
  }
  return {killed, errs.empty() ? base::Error() : base::Join(std::move(errs))};
}

void reportOrphanCleanup(int killed, const base::Error& err) {
  if (!err) {
    if (killed > 0) applog::Default().Info("TMUX", "cleaned %d stale orphan tmux attach process(es)", killed);
    return;
  }
  if (killed > 0) {
    applog::Default().Warn("TMUX", "cleaned %d stale orphan tmux attach process(es) with errors: %v", killed, err);
  } else {
    applog::Default().Warn("TMUX", "stale orphan tmux attach cleanup failed: %v", err);
  }
}

base::Error confirmListedTmuxClient(int pid, uint64_t start_time) {
  if (pid <= 0 || start_time == 0) return ErrProcessChanged;
  std::optional<procStat> st = readProcStat(pid);
  if (!st || st->startTime != start_time) return ErrProcessChanged;
  std::optional<uid_t> uid = readProcEffectiveUID(pid);
  if (!uid || *uid != ::geteuid()) return ErrProcessChanged;
  if (!runsTmux(pid, st->comm)) return ErrProcessChanged;
  return {};
}

base::Error killProcess(const processSnapshot& listed) {
  const int pid = listed.pid;
  if (pid <= 0) return base::SyscallErr("kill", ESRCH);
  // The pidfd holds on to the process that has the pid now; while it lives
  // the pid is not reused, so what /proc shows next is that same process.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return base::SyscallErr("pidfd_open", errno);
  base::Error err = confirmListedTmuxClient(pid, listed.startTime);
  if (!err && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
    err = base::SyscallErr("pidfd_send_signal", errno);
  }
  ::close(fd);
  if (err) return err;
  reapKilledChild(pid);
  return {};
}

void reapKilledChild(int pid) {
  if (pid <= 0) return;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) return;  // reaped, or not our child
    ::usleep(20 * 1000);
  }
}

bool processAliveProbe(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  // Only "no such process" is proof; a denied probe means someone else's live process.
  return errno != ESRCH;
}

std::pair<std::vector<tmuxClientInfo>, std::vector<std::string>> parseTmuxClientLines(
    const std::vector<std::string>& lines) {
  std::vector<tmuxClientInfo> clients;
  std::vector<std::string> malformed;
  for (const std::string& raw : lines) {
    const std::string_view line = base::text::TrimSpace(raw);
    if (line.empty()) continue;
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (parts.size() < 2) {
      size_t tab = line.find('\t', start);
      if (tab == std::string_view::npos) break;
      parts.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    parts.push_back(line.substr(start));
    if (parts.size() != 3) {
      malformed.push_back(raw);
      continue;
    }
    base::Result<int> pid = atoi(base::text::TrimSpace(parts[0]));
    if (!pid.ok() || *pid <= 0) {
      malformed.push_back(raw);
      continue;
    }
    clients.push_back(tmuxClientInfo{*pid, std::string(base::text::TrimSpace(parts[1])),
                                     base::text::TrimSpace(parts[2]) == "1"});
  }
  return {clients, malformed};
}

bool staleClientRecyclable(const processSnapshot& snapshot, bool control_mode, const std::function<bool(int)>& alive,
                           int own_pid, const std::string& boot_id) {
  const markerNames& names = control_mode ? kControlNames : kAttachNames;
  if (processEnvValue(snapshot, names.marker) != names.markerValue) return false;
  if (processEnvValue(snapshot, names.bootID) == boot_id) return false;
  const std::string pid_text(base::text::TrimSpace(processEnvValue(snapshot, names.serverPID)));
  if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) return false;
  base::Result<int> server_pid = atoi(pid_text);
  if (!server_pid.ok() || *server_pid <= 0) return false;
  // Another run with our process id left it behind.
  if (*server_pid == own_pid) return true;
  return alive && !alive(*server_pid);
}

std::pair<int, base::Error> sweepStaleTmuxClients(const base::Context& ctx, const staleSweepOps& ops) {
  base::Result<std::vector<tmuxClientInfo>> clients = ops.listClients(ctx);
  if (!clients.ok()) return {0, clients.error()};
  if (clients->empty()) return {0, {}};
  base::Result<std::vector<processSnapshot>> snapshots = ops.listProcesses();
  if (!snapshots.ok()) return {0, snapshots.error()};
  std::map<int, const processSnapshot*> byPID;
  for (const processSnapshot& s : *snapshots) byPID[s.pid] = &s;
  int recycled = 0;
  for (const tmuxClientInfo& c : *clients) {
    if (c.pid <= 0 || ops.ownPIDs.contains(c.pid)) continue;
    auto it = byPID.find(c.pid);
    if (it == byPID.end() || !staleClientRecyclable(*it->second, c.controlMode, ops.alive, ops.selfPID, ops.bootID)) {
      continue;
    }
    if (ops.killClient) {
      if (base::Error err = ops.killClient(ctx, c.name)) {
        applog::Default().Warn("TMUX", "stale client sweep: kill-client %s (pid %d) failed: %v", c.name, c.pid, err);
      }
    }
    if (ops.killPid) {
      if (base::Error err = ops.killPid(*it->second)) {
        applog::Default().Warn("TMUX", "stale client sweep: kill pid %d failed: %v", c.pid, err);
      }
    }
    ++recycled;
  }
  return {recycled, {}};
}

}  // namespace detail

void CleanupStaleOrphanTmuxAttaches(const base::Context& ctx, std::string_view socket_path) {
  auto [killed, err] = detail::cleanupOrphanTmuxAttaches(ctx, socket_path, detail::defaultProcessOps());
  detail::reportOrphanCleanup(killed, err);
}

void ReapInheritedZombies() {
  for (;;) {
    const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r > 0 || (r < 0 && errno == EINTR)) continue;
    return;
  }
}

// ---- the hub's part ----

std::set<int> Hub::currentTmuxChildPIDs() {
  std::set<int> pids;
  if (headlessControls) {
    for (const auto& [id, leaser] : headlessControls->SnapshotLeasers()) {
      if (!leaser) continue;
      if (auto control = leaser->GetControl(); control && control->ControlPID() > 0) {
        pids.insert(static_cast<int>(control->ControlPID()));
      }
    }
  }
  if (registry) {
    for (const auto& [id, list] : registry->snapshotAll()) {
      for (const AttachPTY& pty : list) {
        if (int pid = detail::ptyAttachPid(pty); pid > 0) pids.insert(pid);
      }
    }
  }
  return pids;
}

void Hub::KillTmuxChildProcesses() {
  if (headlessControls) headlessControls->KillAllControlProcesses();
  if (!registry) return;
  for (const auto& [id, list] : registry->snapshotAll()) {
    for (const AttachPTY& pty : list) {
      auto handle = pty ? pty->Attach() : nullptr;
      if (handle && handle->Kill) (void)handle->Kill();
    }
  }
}

void Hub::SweepStaleTmuxClients(const base::Context& ctx) {
  detail::staleSweepOps ops;
  ops.listClients = [this](const base::Context& c) -> base::Result<std::vector<detail::tmuxClientInfo>> {
    tmuxcli::CommandResult r =
        runtime.Exec(c, {"list-clients", "-F", "#{client_pid}\t#{client_name}\t#{client_control_mode}"});
    const std::string_view out = base::text::TrimSpace(r.Output);
    if (r.Err) {
      if (tmuxcli::IsEmptySessionListFailure(out)) return std::vector<detail::tmuxClientInfo>{};
      return base::Errorf("tmux list-clients failed: %w: %s", r.Err, out);
    }
    auto [clients, malformed] = detail::parseTmuxClientLines(splitLines(r.Output));
    for (const std::string& line : malformed) {
      applog::Default().Warn("TMUX", "stale client sweep: malformed list-clients line: %q", line);
    }
    return clients;
  };
  ops.listProcesses = detail::listProcessSnapshots;
  ops.killClient = [this](const base::Context& c, const std::string& name) {
    return runtime.Exec(c, {"kill-client", "-t", name}).Err;
  };
  ops.killPid = detail::killProcess;
  ops.alive = detail::processAliveProbe;
  ops.ownPIDs = currentTmuxChildPIDs();
  ops.selfPID = static_cast<int>(::getpid());
  ops.bootID = tmuxcli::BootID();
  auto [recycled, err] = detail::sweepStaleTmuxClients(ctx, ops);
  if (err) applog::Default().Warn("TMUX", "stale tmux client sweep failed: %v", err);
  if (recycled > 0) applog::Default().Info("TMUX", "stale tmux client sweep recycled %d client(s)", recycled);
}

}  // namespace corvanta::ptyorch
