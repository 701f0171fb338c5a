// The command line of the server executable. For now it knows `serve`, which
// resolves one run configuration from the settings file, the run flags and
// the defaults and hands it to the composition root, and `version`; the rest
// of the command tree comes later.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "server/internal/app/runtime_config.h"
#include "server/internal/config/config.h"
#include "server/internal/config/runtime.h"

namespace corvanta::cli {

// The parsed command line.
struct Options {
  std::string command;  // "serve", "version"
  std::string Config;
  config::RuntimeFlags flags;
};

// Runs the command of `args` (without the program path); returns when it
// finished or the server stopped. Ends the process itself on a fatal error.
void Run(std::string_view version, const std::vector<std::string>& args);

// The arguments as a command and its flags; "flag: help requested" when
// help was asked for.
base::Result<Options> parseArgs(const std::vector<std::string>& args);

// The settings path of a command: --config made absolute, else the default.
base::Result<std::string> runtimeConfigPath(const Options& opts);
// The settings file (created when missing), the flags and the defaults as
// one run configuration; the process environment is not a layer.
base::Result<app::RuntimeConfig> runtimeConfigForServe(const Options& opts);

// Before a serve run: when the settings name the backends explicitly, tmux
// is among them and no socket is stored, stores the socket (the flag, else
// the lookup's CORVANTA_TMUX_SOCKET, else the default one under the lookup's
// TMUX_TMPDIR) in the file and in `settings`.
base::Error ensureRuntimeConfigDefaults(const std::string& path, config::SettingsMap& settings,
                                       std::string_view socketFlag, const config::Getter& lookup);

// True when the path key holds a path and its automatic mark the same text.
bool autoPersistedExecutable(const config::SettingsMap& settings, const std::string& key, const std::string& autoKey);
// The tmux_env_* settings as variables for tmux, and the sorted names of
// tmux_env_unset.
std::pair<std::map<std::string, std::string>, std::vector<std::string>> tmuxEnvOverridesFromConfig(
    const config::SettingsMap& settings);
std::vector<std::string> parseEnvUnsetList(std::string_view text);
// Lower case, with the UTF-8 and Latin-1 code set spellings made one.
std::string normalizeLocaleName(std::string_view name);
bool localeNamesEqual(std::string_view a, std::string_view b);
bool checkTermAvailable(const std::string& term);
bool checkLocaleAvailable(const std::string& locale);

}  // namespace corvanta::cli
