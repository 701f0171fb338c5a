// The state directory: where every state file of the server lives (the
// settings file's directory, or a default one), the paths of the shared
// state files in it, and the owner-only tightening of the default directory
// and of the settings file. The tightening walks the path from "/" one
// directory handle at a time without following a symbolic link and changes
// modes through the handles, so a link planted on the path makes it fail
// instead of changing another file's mode.
#pragma once

#include <string>

#include "base/error/error.h"
#include "base/fs/rooted.h"
#include "server/internal/app/runtime_config.h"

namespace corvanta::app {

inline constexpr char kStateDirName[] = "corvanta-server-v2";
inline constexpr char kRelayConfigName[] = "relay.json";
inline constexpr char kE2EIdentityName[] = "e2e_identity.json";
inline constexpr char kFileFavoritesName[] = "file-favorites.json";

// The directory of a non-blank settings path; else HOME/.config/<name>;
// without HOME, $TMPDIR (or /tmp)/<name>. Never fails.
std::string corvantaStateDirForConfig(const std::string& config_path);
std::string corvantaStatePathForConfig(const std::string& config_path, const std::string& name);
std::string RuntimeStateDir(const RuntimeConfig& cfg);
std::string RelayConfigPath(const RuntimeConfig& cfg);
std::string E2EIdentityPath(const RuntimeConfig& cfg);
// Absolute; as joined when the working directory is unknown.
std::string favoritesPathForConfig(const std::string& config_path);

// Whether the settings path is <account home>/.config/<name>/config.toml,
// the home taken from the user database (never HOME).
base::Result<bool> IsDefaultStateDir(const std::string& config_path);
// Tightens the state directory when the settings path is the default layout;
// a settings file kept anywhere else leaves its directory alone.
base::Error ensureDefaultStateDirOwnerOnly(const std::string& config_path);
// Mode 0700 on the directory, through a handle from openDirNoFollow.
base::Error TightenStateDirOwnerOnly(const std::string& dir);
// Mode 0600 on the settings file, opened without following a link.
base::Error TightenConfigFileOwnerOnly(const std::string& config_path);
// The directory, opened component by component from "/" with no-follow opens.
base::Result<base::fs::Fd> openDirNoFollow(const std::string& path);

}  // namespace corvanta::app
