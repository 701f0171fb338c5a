// Resolution of one run's settings from flags, a getter of environment names
// (the settings file for a server run) and built-in defaults, and the rules
// for addresses, durations and booleans that other resolutions share.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/format/format.h"
#include "base/time/time.h"
#include "server/internal/applog/applog.h"
#include "server/internal/config/config.h"
#include "server/internal/sessionbackend/sessionbackend.h"

namespace corvanta::config {

// Answers an environment name with its value; "" means unset. An empty
// function means "no getter".
using Getter = std::function<std::string(const std::string& name)>;
// True when the TERM value or locale exists on this computer.
using AvailabilityCheck = std::function<bool(const std::string& value)>;
// Receives a warning as a format text and its arguments.
using WarnFunc = std::function<void(std::string_view format, std::span<const base::Arg> args)>;

// The process environment as a Getter.
Getter ProcessGetter();

// The flags of one run ("debug-addr", "term", "lang", "tmux-socket",
// "log-level", "debug-categories").
struct RuntimeFlags {
  std::string Addr;
  std::string Term;
  std::string Lang;
  std::string TmuxSocket;
  std::string LogLevel;
  std::string DebugCategories;
  // The debug categories flag was given, even if empty.
  bool DebugCategoriesSet = false;
};

// The resolved settings of one run.
struct RuntimeSettings {
  std::string Addr;
  std::string TermEnv;
  std::string LangEnv;
  // Empty when tmux is not enabled, no override is set, or tmux was not found.
  std::string TmuxBin;
  // Empty when tmux is not enabled.
  std::string TmuxSocket;
  std::string SessionBackend;
  std::vector<std::string> SessionBackends;
  // Configured backends that this build turns off.
  std::vector<std::string> IgnoredSessionBackends;
  std::string HerdrBin;
  base::Duration HerdrClientRetention;
  base::Duration TmuxClientRetention;
  std::string LuvusBin;
  base::Duration LuvusClientRetention;
  std::string HcBin;
  base::Duration HcClientRetention;
  std::string HcSession;
  std::string HcSocket;
  // Unparsed; auth::ParseTrustedProxies reads it.
  std::string TrustedProxies;
  applog::Level LogLevel = applog::kInfo;
  std::vector<std::string> DebugCategories;
  bool TrayEnabled = true;
};

inline constexpr std::string_view kDefaultListenAddr = "0.0.0.0:8022";
inline constexpr std::string_view kDefaultTerm = "xterm-256color";
inline constexpr std::string_view kDefaultLang = "en_US.UTF-8";
inline constexpr std::string_view kFallbackLang = "C.UTF-8";
inline constexpr base::Duration kDefaultClientRetention = 5 * base::Minute;

// Resolves one run: flag, then getter, then default. Missing TERM or locale,
// an invalid tmux override and a missing tmux only warn.
base::Result<RuntimeSettings> ResolveRuntime(Getter getter, const AvailabilityCheck& term_available,
                                             const AvailabilityCheck& locale_available, const WarnFunc& warn,
                                             const RuntimeFlags& flags);

// The settings a service installation records: only those that the flags or
// the getter give.
base::Result<std::map<std::string, std::string>> ResolveServiceOverrides(Getter getter, const RuntimeFlags& flags);

// The updates of `config set`; empty arguments are skipped.
base::Result<std::map<std::string, std::string>> BuildUpdates(std::string_view addr, std::string_view term,
                                                              std::string_view lang, std::string_view tmux_socket,
                                                              std::string_view tray);

// The backend selection after applying `updates` to `current`.
base::Result<sessionbackend::Selection> ResolveSessionBackendUpdates(const SettingsMap& current,
                                                                    const std::map<std::string, std::string>& updates);

// host:port from a host:port or an http(s) URL without path, query or
// credentials.
base::Result<std::string> NormalizeListenAddr(std::string_view text);
// "scheme://host:port"; the scheme defaults to http, the port to the scheme's.
base::Result<std::string> ParsePublicServerURL(std::string_view text);

// Idle retention of clients; "" gives 5 minutes; negative is refused.
base::Result<base::Duration> ParseTmuxClientRetention(std::string_view text);
base::Result<base::Duration> ParseHerdrClientRetention(std::string_view text);
base::Result<base::Duration> ParseLuvusClientRetention(std::string_view text);
base::Result<base::Duration> ParseHcClientRetention(std::string_view text);

// The trimmed flag when set, else the trimmed getter value ("" without getter).
std::string FlagOrEnvWithGetter(std::string_view flag, const std::string& name, const Getter& getter);
// true/t/1 and false/f/0 in any case; a set flag wins.
base::Result<bool> BoolFlagOrEnv(bool flag, const std::string& name, const Getter& getter);
// CORVANTA_APNS_TOPIC, trimmed; kDefaultAPNsTopic when unset. The device
// registry checks the value when it is handed over.
std::string APNsTopicFromEnv(const Getter& getter);
// CORVANTA_TRAY; on when unset.
base::Result<bool> TrayEnabledFromEnv(const Getter& getter);

}  // namespace corvanta::config
