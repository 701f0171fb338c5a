#include "server/internal/config/stores.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/config/config.h"
#include "server/internal/config/internal.h"

namespace corvanta::config {

namespace {

// The trimmed value of `key`; "" when the file or the key is missing.
base::Result<std::string> LoadValue(const std::string& path, const std::string& key) {
  base::Result<SettingsMap> settings = Read(path);
  if (!settings) {
    if (base::Is(settings.error(), base::ErrNotExist)) return std::string();
    return settings.error();
  }
  auto it = settings->find(key);
  if (it == settings->end()) return std::string();
  return std::string(base::text::TrimSpace(it->second));
}

base::Result<bool> LoadBool(const std::string& path, const std::string& key, bool fallback) {
  base::Result<std::string> value = LoadValue(path, key);
  if (!value) return value.error();
  if (value->empty()) return fallback;
  bool parsed = false;
  if (!internal::ParseBool(*value, &parsed)) {
    return base::Errorf("parse %s: %w", key, base::Errorf("strconv.ParseBool: parsing %q: invalid syntax", *value));
  }
  return parsed;
}

base::Error SaveValue(const std::string& path, const std::string& key, std::string_view value) {
  if (base::Error err = EnsureFile(path)) return err;
  return WriteKey(path, key, value);
}

std::mutex hooks_mu;
detail::InstallHomeHooks& Hooks() {
  static auto* hooks = new detail::InstallHomeHooks(detail::DefaultInstallHomeHooks());
  return *hooks;
}

detail::InstallHomeHooks CurrentHooks() {
  std::lock_guard<std::mutex> lock(hooks_mu);
  return Hooks();
}

void emitHomeMismatchWarning(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  applog::Warn("INSTALL", "%s", text);
}

}  // namespace

base::Result<bool> FilesCapabilityStore::ReadFilesEnabled() const {
  return LoadBool(Path, "CORVANTA_FILES_ENABLED", false);
}
base::Error FilesCapabilityStore::WriteFilesEnabled(bool enabled) const {
  return SaveValue(Path, "CORVANTA_FILES_ENABLED", enabled ? "true" : "false");
}

base::Result<std::string> UpdateChannelStore::Load() const { return LoadValue(Path, "CORVANTA_UPDATE_CHANNEL"); }
base::Error UpdateChannelStore::Save(std::string_view channel) const {
  return SaveValue(Path, "CORVANTA_UPDATE_CHANNEL", channel);
}

base::Result<bool> AutoUpdateStore::Load() const { return LoadBool(Path, "CORVANTA_AUTO_UPDATE", true); }
base::Error AutoUpdateStore::Save(bool enabled) const {
  return SaveValue(Path, "CORVANTA_AUTO_UPDATE", enabled ? "true" : "false");
}

base::Result<std::string> UpdateRegionStore::Load() const { return LoadValue(Path, "CORVANTA_UPDATE_REGION"); }
base::Error UpdateRegionStore::Save(std::string_view region) const {
  return SaveValue(Path, "CORVANTA_UPDATE_REGION", region);
}

base::Result<bool> ServerFollowsApp(const std::string& path) {
  base::Result<std::string> value = LoadValue(path, "CORVANTA_SERVER_FOLLOWS_APP");
  if (!value) return value.error();
  bool parsed = false;
  return internal::ParseBool(*value, &parsed) && parsed;
}

base::Result<std::string> CloudPairingRegion(const std::string& path) {
  base::Result<std::string> value = LoadValue(path, "CORVANTA_CLOUD_PAIRING_REGION");
  if (!value || value->empty()) return value;
  if (base::Error err = ValidateEntry("CORVANTA_CLOUD_PAIRING_REGION", *value)) return err;
  return value;
}

base::Error SaveCloudPairingRegion(const std::string& path, std::string_view region) {
  return SaveValue(path, "CORVANTA_CLOUD_PAIRING_REGION", region);
}

int64_t InstallEUID() { return CurrentHooks().euid(); }

base::Result<std::string> ResolveInstallHome() {
  const detail::InstallHomeHooks hooks = CurrentHooks();
  const int64_t uid = hooks.euid();
  base::Result<std::string> home = hooks.passwd_home(uid);
  if (!home) return home.error();
  const std::string account = base::path::Clean(*home);
  const std::string env_home = hooks.getenv("HOME");
  if (!env_home.empty() && base::path::Clean(env_home) == account) return account;
  if (hooks.warn) {
    hooks.warn(base::Sprintf("corvanta: $HOME=%q does not match euid %d home %q; using passwd home", env_home, uid,
                             account));
  }
  return account;
}

base::Result<HomeMismatch> InstallHomeMismatch() {
#if defined(__APPLE__)
  return HomeMismatch{};
#else
  const detail::InstallHomeHooks hooks = CurrentHooks();
  base::Result<std::string> home = hooks.passwd_home(hooks.euid());
  if (!home) return home.error();
  HomeMismatch out;
  out.Home = hooks.getenv("HOME");
  out.AccountHome = base::path::Clean(*home);
  out.Differs = out.Home.empty() || base::path::Clean(out.Home) != out.AccountHome;
  return out;
#endif
}

namespace detail {

InstallHomeHooks DefaultInstallHomeHooks() {
  InstallHomeHooks hooks;
  hooks.euid = [] { return static_cast<int64_t>(::geteuid()); };
  hooks.passwd_home = passwdHomeForUID;
  hooks.getenv = [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
  hooks.warn = emitHomeMismatchWarning;
  return hooks;
}

InstallHomeHooks SetInstallHomeHooks(InstallHomeHooks hooks) {
  std::lock_guard<std::mutex> lock(hooks_mu);
  std::swap(Hooks(), hooks);
  return hooks;
}

base::Result<std::string> passwdHomeForUID(int64_t uid) {
  if (uid < 0) return base::Errorf("cannot determine home directory: invalid euid %d", uid);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return base::Errorf("cannot determine home directory for euid %d: %w", uid, base::Errno(rc));
  if (found == nullptr) {
    return base::Errorf("cannot determine home directory for euid %d: %w", uid,
                        base::Errorf("user: unknown userid %d", uid));
  }
  const std::string home(base::text::TrimSpace(pw.pw_dir ? pw.pw_dir : ""));
  if (home.empty()) return base::Errorf("cannot determine home directory: passwd home for euid %d is empty", uid);
  if (home.front() != '/') {
    return base::Errorf("cannot determine home directory: passwd home %q for euid %d is not absolute", home, uid);
  }
  return base::path::Clean(home);
}

}  // namespace detail

}  // namespace corvanta::config
