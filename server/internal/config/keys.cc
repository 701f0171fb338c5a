// The key table and the checks of keys and values before a write.
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/text/text.h"
#include "server/internal/config/config.h"
#include "server/internal/config/internal.h"

namespace corvanta::config {

namespace {

constexpr std::string_view kEnvPrefix = "CORVANTA_";
constexpr std::string_view kTmuxEnvPrefix = "CORVANTA_TMUX_ENV_";
constexpr std::string_view kTmuxEnvKeyPrefix = "tmux_env_";

// TOML key and environment name, in the order of the settings documentation.
constexpr std::pair<std::string_view, std::string_view> kKeyTable[] = {
    {"claude_desktop_code.enabled", "CORVANTA_CLAUDE_DESKTOP_CODE_ENABLED"},
    {"addr", "CORVANTA_ADDR"},
    {"term", "CORVANTA_TERM"},
    {"lang", "CORVANTA_LANG"},
    {"cli_lang", "CORVANTA_CLI_LANG"},
    {"tmux_bin", "CORVANTA_TMUX_BIN"},
    {"tmux_bin_auto", "CORVANTA_TMUX_BIN_AUTO"},
    {"tmux_socket", "CORVANTA_TMUX_SOCKET"},
    {"session_backend", "CORVANTA_SESSION_BACKEND"},
    {"session_backends", "CORVANTA_SESSION_BACKENDS"},
    {"session_backends_auto", "CORVANTA_SESSION_BACKENDS_AUTO"},
    {"herdr_bin", "CORVANTA_HERDR_BIN"},
    {"herdr_bin_auto", "CORVANTA_HERDR_BIN_AUTO"},
    {"herdr_client_retention", "CORVANTA_HERDR_CLIENT_RETENTION"},
    {"tmux_client_retention", "CORVANTA_TMUX_CLIENT_RETENTION"},
    {"luvus_client_retention", "CORVANTA_LUVUS_CLIENT_RETENTION"},
    {"hc_client_retention", "CORVANTA_HC_CLIENT_RETENTION"},
    {"luvus_bin", "CORVANTA_LUVUS_BIN"},
    {"luvus_bin_auto", "CORVANTA_LUVUS_BIN_AUTO"},
    {"hc_bin", "CORVANTA_HC_BIN"},
    {"hc_bin_auto", "CORVANTA_HC_BIN_AUTO"},
    {"hc_session", "CORVANTA_HC_SESSION"},
    {"hc_socket", "CORVANTA_HC_SOCKET"},
    {"trusted_proxies", "CORVANTA_TRUSTED_PROXIES"},
    {"log_level", "CORVANTA_LOG_LEVEL"},
    {"debug_categories", "CORVANTA_DEBUG_CATEGORIES"},
    {"tray", "CORVANTA_TRAY"},
    {"files_enabled", "CORVANTA_FILES_ENABLED"},
    {"update_region", "CORVANTA_UPDATE_REGION"},
    {"update_channel", "CORVANTA_UPDATE_CHANNEL"},
    {"auto_update", "CORVANTA_AUTO_UPDATE"},
    {"server_follows_app", "CORVANTA_SERVER_FOLLOWS_APP"},
    {"macos_app_declined", "CORVANTA_MACOS_APP_DECLINED"},
    {"cloud_pairing_region", "CORVANTA_CLOUD_PAIRING_REGION"},
    {"apns_topic", "CORVANTA_APNS_TOPIC"},
    {"update_manifest_url", "CORVANTA_UPDATE_MANIFEST_URL"},
    {"releases", "CORVANTA_RELEASES"},
    {"tmux_env_unset", "CORVANTA_TMUX_ENV_UNSET"},
};

struct Tables {
  std::unordered_map<std::string_view, std::string_view> toml_by_env;
  std::unordered_map<std::string_view, std::string_view> env_by_toml;
};

const Tables& KeyTables() {
  static const Tables* tables = [] {
    auto* t = new Tables();
    for (const auto& [toml, env] : kKeyTable) {
      t->toml_by_env.emplace(env, toml);
      t->env_by_toml.emplace(toml, env);
    }
    return t;
  }();
  return *tables;
}

bool BooleanKey(std::string_view toml_key) {
  return toml_key == "server_follows_app" || toml_key == "macos_app_declined";
}

// The fixed choices of a key, or null when its values are free.
const std::vector<std::string>* Choices(std::string_view toml_key) {
  static const std::vector<std::string> kRegions = {"global", "cn"};
  if (toml_key == "cloud_pairing_region") return &kRegions;
  return nullptr;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string TOMLKey(std::string_view env_name) {
  const Tables& t = KeyTables();
  if (auto it = t.toml_by_env.find(env_name); it != t.toml_by_env.end()) return std::string(it->second);
  if (HasPrefix(env_name, kTmuxEnvPrefix)) {
    return std::string(kTmuxEnvKeyPrefix) + base::text::ToLower(env_name.substr(kTmuxEnvPrefix.size()));
  }
  return std::string(env_name);
}

namespace detail {

std::string envNameForTOMLKey(std::string_view toml_key) {
  const Tables& t = KeyTables();
  if (auto it = t.env_by_toml.find(toml_key); it != t.env_by_toml.end()) return std::string(it->second);
  if (HasPrefix(toml_key, kTmuxEnvKeyPrefix)) {
    return std::string(kTmuxEnvPrefix) + base::text::ToUpper(toml_key.substr(kTmuxEnvKeyPrefix.size()));
  }
  return std::string(toml_key);
}

base::Error validateKey(std::string_view key) {
  if (key.empty() || base::text::TrimSpace(key).size() != key.size() ||
      key.find_first_of("\r\n=#") != std::string_view::npos) {
    return base::Errorf("invalid config key %q", key);
  }
  if (!HasPrefix(key, kEnvPrefix)) {
    if (base::text::ToLower(key) != key) return base::Errorf("invalid config key %q: TOML keys must be lowercase", key);
    return {};
  }
  if (TOMLKey(key) == key) return base::Errorf("invalid config key %q: no lowercase TOML mapping", key);
  return {};
}

}  // namespace detail

namespace internal {

base::Error CheckReadKeyCase(std::string_view key) {
  const std::string lower = base::text::ToLower(key);
  if (lower == key) return {};
  if (HasPrefix(key, kEnvPrefix)) {
    const std::string toml = TOMLKey(key);
    if (toml == key) return base::Errorf("legacy key %q is not supported in config.toml", key);
    return base::Errorf("legacy key %q is not supported; use %q instead", key, toml);
  }
  return base::Errorf("legacy key %q is not supported; use %q instead", key, lower);
}

}  // namespace internal

base::Error ValidateEntry(std::string_view key, std::string_view value) {
  if (base::Error err = detail::validateKey(key)) return err;
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return base::Errorf("invalid config value for %s: newlines are not allowed", key);
  }
  const std::string toml = TOMLKey(key);
  if (BooleanKey(toml) && value != "true" && value != "false") {
    return base::Errorf("invalid config value for %s: want true or false, got %q", key, value);
  }
  if (const std::vector<std::string>* choices = Choices(toml)) {
    bool found = false;
    std::string joined;
    for (const std::string& c : *choices) {
      found = found || c == value;
      if (!joined.empty()) joined += ", ";
      joined += c;
    }
    if (!found) return base::Errorf("invalid config value for %s: want one of %s, got %q", key, joined, value);
  }
  return {};
}

std::map<std::string, std::string> AgentBins(const SettingsMap& settings) {
  constexpr std::string_view kPrefix = "CORVANTA_AGENT_BIN.";
  std::map<std::string, std::string> bins;
  for (auto it = settings.lower_bound(std::string(kPrefix)); it != settings.end() && HasPrefix(it->first, kPrefix);
       ++it) {
    std::string id = it->first.substr(kPrefix.size());
    if (id.empty()) continue;
    bins.emplace(std::move(id), std::string(base::text::TrimSpace(it->second)));
  }
  return bins;
}

std::vector<std::string> SortedKeys(const SettingsMap& settings) {
  std::vector<std::string> keys;
  keys.reserve(settings.size());
  for (const auto& [k, v] : settings) keys.push_back(k);
  return keys;
}

base::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Errorf("cannot determine home directory: %w", base::New("$HOME is not defined"));
  }
  return std::string(home);
}

base::Result<std::string> FilePath() {
  base::Result<std::string> home = HomeDir();
  if (!home) return home.error();
  return base::path::Join(*home, ".config", "corvanta-server-v2", "config.toml");
}

}  // namespace corvanta::config
