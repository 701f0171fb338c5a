// The settings file: where it lies, the TOML keys it may hold and their
// environment names, strict reading, and locked atomic writes.
//
// Everything outside this package sees the file as a settings map from
// environment names ("CORVANTA_ADDR") to trimmed values; update maps handed
// to the writers use the same names.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace corvanta::config {

// Environment name -> trimmed value.
using SettingsMap = std::map<std::string, std::string>;

// The bundle identifier of the phone app that push registrations without a
// topic are sent to (setting CORVANTA_APNS_TOPIC). A placeholder until a
// deployment names its own.
inline constexpr std::string_view kDefaultAPNsTopic = "com.example.corvanta";

// The largest settings file accepted.
inline constexpr int64_t kMaxFileBytes = 1048576;

// The user's home directory ($HOME).
base::Result<std::string> HomeDir();
// <home>/.config/corvanta-server-v2/config.toml
base::Result<std::string> FilePath();

// Creates missing directories (0700) and an empty file (0600); an existing
// file is left untouched.
base::Error EnsureFile(const std::string& path);

// Reads and checks the file. A missing file gives the platform's error, so
// base::Is(err, base::ErrNotExist) holds.
base::Result<SettingsMap> Read(const std::string& path);

// Agent id -> trimmed path, from the "CORVANTA_AGENT_BIN.<id>" entries.
std::map<std::string, std::string> AgentBins(const SettingsMap& settings);

// The TOML key of an environment name ("CORVANTA_ADDR" -> "addr",
// "CORVANTA_TMUX_ENV_FOO" -> "tmux_env_foo"); other names unchanged.
std::string TOMLKey(std::string_view env_name);

// The keys of `settings` in ascending byte order.
std::vector<std::string> SortedKeys(const SettingsMap& settings);

// Checks one update (key and value) before it is written.
base::Error ValidateEntry(std::string_view key, std::string_view value);

// WriteKeys with one entry.
base::Error WriteKey(const std::string& path, std::string_view key, std::string_view value);
// Validates every update, then writes them all in one replacement of the
// file under the settings lock. The file must exist (EnsureFile).
base::Error WriteKeys(const std::string& path, const std::map<std::string, std::string>& updates);
// Removes the keys in one replacement of the file; writes nothing when none
// is present.
base::Error DeleteKeys(const std::string& path, const std::vector<std::string>& keys);
// Drops the retired root key "token"; true when it was there and is gone.
base::Result<bool> RemoveLegacyRootToken(const std::string& path);

namespace detail {
// The environment name of a TOML key (the reverse of TOMLKey).
std::string envNameForTOMLKey(std::string_view toml_key);
// The key checks that every writer runs before taking the lock.
base::Error validateKey(std::string_view key);
}  // namespace detail

}  // namespace corvanta::config
