// Moving a binding of the older cloud generation to the current one. Such a
// binding names a relay id, a relay endpoint and the owner's registration
// fingerprint but no site, so it cannot be leased. The daemon that holds it
// finds the site from the endpoint's domain, asks that site's account
// service for a migration challenge (signed with the registration key that
// owns the binding), answers it with a host bind (Agent::Enable's proof of
// the end-to-end key), and rewrites relay.json to name just the site; the
// agent then replaces the daemon by a lease-mode one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/relayagent/hostbind.h"
#include "server/internal/relayagent/relay_config.h"

namespace corvanta::relayagent {

// The endpoint's domain belongs to no site this build knows.
inline const base::Error& ErrLegacySiteUnknown =
    base::Sentinel("relayagent: the site of the cloud1 relay endpoint is unknown");
// A built-in key id came with another public key.
inline const base::Error& ErrBindKeyDiffers =
    base::Sentinel("relayagent: cloud2 offered a host-bind key that differs from the built-in key of the same kid");
// An answer of the account service that cannot be used.
inline const base::Error& ErrInvalidMigrationResponse = base::Sentinel("relayagent: invalid cloud2 migration response");

// The account service refused a migration request.
class migrationAPIError : public base::ErrorNode {
 public:
  migrationAPIError(int status, std::string code) : Status(status), Code(std::move(code)) {}
  std::string Message() const override;
  // Worth retrying soon: server trouble, 408 or 429.
  bool transient() const { return Status >= 500 || Status == 429 || Status == 408; }
  int Status;
  std::string Code;  // "code" of the answer's "error"; empty when absent
};

// The identities of the binding could not be used.
class migrationIdentityError : public base::ErrorNode {
 public:
  explicit migrationIdentityError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return "relay migration identity: " + cause_.Message(); }
  std::vector<base::Error> Causes() const override { return {cause_}; }

 private:
  base::Error cause_;
};

// One relay domain of the older cloud generation and the site it belongs to.
struct LegacyDomain {
  std::string domain;
  std::string site;
};
using LegacyDomains = std::vector<LegacyDomain>;

// The domains of this build's deployment settings (empty ones left out).
const LegacyDomains& BuiltinLegacyDomains();

namespace detail {

class daemonInstance;

inline constexpr std::string_view kHostMigrationRequestDomain = "corvanta.relay-host-migration-request.v1";
inline constexpr base::Duration kMigrationCallTimeout = 15 * base::Second;

// One host-bind key the account service offers.
struct offeredBindKey {
  std::string Kid;
  std::string PublicKey;  // standard base64
};

// The account service's answer to the migration challenge request.
struct hostMigrationChallenge {
  std::string State;  // "migrated": the cloud already holds the binding
  std::string Site;
  std::string Challenge;  // standard base64
  std::string AccountID;
  std::string RelayID;
  std::vector<offeredBindKey> BindKeys;
  std::string RelayAdmission;  // the verdict when State is "migrated"
  std::string challenge;       // Challenge decoded
};

// Whether `err` is a refusal of the answers themselves (a key that differs,
// no usable key, an invalid answer) rather than trouble reaching them.
bool isMigrationRejection(const base::Error& err);

// The site whose legacy domain is the endpoint's host or a parent of it.
std::optional<std::string> legacySite(std::string_view endpoint, const LegacyDomains& domains);

// The signed migration request, encoded and in standard base64.
base::Result<std::string> hostMigrationRequest(std::string_view site, std::string_view host_id,
                                               const registrationidentity::Identity& id, base::Time now);

// POSTs {member: value} as JSON to `url`; the answer's JSON value (an
// object) when the status is 200 or 201, a migrationAPIError for any other.
base::Result<base::json::Value> postMigration(const netadapter::HttpClient& http, const base::Context& ctx,
                                              const std::string& url, std::string_view member, std::string_view value);

// Asks for the challenge and checks the answer.
base::Result<hostMigrationChallenge> fetchMigrationChallenge(const netadapter::HttpClient& http,
                                                             const base::Context& ctx, std::string_view base_url,
                                                             std::string_view site,
                                                             const registrationidentity::Identity& id,
                                                             std::string_view host_id, base::Time now);

// The offered key ids in order; a built-in key id must come with exactly
// the built-in key.
base::Result<std::vector<std::string>> offeredBindKids(std::string_view site, const std::vector<offeredBindKey>& keys,
                                                       const HostBindKeys& builtin);

// Hands the host bind over; the relay admission verdict of the answer.
base::Result<std::string> commitHostMigration(const netadapter::HttpClient& http, const base::Context& ctx,
                                              std::string_view base_url, std::string_view site,
                                              const std::string& signed_host_bind, std::string_view host_id);

// "cvrid_abcdef..." for log lines: the first 12 bytes, or "<short>".
std::string relayIDPrefix(std::string_view relay_id);

// The migration loop of one daemon, with the tables it takes the sites,
// keys and domains from.
class hostMigration {
 public:
  explicit hostMigration(daemonInstance& d, const SiteTable& sites = BuiltinSites(),
                         const HostBindKeys& keys = BuiltinHostBindKeys(),
                         const LegacyDomains& domains = BuiltinLegacyDomains())
      : d_(d), sites_(sites), keys_(keys), domains_(domains) {}

  // Attempts until one succeeds, the failure is final, or `ctx` ends.
  void runMigrationLoop(const base::Context& ctx);
  // One attempt.
  base::Error migrate(const base::Context& ctx);

  struct identities {
    registrationidentity::Identity registration;
    e2eidentity::Identity e2e;
  };
  // Both identities as they are on disk (none is created); the
  // registration identity must own the binding.
  base::Result<identities> migrationIdentities();
  // Rewrites relay.json to a binding of `site` when it still holds the
  // daemon's binding; a file changed meanwhile is left as it is.
  base::Error commitMigratedConfig(std::string_view site);

 private:
  // The challenge and, unless the cloud has the binding already, the
  // commit; the relay admission verdict.
  base::Result<std::string> exchange(const base::Context& ctx, const std::string& site, const std::string& base_url,
                                     const identities& ids);

  daemonInstance& d_;
  const SiteTable& sites_;
  const HostBindKeys& keys_;
  const LegacyDomains& domains_;
};

}  // namespace detail
}  // namespace corvanta::relayagent
