// Small stores of single settings, and the install home (the effective
// user's home in the password database).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace corvanta::config {

// Whether paired devices may browse files (CORVANTA_FILES_ENABLED; off).
struct FilesCapabilityStore {
  std::string Path;
  base::Result<bool> ReadFilesEnabled() const;
  base::Error WriteFilesEnabled(bool enabled) const;
};

// The release channel of updates (CORVANTA_UPDATE_CHANNEL; "").
struct UpdateChannelStore {
  std::string Path;
  base::Result<std::string> Load() const;
  base::Error Save(std::string_view channel) const;
};

// Whether the server updates itself (CORVANTA_AUTO_UPDATE; on). Callers that
// go on after a failed load treat it as on.
struct AutoUpdateStore {
  std::string Path;
  base::Result<bool> Load() const;
  base::Error Save(bool enabled) const;
};

// The region of update downloads (CORVANTA_UPDATE_REGION; "").
struct UpdateRegionStore {
  std::string Path;
  base::Result<std::string> Load() const;
  base::Error Save(std::string_view region) const;
};

// CORVANTA_SERVER_FOLLOWS_APP; a value that does not parse counts as false.
base::Result<bool> ServerFollowsApp(const std::string& path);
// CORVANTA_CLOUD_PAIRING_REGION, checked: "global", "cn" or "".
base::Result<std::string> CloudPairingRegion(const std::string& path);
base::Error SaveCloudPairingRegion(const std::string& path, std::string_view region);

// The effective user id.
int64_t InstallEUID();
// The effective user's home from the password database (cleaned); warns when
// $HOME differs.
base::Result<std::string> ResolveInstallHome();

// $HOME against the account's home.
struct HomeMismatch {
  std::string Home;         // $HOME as set
  std::string AccountHome;  // the password database's home of the effective user
  bool Differs = false;
};
base::Result<HomeMismatch> InstallHomeMismatch();

namespace detail {

// The collaborators of the install home; tests replace them.
struct InstallHomeHooks {
  std::function<int64_t()> euid;
  std::function<base::Result<std::string>(int64_t uid)> passwd_home;
  std::function<std::string(const std::string& name)> getenv;
  // Receives the mismatch warning; none means no warning.
  std::function<void(const std::string& text)> warn;
};
// Replaces the collaborators and returns the previous ones.
InstallHomeHooks SetInstallHomeHooks(InstallHomeHooks hooks);
InstallHomeHooks DefaultInstallHomeHooks();

base::Result<std::string> passwdHomeForUID(int64_t uid);

}  // namespace detail

}  // namespace corvanta::config
