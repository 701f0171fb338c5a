#include "server/internal/tmuxcli/tmuxcli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/format/format.h"
#include "base/path/path.h"
#include "base/process/process.h"
#include "base/rand/rand.h"
#include "base/text/text.h"
#include "server/internal/exefinder/loginshell.h"

namespace corvanta::tmuxcli {

namespace {

using base::text::TrimSpace;

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool versionAtLeastMin(int major, int minor) { return major > kMinMajor || (major == kMinMajor && minor >= kMinMinor); }

std::string ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

enum class ProbeState { kFailed, kUnparsed, kParsed };
struct Probe {
  ProbeState state = ProbeState::kFailed;
  int major = 0, minor = 0;
};

// Runs "<path> -V" for at most five seconds and reads its version.
Probe probeTmuxVersion(const std::string& path) {
  base::process::Options options;
  options.argv = {path, "-V"};
  options.env = base::process::Env::Current();
  options.out = base::process::Stdio::Pipe();
  options.new_process_group = true;
  base::process::Captured got = base::process::Capture(base::Background(), options, 5 * base::Second, 64 * 1024);
  Probe probe;
  if (got.error) return probe;
  probe.state = detail::parseTmuxVersion(got.out, &probe.major, &probe.minor) ? ProbeState::kParsed
                                                                               : ProbeState::kUnparsed;
  return probe;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The first candidate refused as too old.
struct versionRejection {
  std::string path;
  std::string version;
};

exefinder::Request discoveryRequest(std::string_view explicit_path, bool operator_set,
                                    std::shared_ptr<versionRejection> rejected) {
  std::string path(TrimSpace(explicit_path));
  if (!path.empty() && path.front() == '/') path = base::path::Clean(path);
  exefinder::Request r;
  r.Dependency = "tmux";
  r.Name = "tmux";
  r.ExplicitPath = path;
  r.ExplicitKey = "CORVANTA_TMUX_BIN";
  r.KnownLocations = exefinder::DefaultKnownLocations.at("tmux");
  r.CachePolicy = exefinder::kCachePersistentConfig;
  r.ConfigFingerprint = base::Sprintf("operator=%t:%s", operator_set, path);
  r.Validator = [operator_set, path, rejected](const std::string& candidate) -> exefinder::CandidateVerdict {
    // An operator's explicit choice is trusted without running it.
    if (operator_set && candidate == path) return {};
    const Probe probe = probeTmuxVersion(candidate);
    if (probe.state == ProbeState::kFailed) return {false, "tmux_version_probe_failed"};
    if (probe.state == ProbeState::kParsed && !versionAtLeastMin(probe.major, probe.minor)) {
      if (rejected->path.empty()) *rejected = {candidate, base::Sprintf("%d.%d", probe.major, probe.minor)};
      return {false, "tmux_version_too_old"};
    }
    return {};
  };
  return r;
}

exefinder::ResolveFunc packageResolver(const Getter& getter) {
  exefinder::Resolver r;
  r.ProcessPath = [getter] { return getter ? getter("PATH") : std::string(); };
  r.LoginShellPath = [] { return exefinder::DefaultLoginShellCollector().Snapshot(); };
  return r.AsFunc();
}

CommandResult defaultExecRunner(const base::Context& ctx, const std::string& exe,
                                const std::vector<std::string>& args) {
  base::process::Options options;
  options.argv.push_back(exe);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = base::process::Env(tmuxCommandEnv(base::process::Env::Current().entries()));
  options.out = base::process::Stdio::Pipe();
  options.err = base::process::Stdio::Stdout();
  base::process::Captured got = base::process::Capture(ctx, std::move(options), base::Duration(), 16 << 20);
  return CommandResult{std::move(got.out), got.error};
}

std::vector<std::string> appendMarkerEnvForSocket(std::vector<std::string> env, std::string_view marker_name,
                                                  std::string_view marker_value, std::string_view session_name,
                                                  std::string_view pid_name, std::string_view socket_name,
                                                  std::string_view boot_name, std::string_view session_id, pid_t pid,
                                                  std::string_view socket) {
  env.push_back(std::string(marker_name) + "=" + std::string(marker_value));
  env.push_back(std::string(session_name) + "=" + std::string(session_id));
  env.push_back(std::string(pid_name) + "=" + std::to_string(pid));
  env.push_back(std::string(boot_name) + "=" + BootID());
  if (const std::string_view s = TrimSpace(socket); !s.empty()) env.push_back(std::string(socket_name) + "=" + std::string(s));
  return env;
}

std::string MarkerSocket(const Getter& getter) {
  return getter ? SocketPathFromEnv(getter) : SocketPathForName(nullptr, "default");
}

std::string MakeBootID() {
  if (base::Result<std::string> hex = base::rand::Hex(16)) return *hex;
  uint64_t ns = static_cast<uint64_t>(base::RealClock().Now().UnixNanoseconds());
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[ns % 36]);
    ns /= 36;
  } while (ns != 0);
  return "t" + digits;
}

const std::string kBootID = MakeBootID();

}  // namespace

