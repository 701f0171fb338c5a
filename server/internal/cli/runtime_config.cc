#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/net/net.h"
#include "base/path/path.h"
#include "base/process/process.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/cli/cli.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/tmuxcli/socket.h"

namespace corvanta::cli {
namespace {

constexpr base::Duration kAvailabilityCheckTimeout = 2 * base::Second;
constexpr size_t kLocaleListLimit = 4 << 20;
constexpr char kTmuxEnvPrefix[] = "CORVANTA_TMUX_ENV_";
constexpr char kTmuxEnvUnsetKey[] = "CORVANTA_TMUX_ENV_UNSET";
constexpr char kTmuxSocketKey[] = "CORVANTA_TMUX_SOCKET";

std::string trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

std::string settingOf(const config::SettingsMap& settings, const std::string& key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : trimmed(it->second);
}

bool validEnvName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Runs `program` with `arg` (2 s at most) in this process's environment.
base::process::Captured runCheck(const std::string& path, const std::string& arg) {
  base::process::Options o;
  o.path = path;
  o.argv = {path, arg};
  o.env = base::process::Env::Current();
  o.out = base::process::Stdio::Pipe();
  return base::process::Capture(base::Background(), std::move(o), kAvailabilityCheckTimeout, kLocaleListLimit);
}

std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = text.find(sep);
    out.push_back(text.substr(0, i));
    if (i == std::string_view::npos) return out;
    text.remove_prefix(i + 1);
  }
}

std::string currentDir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

base::Result<std::string> runtimeConfigPath(const Options& opts) {
  std::string path = trimmed(opts.Config);
  if (path.empty()) return config::FilePath();
  if (!base::path::IsAbs(path)) {
    const std::string cwd = currentDir();
    if (cwd.empty()) return base::Errorf("cannot determine absolute config path: %q", path);
    path = base::path::Join(cwd, path);
  }
  return base::path::Clean(path);
}

bool autoPersistedExecutable(const config::SettingsMap& settings, const std::string& key, const std::string& autoKey) {
  const std::string path = settingOf(settings, key);
  return !path.empty() && path == settingOf(settings, autoKey);
}

std::vector<std::string> parseEnvUnsetList(std::string_view text) {
  std::set<std::string> names;
  for (std::string_view piece : splitOn(text, ',')) {
    std::string name = trimmed(piece);
    if (validEnvName(name)) names.insert(std::move(name));
  }
  return {names.begin(), names.end()};
}

std::pair<std::map<std::string, std::string>, std::vector<std::string>> tmuxEnvOverridesFromConfig(
    const config::SettingsMap& settings) {
  std::map<std::string, std::string> env;
  for (const auto& [key, value] : settings) {
    if (!std::string_view(key).starts_with(kTmuxEnvPrefix) || key == kTmuxEnvUnsetKey) continue;
    const std::string name = trimmed(std::string_view(key).substr(sizeof(kTmuxEnvPrefix) - 1));
    if (!validEnvName(name)) {
      applog::Warn("CONFIG", "Ignoring invalid tmux env override %s", key);
      continue;
    }
    env[name] = value;
  }
  auto unset = settings.find(kTmuxEnvUnsetKey);
  return {std::move(env), parseEnvUnsetList(unset == settings.end() ? std::string_view() : unset->second)};
}

std::string normalizeLocaleName(std::string_view name) {
  std::string s = base::text::ToLower(base::text::TrimSpace(name));
  if (s.empty()) return s;
  std::string modifier;
  if (size_t at = s.find('@'); at != std::string::npos) {
    modifier = s.substr(at);
    s.resize(at);
  }
  if (size_t dot = s.find('.'); dot != std::string::npos) {
    std::string codeset = s.substr(dot + 1);
    if (codeset == "utf-8") codeset = "utf8";
    if (codeset == "iso-8859-1") codeset = "iso88591";
    s = s.substr(0, dot) + "." + codeset;
  }
  return s + modifier;
}

bool localeNamesEqual(std::string_view a, std::string_view b) { return normalizeLocaleName(a) == normalizeLocaleName(b); }

bool checkTermAvailable(const std::string& term) {
  base::Result<std::string> infocmp = base::process::LookPath("infocmp");
  if (!infocmp) {
    applog::Warn("CONFIG", "infocmp not found in PATH; skipping TERM availability check (assume TERM=%q is valid)",
                 term);
    return true;
  }
  return !runCheck(*infocmp, term).error;
}

bool checkLocaleAvailable(const std::string& locale) {
  base::Result<std::string> program = base::process::LookPath("locale");
  if (!program) {
    applog::Warn("CONFIG", "locale not found in PATH; skipping locale availability check (assume %q is valid)",
                 locale);
    return true;
  }
  base::process::Captured listed = runCheck(*program, "-a");
  if (listed.error) return false;
  for (std::string_view line : splitOn(listed.out, '\n')) {
    if (localeNamesEqual(line, locale)) return true;
  }
  return false;
}

