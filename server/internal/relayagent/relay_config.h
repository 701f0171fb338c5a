// The relay binding: "relay.json" in the state directory names the cloud
// relay this server registers with. A lease-mode binding names a site (and
// optionally its own account-service URL); a legacy binding names a relay id
// and a relay WebSocket endpoint, which the link daemon migrates. This is the
// only code that reads, writes and deletes the file. Writers and deleters
// are ordered across threads and processes by the lock file beside it;
// readers take no lock and rely on the atomic rename.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server/internal/netadapter/requri.h"

namespace corvanta::relayagent {

inline constexpr char kRelayConfigFileName[] = "relay.json";
inline constexpr char kSiteGlobal[] = "global";
inline constexpr char kSiteCN[] = "cn";

// Validation failures wrap one of these.
inline const base::Error& ErrRelayIDPattern = base::Sentinel("relay_id must match cvrid_<32 lowercase base32>");
inline const base::Error& ErrRelaySite =
    base::Sentinel("relay site must be global or cn, with an optional http(s) accountapi_url");
inline const base::Error& ErrRelayEndpoint = base::Sentinel("endpoint must start with ws:// or wss://");
// The site has no account-service URL: a lease-mode binding cannot work.
inline const base::Error& ErrNoCloudAccountAPI =
    base::Sentinel("relayagent: no cloud2 accountapi is configured for this site");

// The account-service base URL of each site ("global" and "cn").
class SiteTable {
 public:
  // Trailing "/" are removed from the URLs; an empty URL leaves the site
  // known but unconfigured.
  SiteTable(std::string global_url, std::string cn_url);
  // The site's URL; ErrNoCloudAccountAPI with the site for an unknown or
  // unconfigured one.
  base::Result<std::string> AccountAPIURL(std::string_view site) const;

 private:
  std::map<std::string, std::string, std::less<>> urls_;
};

// The table of the build's deployment settings.
const SiteTable& BuiltinSites();

// One relay binding.
struct Config {
  std::string ID;                // relay id of a legacy binding
  std::string Endpoint;          // relay WebSocket URL of a legacy binding
  std::string OwnerFingerprint;  // owner recorded with a legacy binding
  std::string Site;              // site of a lease-mode binding
  std::string AccountAPIURL;     // explicit account-service base URL; empty: the site's
  base::Time ConfiguredAt;       // when the binding was written

  base::Error Validate() const;
  // The account-service base URL the lease client talks to: the binding's
  // own without trailing "/", else the site's in `sites`.
  base::Result<std::string> accountAPIURL(const SiteTable& sites = BuiltinSites()) const;
  bool leaseMode() const { return !Site.empty(); }
  // Same relay target: everything but the time.
  bool sameTarget(const Config& o) const;
  // Same target written at the same instant.
  bool sameBinding(const Config& o) const;
};

// The built-in account-service base URL of `site`.
base::Result<std::string> AccountAPIURL(std::string_view site);

// Writes `c` as relay.json under the configuration lock.
base::Error SaveConfig(const std::string& path, const Config& c);
// Deletes relay.json under the configuration lock; a missing file is fine.
base::Error DeleteConfig(const std::string& path);

namespace detail {

// The binding in the file; nullopt without a file. No lock is taken.
base::Result<std::optional<Config>> loadConfig(const std::string& path);
base::Error saveConfig(const std::string& path, const Config& c);
base::Error deleteConfig(const std::string& path);
// Validates and replaces the file; the caller holds the configuration lock.
base::Error saveConfigUnlocked(const std::string& path, const Config& c);
// Removes the file; the caller holds the configuration lock.
base::Error deleteConfigUnlocked(const std::string& path);
// Runs `action` while holding the configuration lock of `path` ("<path>.lock").
base::Error withConfigLock(const std::string& path, const std::function<base::Error()>& action);

// One JSON value read the lenient way of the relay's files: no size limit,
// a repeated key allowed (the reader takes the last).
base::Result<base::json::Value> parseLenientJSON(std::string_view text);

// The file's text for `c`: compact JSON and a newline.
base::Result<std::string> encodeConfig(const Config& c);
// A relay WebSocket endpoint: ws or wss, a host, no path beyond "/".
base::Result<netadapter::RequestURI> parseRelayEndpoint(std::string_view text);
// An http(s) base URL with a host and no query or fragment.
base::Error validateHTTPBaseURL(std::string_view text);
// "cvrid_" and 32 lower-case letters or digits.
bool validRelayID(std::string_view id);
// The host of a "host[:port]" authority without port and brackets.
std::string hostName(std::string_view host_port);

}  // namespace detail

}  // namespace corvanta::relayagent