namespace detail {

bool parseTmuxVersion(std::string_view text, int* major, int* minor) {
  size_t i = 0;
  while (i < text.size()) {
    if (!Digit(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && Digit(text[end])) ++end;
    if (end + 1 < text.size() && text[end] == '.' && Digit(text[end + 1])) {
      size_t minor_end = end + 1;
      while (minor_end < text.size() && Digit(text[minor_end])) ++minor_end;
      // Versions are small; clip absurd digit runs instead of overflowing.
      const auto atoi = [](std::string_view digits) {
        int v = 0;
        for (char c : digits) v = v > 100000 ? v : v * 10 + (c - '0');
        return v;
      };
      *major = atoi(text.substr(i, end - i));
      *minor = atoi(text.substr(end + 1, minor_end - end - 1));
      return true;
    }
    i = end + 1;
  }
  return false;
}

}  // namespace detail

bool VersionOutputMeetsMin(std::string_view output) {
  int major = 0, minor = 0;
  if (!detail::parseTmuxVersion(output, &major, &minor)) return true;
  return versionAtLeastMin(major, minor);
}

bool MeetsMinVersion(const std::string& path) {
  if (!isExecutableFile(path)) return false;
  const Probe probe = probeTmuxVersion(path);
  if (probe.state == ProbeState::kFailed) return false;
  return probe.state == ProbeState::kUnparsed || versionAtLeastMin(probe.major, probe.minor);
}

base::Result<std::string> BinaryOverride(const Getter& getter) {
  const std::string value(TrimSpace(getter ? getter("CORVANTA_TMUX_BIN") : ""));
  if (value.empty()) return value;
  if (value.front() != '/') {
    return base::Errorf("invalid %s value %q: must be an absolute path", "CORVANTA_TMUX_BIN", value);
  }
  base::Result<std::string> found = base::process::LookPath(value, "");
  if (!found) return base::Errorf("invalid %s value %q: %w", "CORVANTA_TMUX_BIN", value, found.error());
  return value;
}

ExplicitPath RuntimeExplicitPathWithProvenance(std::string_view configured, bool auto_stored, const Getter& getter) {
  if (getter) {
    if (const std::string env(TrimSpace(getter("CORVANTA_TMUX_BIN"))); !env.empty()) return {env, true};
  }
  const std::string path(TrimSpace(configured));
  return {path, !path.empty() && !auto_stored};
}

exefinder::Request ExecutableDiscoveryRequest(std::string_view explicit_path, bool operator_set) {
  return discoveryRequest(explicit_path, operator_set, std::make_shared<versionRejection>());
}

base::Error ResolveExecutable(const base::Context& ctx, const exefinder::ResolveFunc& resolver,
                              std::string_view explicit_path, bool operator_set, exefinder::Resolution* out) {
  auto rejected = std::make_shared<versionRejection>();
  const exefinder::Request request = discoveryRequest(explicit_path, operator_set, rejected);
  base::Error err = resolver(ctx, request, out);
  if (err && !rejected->path.empty()) {
    return base::Errorf("tmux at %s is version %s; Corvanta requires tmux >= %d.%d. Please upgrade tmux.",
                        rejected->path, rejected->version, kMinMajor, kMinMinor);
  }
  return err;
}

base::Result<std::string> Resolve(const Getter& getter) {
  exefinder::Resolution res;
  const std::string explicit_path = getter ? getter("CORVANTA_TMUX_BIN") : "";
  if (base::Error err = ResolveExecutable(base::Background(), packageResolver(getter), explicit_path, true, &res)) {
    return err;
  }
  return res.Path;
}

base::Result<std::string> Discover(const Getter& getter) {
  exefinder::Resolution res;
  if (base::Error err = ResolveExecutable(base::Background(), packageResolver(getter), "", false, &res)) {
    return base::Errorf("tmux not found in configured discovery layers. Please install tmux >= %d.%d: %w", kMinMajor,
                        kMinMinor, err);
  }
  return res.Path;
}

base::Result<std::string> BinaryPath() {
  base::Result<std::string> path = Resolve(ProcessGetenv);
  if (!path) return std::string("tmux");
  return path;
}

base::Result<std::string> RequiredBinary(const Getter& getter) { return Resolve(getter); }

CommandResult Exec(const base::Context& ctx, const std::function<base::Result<std::string>()>& binary,
                   const ExecRunner& runner, const CommandObserver& observer, const std::vector<std::string>& args,
                   base::Duration timeout) {
  if (base::Error err = ctx.Err()) return CommandResult{"", err};
  auto [limited, cancel] = base::WithTimeout(ctx, timeout);
  base::Result<std::string> exe = binary ? binary() : BinaryPath();
  if (!exe) {
    cancel();
    return CommandResult{"", exe.error()};
  }
  CommandResult got = runner ? runner(limited, *exe, args) : defaultExecRunner(limited, *exe, args);
  if (got.Err && !ctx.Err() && base::Is(limited.Err(), base::ErrDeadlineExceeded)) got.Err = limited.Err();
  if (observer) observer(*exe, args, got.Output, got.Err);
  cancel();
  return got;
}

std::vector<std::string> UpsertEnv(std::vector<std::string> env, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  for (std::string& entry : env) {
    if (entry.rfind(prefix, 0) == 0) {
      entry = prefix + std::string(value);
      return env;
    }
  }
  env.push_back(prefix + std::string(value));
  return env;
}

std::vector<std::string> UnsetEnv(std::vector<std::string> env, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
  return env;
}

std::vector<std::string> tmuxCommandEnv(std::vector<std::string> env, const Getter& getter) {
  const Getter lookup = getter ? getter : Getter(ProcessGetenv);
  for (const char* name : {"LANG", "LC_ALL", "CORVANTA_LANG"}) {
    const std::string value(TrimSpace(lookup(name)));
    if (value.empty()) continue;
    return UpsertEnv(UpsertEnv(std::move(env), "LANG", value), "LC_ALL", value);
  }
  return env;
}

const std::string& BootID() { return kBootID; }

std::vector<std::string> AppendControlMarkerEnvForSocket(std::vector<std::string> env, std::string_view session_id,
                                                         pid_t server_pid, std::string_view socket) {
  return appendMarkerEnvForSocket(std::move(env), "CORVANTA_CONTROL_MARKER", "corvanta-control-v1",
                                  "CORVANTA_CONTROL_SESSION_ID", "CORVANTA_CONTROL_SERVER_PID",
                                  "CORVANTA_CONTROL_SOCKET", "CORVANTA_CONTROL_BOOT_ID", session_id, server_pid, socket);
}

std::vector<std::string> AppendAttachMarkerEnvForSocket(std::vector<std::string> env, std::string_view session_id,
                                                        pid_t server_pid, std::string_view socket) {
  return appendMarkerEnvForSocket(std::move(env), "CORVANTA_ATTACH_MARKER", "corvanta-attach-v1",
                                  "CORVANTA_ATTACH_SESSION_ID", "CORVANTA_ATTACH_SERVER_PID", "CORVANTA_ATTACH_SOCKET",
                                  "CORVANTA_ATTACH_BOOT_ID", session_id, server_pid, socket);
}

std::vector<std::string> AppendControlMarkerEnv(std::vector<std::string> env, std::string_view session_id,
                                                pid_t server_pid, const Getter& getter) {
  return AppendControlMarkerEnvForSocket(std::move(env), session_id, server_pid, MarkerSocket(getter));
}

std::vector<std::string> AppendAttachMarkerEnv(std::vector<std::string> env, std::string_view session_id,
                                               pid_t server_pid, const Getter& getter) {
  return AppendAttachMarkerEnvForSocket(std::move(env), session_id, server_pid, MarkerSocket(getter));
}

std::string Quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "'\\n'";
        break;
      case '\r':
        out += "'\\r'";
        break;
      case '\'':
        out += "'\\''";
        break;
      default:
        out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string PaneTarget(std::string_view session_id, int index) { return base::Sprintf("%s:.%d", session_id, index); }

std::string EscapeFormatValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '#') {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] == '#') ++end;
    // tmux passes a run of "#" before "[" through unchanged (it reads it as
    // a style), so doubling it there would store the doubled text.
    const bool before_style = end < text.size() && text[end] == '[';
    out.append((end - i) * (before_style ? 1 : 2), '#');
    i = end;
  }
  return out;
}

}  // namespace corvanta::tmuxcli
