// The resolved configuration of one serve run, handed by value to the
// composition root, and the rule for which session backends it enables.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/applog/applog.h"
#include "server/internal/transport/events.h"

namespace corvanta::app {

struct RuntimeConfig {
  std::string ConfigPath;  // its directory is the state directory
  std::string Addr;
  std::string TermEnv;
  std::string LangEnv;
  std::string TmuxBin;
  bool TmuxBinAuto = false;
  std::string TmuxSocket;  // empty: tmux's default socket
  std::map<std::string, std::string> TmuxEnv;
  std::vector<std::string> TmuxEnvUnset;
  std::string UpdateManifestURL;
  std::string UpdateReleasesBase;
  std::string SessionBackend;
  // Absent: only SessionBackend. Present and empty: no backend at all.
  std::optional<std::vector<std::string>> SessionBackends;
  std::vector<std::string> IgnoredSessionBackends;
  std::string HerdrBin;
  bool HerdrBinAuto = false;
  base::Duration HerdrClientRetention;
  base::Duration TmuxClientRetention;
  std::string LuvusBin;
  bool LuvusBinAuto = false;
  base::Duration LuvusClientRetention;
  std::string HcBin;
  bool HcBinAuto = false;
  base::Duration HcClientRetention;
  std::string HcSession;
  std::string HcSocket;
  std::map<std::string, std::string> AgentBins;
  std::string TrustedProxies;
  applog::Level LogLevel = applog::kInfo;
  std::vector<std::string> DebugCategories;
  bool TrayEnabled = true;
  bool ClaudeDesktopCodeEnabled = false;
  std::function<std::string(std::string_view)> ProcessGetenv;  // absent: the process environment
  // A backend with a failure here counts as not enabled.
  std::vector<transport::SessionBackendFailureDTO> BackendInitFailures;
};

// An environment lookup answering from a copy of `cfg` taken now: the
// settings the service builder reads, "" for every other name.
std::function<std::string(std::string_view)> runtimeGetenvFromRuntimeConfig(const RuntimeConfig& cfg);

// The process environment as `cfg` sees it: its ProcessGetenv when set.
std::function<std::string(const std::string&)> processLookup(const RuntimeConfig& cfg);

// The configured list (or the one normalised default, "tmux" when it does
// not normalise) without the backends that failed to initialise.
std::vector<std::string> enabledBackends(const RuntimeConfig& cfg);
bool backendEnabled(const RuntimeConfig& cfg, std::string_view name);

// `names` without every name that has a failure record, order kept.
std::vector<std::string> withoutInitFailures(const std::vector<std::string>& names,
                                             const std::vector<transport::SessionBackendFailureDTO>& failures);

// The record of a backend that could not be initialised in this run.
transport::SessionBackendFailureDTO backendInitFailure(const std::string& backend, const base::Error& err,
                                                       const base::Clock& clock = base::RealClock());

}  // namespace corvanta::app
