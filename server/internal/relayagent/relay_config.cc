#include "server/internal/relayagent/relay_config.h"

#include <unistd.h>

#include <cerrno>

#include "base/format/format.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/path/path.h"
#include "server/internal/relayagent/relay_deployment.h"

namespace corvanta::relayagent {

namespace {

using base::Error;
using base::Errorf;

inline const Error& ErrNotPlainBaseURL = base::Sentinel("must be a plain http(s) base url");

constexpr std::string_view kRelayIDPrefix = "cvrid_";
constexpr size_t kRelayIDSuffixLength = 32;

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool KnownSite(std::string_view site) { return site == kSiteGlobal || site == kSiteCN; }

// "open lock: %w" when the lock file cannot be opened, else "lock relay config: %w".
Error LockFailure(const Error& err) {
  if (const auto* path_err = base::As<base::PathError>(err); path_err != nullptr && path_err->op() == "open") {
    return Errorf("open lock: %w", err);
  }
  return Errorf("lock relay config: %w", err);
}

// The message prefix of each failed step of the atomic write.
Error WriteFailure(const Error& err) {
  const auto* failed = base::As<base::fs::WriteError>(err);
  if (failed == nullptr) return err;
  switch (failed->step()) {
    case base::fs::WriteStep::kCreateTemp:
      return Errorf("create temp: %w", err);
    case base::fs::WriteStep::kChmodTemp:
      return Errorf("chmod temp: %w", err);
    case base::fs::WriteStep::kWriteTemp:
      return Errorf("encode: %w", err);
    case base::fs::WriteStep::kSyncTemp:
      return Errorf("sync temp: %w", err);
    case base::fs::WriteStep::kCloseTemp:
    case base::fs::WriteStep::kCheck:
      return Errorf("close temp: %w", err);
    case base::fs::WriteStep::kRename:
      return Errorf("rename: %w", err);
    case base::fs::WriteStep::kSyncDir:
      return Errorf("sync parent: %w", err);
  }
  return err;
}

base::Result<Config> DecodeConfig(std::string_view text) {
  base::Result<base::json::Value> value = detail::parseLenientJSON(text);
  if (!value) return value.error();
  Config c;
  base::json::ObjectReader r(*value);
  r.String("id", &c.ID)
      .String("endpoint", &c.Endpoint)
      .String("owner_fingerprint", &c.OwnerFingerprint)
      .String("site", &c.Site)
      .String("accountapi_url", &c.AccountAPIURL)
      .Time("configured_at", &c.ConfiguredAt);
  if (Error err = r.Finish()) return err;
  return c;
}

}  // namespace

SiteTable::SiteTable(std::string global_url, std::string cn_url) {
  urls_[kSiteGlobal] = TrimTrailingSlashes(std::move(global_url));
  urls_[kSiteCN] = TrimTrailingSlashes(std::move(cn_url));
}

base::Result<std::string> SiteTable::AccountAPIURL(std::string_view site) const {
  auto it = urls_.find(site);
  if (it == urls_.end() || it->second.empty()) return Errorf("%w: %q", ErrNoCloudAccountAPI, site);
  return it->second;
}

const SiteTable& BuiltinSites() {
  static const auto* sites = new SiteTable(kBuiltinAccountAPIURLGlobal, kBuiltinAccountAPIURLCN);
  return *sites;
}

base::Result<std::string> AccountAPIURL(std::string_view site) { return BuiltinSites().AccountAPIURL(site); }

Error Config::Validate() const {
  if (!Site.empty()) {
    if (!KnownSite(Site) || !ID.empty() || !Endpoint.empty()) return ErrRelaySite;
    if (!AccountAPIURL.empty()) {
      if (Error err = detail::validateHTTPBaseURL(AccountAPIURL)) return Errorf("%w: %v", ErrRelaySite, err);
    }
    return {};
  }
  if (!detail::validRelayID(ID)) return ErrRelayIDPattern;
  return detail::parseRelayEndpoint(Endpoint).error();
}

base::Result<std::string> Config::accountAPIURL(const SiteTable& sites) const {
  if (!AccountAPIURL.empty()) return TrimTrailingSlashes(AccountAPIURL);
  return sites.AccountAPIURL(Site);
}

bool Config::sameTarget(const Config& o) const {
  return ID == o.ID && Endpoint == o.Endpoint && OwnerFingerprint == o.OwnerFingerprint && Site == o.Site &&
         AccountAPIURL == o.AccountAPIURL;
}

bool Config::sameBinding(const Config& o) const { return sameTarget(o) && ConfiguredAt.Equal(o.ConfiguredAt); }

Error SaveConfig(const std::string& path, const Config& c) { return detail::saveConfig(path, c); }

Error DeleteConfig(const std::string& path) { return detail::deleteConfig(path); }

namespace detail {

bool validRelayID(std::string_view id) {
  if (id.size() != kRelayIDPrefix.size() + kRelayIDSuffixLength || !id.starts_with(kRelayIDPrefix)) return false;
  for (char c : id.substr(kRelayIDPrefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string hostName(std::string_view host_port) {
  std::string_view host = host_port;
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

base::Result<netadapter::RequestURI> parseRelayEndpoint(std::string_view text) {
  base::Result<netadapter::RequestURI> u = netadapter::ParseURIReference(text);
  if (!u) return Errorf("%w: %v", ErrRelayEndpoint, u.error());
  if (u->scheme != "ws" && u->scheme != "wss") return Errorf("%w: scheme must be ws or wss", ErrRelayEndpoint);
  if (u->host.empty() || hostName(u->host).empty()) return Errorf("%w: host is required", ErrRelayEndpoint);
  if (u->has_user) return Errorf("%w: userinfo is not allowed", ErrRelayEndpoint);
  if (!u->opaque.empty()) return Errorf("%w: opaque URL is not allowed", ErrRelayEndpoint);
  if (!u->raw_query.empty() || u->force_query || !u->fragment.empty() ||
      text.find_first_of("?#") != std::string_view::npos) {
    return Errorf("%w: query and fragment are not allowed", ErrRelayEndpoint);
  }
  const std::string path = netadapter::EscapedPath(*u);
  if (!path.empty() && path != "/") return Errorf("%w: path must be empty or /", ErrRelayEndpoint);
  return u;
}

Error validateHTTPBaseURL(std::string_view text) {
  base::Result<netadapter::RequestURI> u = netadapter::ParseURIReference(text);
  if (!u) return u.error();
  if ((u->scheme != "http" && u->scheme != "https") || hostName(u->host).empty() || u->has_user ||
      !u->opaque.empty() || !u->raw_query.empty() || u->force_query || !u->fragment.empty() ||
      text.find_first_of("?#") != std::string_view::npos) {
    return ErrNotPlainBaseURL;
  }
  return {};
}

base::Result<base::json::Value> parseLenientJSON(std::string_view text) {
  base::json::ParseOptions parse;
  parse.max_bytes = 0;
  parse.reject_duplicates = false;
  return base::json::Parse(text, parse);
}

base::Result<std::string> encodeConfig(const Config& c) {
  base::json::Writer w;
  w.BeginObject();
  if (!c.ID.empty()) w.Key("id").String(c.ID);
  if (!c.Endpoint.empty()) w.Key("endpoint").String(c.Endpoint);
  if (!c.OwnerFingerprint.empty()) w.Key("owner_fingerprint").String(c.OwnerFingerprint);
  if (!c.Site.empty()) w.Key("site").String(c.Site);
  if (!c.AccountAPIURL.empty()) w.Key("accountapi_url").String(c.AccountAPIURL);
  w.Key("configured_at").Time(c.ConfiguredAt);
  w.EndObject();
  base::Result<std::string> text = std::move(w).Finish();
  if (text) text->push_back('\n');
  return text;
}

base::Result<std::optional<Config>> loadConfig(const std::string& path) {
  base::Result<std::string> text = base::fs::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::optional<Config>();
    return Errorf("read %s: %w", path, text.error());
  }
  base::Result<Config> c = DecodeConfig(*text);
  if (!c) return Errorf("decode %s: %w", path, c.error());
  if (Error err = c->Validate()) return Errorf("invalid relay config: %w", err);
  return std::optional<Config>(std::move(*c));
}

Error saveConfigUnlocked(const std::string& path, const Config& c) {
  if (Error err = c.Validate()) return err;
  if (Error err = base::fs::MkdirAll(base::path::Dir(path), 0700)) return Errorf("mkdir parent: %w", err);
  base::Result<std::string> text = encodeConfig(c);
  if (!text) return Errorf("encode: %w", text.error());
  base::fs::WriteOptions options;
  options.temp_pattern = ".relay-*.json";
  options.report_directory_sync_error = true;
  return WriteFailure(base::fs::WriteFileAtomic(path, *text, 0600, options));
}

Error deleteConfigUnlocked(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErr("remove", path, errno);
  if (Error err = base::fs::SyncDir(base::path::Dir(path))) return Errorf("sync parent: %w", err);
  return {};
}

Error withConfigLock(const std::string& path, const std::function<Error()>& action) {
  if (Error err = base::fs::MkdirAll(base::path::Dir(path), 0700)) return Errorf("mkdir parent: %w", err);
  base::fs::FileLock lock(path + ".lock");
  if (Error err = lock.Lock()) return LockFailure(err);
  Error result = action();
  (void)lock.Unlock();
  return result;
}

Error saveConfig(const std::string& path, const Config& c) {
  return withConfigLock(path, [&] { return saveConfigUnlocked(path, c); });
}

Error deleteConfig(const std::string& path) {
  return withConfigLock(path, [&] { return deleteConfigUnlocked(path); });
}

}  // namespace detail

}  // namespace corvanta::relayagent