base::Error ensureRuntimeConfigDefaults(const std::string& path, config::SettingsMap& settings,
                                       std::string_view socketFlag, const config::Getter& lookup) {
  const std::string backend = settingOf(settings, "CORVANTA_SESSION_BACKEND");
  const std::string backends = settingOf(settings, "CORVANTA_SESSION_BACKENDS");
  if ((backend.empty() && backends.empty()) || !settingOf(settings, kTmuxSocketKey).empty()) return {};
  // A selection that does not resolve fails the resolution later, with its own error.
  base::Result<sessionbackend::Selection> selection = sessionbackend::Resolve(backend, backends);
  if (!selection || !selection->Contains("tmux")) return {};
  std::string socket = trimmed(socketFlag);
  if (socket.empty()) socket = trimmed(lookup(kTmuxSocketKey));
  base::Result<std::string> resolved = tmuxcli::ResolveSocketPath(socket, lookup);
  if (!resolved) return base::Errorf("failed to resolve default %s: %w", kTmuxSocketKey, resolved.error());
  if (base::Error err = config::WriteKeys(path, {{kTmuxSocketKey, *resolved}})) {
    return base::Errorf("failed to set default %s: %w", kTmuxSocketKey, err);
  }
  settings[kTmuxSocketKey] = *resolved;
  applog::Info("CONFIG", "Set %s=%s in %s", kTmuxSocketKey, *resolved, path);
  return {};
}

base::Result<app::RuntimeConfig> runtimeConfigForServe(const Options& opts) {
  base::Result<std::string> path = runtimeConfigPath(opts);
  if (!path) return path.error();
  if (base::Error err = config::EnsureFile(*path)) return err;
  base::Result<config::SettingsMap> read = config::Read(*path);
  if (!read) return read.error();
  config::SettingsMap settings = std::move(*read);
  if (base::Error err = ensureRuntimeConfigDefaults(*path, settings, opts.flags.TmuxSocket, config::ProcessGetter())) {
    return err;
  }

  config::Getter lookup = [&settings](const std::string& name) { return settingOf(settings, name); };
  config::WarnFunc warn = [](std::string_view format, std::span<const base::Arg> args) {
    applog::Default().WarnfArgs("CONFIG", format, args);
  };
  // Port 0 on the flag asks the system for a free port (tests, ad-hoc
  // runs); the settings file keeps the strict rule. The rest of the address
  // is checked with a stand-in port.
  config::RuntimeFlags flags = opts.flags;
  std::optional<std::string> ephemeral_host;
  if (auto split = base::net::SplitHostPort(base::text::TrimSpace(flags.Addr)); split && split->second == "0") {
    ephemeral_host = split->first;
    flags.Addr = base::net::JoinHostPort(split->first, "1");
  }
  base::Result<config::RuntimeSettings> resolved =
      config::ResolveRuntime(lookup, checkTermAvailable, checkLocaleAvailable, warn, flags);
  if (!resolved) return resolved.error();
  if (ephemeral_host) {
    auto split = base::net::SplitHostPort(resolved->Addr);
    resolved->Addr = base::net::JoinHostPort(split ? split->first : *ephemeral_host, "0");
  }
  base::Result<bool> desktop_code = config::BoolFlagOrEnv(false, "CORVANTA_CLAUDE_DESKTOP_CODE_ENABLED", lookup);
  if (!desktop_code) return desktop_code.error();

  const config::RuntimeSettings& r = *resolved;
  app::RuntimeConfig cfg;
  cfg.ConfigPath = *path;
  cfg.Addr = r.Addr;
  cfg.TermEnv = r.TermEnv;
  cfg.LangEnv = r.LangEnv;
  cfg.TmuxBin = r.TmuxBin;
  cfg.TmuxSocket = r.TmuxSocket;
  cfg.UpdateManifestURL = lookup("CORVANTA_UPDATE_MANIFEST_URL");
  cfg.UpdateReleasesBase = lookup("CORVANTA_RELEASES");
  cfg.SessionBackend = r.SessionBackend;
  cfg.SessionBackends = r.SessionBackends;
  cfg.IgnoredSessionBackends = r.IgnoredSessionBackends;
  cfg.HerdrBin = r.HerdrBin;
  cfg.HerdrClientRetention = r.HerdrClientRetention;
  cfg.TmuxClientRetention = r.TmuxClientRetention;
  cfg.LuvusBin = r.LuvusBin;
  cfg.LuvusClientRetention = r.LuvusClientRetention;
  cfg.HcBin = r.HcBin;
  cfg.HcClientRetention = r.HcClientRetention;
  cfg.HcSession = r.HcSession;
  cfg.HcSocket = r.HcSocket;
  cfg.TrustedProxies = r.TrustedProxies;
  cfg.LogLevel = r.LogLevel;
  cfg.DebugCategories = r.DebugCategories;
  cfg.TrayEnabled = r.TrayEnabled;
  cfg.ClaudeDesktopCodeEnabled = *desktop_code;
  cfg.TmuxBinAuto = autoPersistedExecutable(settings, "CORVANTA_TMUX_BIN", "CORVANTA_TMUX_BIN_AUTO");
  cfg.HerdrBinAuto = autoPersistedExecutable(settings, "CORVANTA_HERDR_BIN", "CORVANTA_HERDR_BIN_AUTO");
  cfg.HcBinAuto = autoPersistedExecutable(settings, "CORVANTA_HC_BIN", "CORVANTA_HC_BIN_AUTO");
  cfg.LuvusBinAuto = autoPersistedExecutable(settings, "CORVANTA_LUVUS_BIN", "CORVANTA_LUVUS_BIN_AUTO");
  std::tie(cfg.TmuxEnv, cfg.TmuxEnvUnset) = tmuxEnvOverridesFromConfig(settings);
  cfg.AgentBins = config::AgentBins(settings);
  return cfg;
}

}  // namespace corvanta::cli
