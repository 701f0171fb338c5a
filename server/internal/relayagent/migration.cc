#include "server/internal/relayagent/migration.h"

#include <algorithm>
#include <cctype>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "server/internal/relayagent/enable_request.h"
#include "server/internal/relayagent/lease.h"
#include "server/internal/relayagent/link_daemon.h"
#include "server/internal/relayagent/relay_deployment.h"
#include "server/internal/wirepb/relay_admission.pb.h"

namespace corvanta::relayagent {

using base::Error;
using base::Errorf;

std::string migrationAPIError::Message() const {
  return base::Sprintf("cloud2 migration request rejected: HTTP %d %s", Status, Code);
}

const LegacyDomains& BuiltinLegacyDomains() {
  static const auto* domains = [] {
    auto* out = new LegacyDomains;
    if (*kBuiltinLegacyDomainGlobal != '\0') out->push_back({kBuiltinLegacyDomainGlobal, kSiteGlobal});
    if (*kBuiltinLegacyDomainCN != '\0') out->push_back({kBuiltinLegacyDomainCN, kSiteCN});
    return out;
  }();
  return *domains;
}

namespace detail {
namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text member `key` of `obj` into `out`; absent or null leaves it.
Error textMember(const base::json::Value& obj, std::string_view key, std::string& out) {
  const base::json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return Errorf("member %q is not a string", key);
  out = v->AsString();
  return {};
}

Error decodeChallenge(const base::json::Value& v, hostMigrationChallenge& out) {
  for (const auto& [key, field] : {std::pair<std::string_view, std::string*>{"state", &out.State},
                                   {"site", &out.Site},
                                   {"challenge", &out.Challenge},
                                   {"account_id", &out.AccountID},
                                   {"relay_id", &out.RelayID},
                                   {"relay_admission", &out.RelayAdmission}}) {
    if (Error err = textMember(v, key, *field)) return err;
  }
  const base::json::Value* keys = v.Find("bind_keys");
  if (keys == nullptr || keys->IsNull()) return {};
  if (!keys->IsArray()) return base::New("member \"bind_keys\" is not a list");
  for (const base::json::Value& k : keys->Items()) {
    offeredBindKey key;
    if (!k.IsNull()) {
      if (!k.IsObject()) return base::New("an entry of \"bind_keys\" is not an object");
      if (Error err = textMember(k, "kid", key.Kid)) return err;
      if (Error err = textMember(k, "public_key", key.PublicKey)) return err;
    }
    out.BindKeys.push_back(std::move(key));
  }
  return {};
}

}  // namespace

bool isMigrationRejection(const Error& err) {
  return base::Is(err, ErrBindKeyDiffers) || base::Is(err, ErrNoKnownBindKey) ||
         base::Is(err, ErrInvalidMigrationResponse);
}

std::optional<std::string> legacySite(std::string_view endpoint, const LegacyDomains& domains) {
  base::Result<netadapter::RequestURI> u = parseRelayEndpoint(endpoint);
  if (!u) return std::nullopt;
  std::string host = lowerASCII(hostName(u->host));
  if (host.ends_with('.')) host.pop_back();
  for (const LegacyDomain& d : domains) {
    std::string domain = lowerASCII(d.domain);
    if (domain.ends_with('.')) domain.pop_back();
    if (domain.empty()) continue;
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.')) {
      return d.site;
    }
  }
  return std::nullopt;
}

base::Result<std::string> hostMigrationRequest(std::string_view site, std::string_view host_id,
                                               const registrationidentity::Identity& id, base::Time now) {
  wire::RelayHostMigrationRequestPayload payload;
  payload.set_host_id(std::string(host_id));
  payload.set_site(static_cast<wire::RelaySite>(siteNumber(site)));
  payload.set_requested_at(now.UnixSeconds());
  std::string encoded;
  if (!payload.SerializeToString(&encoded)) return base::New("encode host migration request payload");
  base::Result<std::string> sig =
      base::crypto::Ed25519Sign(id.PrivateKey.view(), signedBytes(kHostMigrationRequestDomain, encoded));
  if (!sig) return sig.error();
  wire::RelaySignedHostMigrationRequest req;
  req.set_host_public_key(id.PublicKey);
  req.set_payload(std::move(encoded));
  req.set_signature(std::move(*sig));
  std::string wire_bytes;
  if (!req.SerializeToString(&wire_bytes)) return base::New("encode host migration request");
  return base::base64::StdEncoding.Encode(wire_bytes);
}

base::Result<base::json::Value> postMigration(const netadapter::HttpClient& http, const base::Context& ctx,
                                              const std::string& url, std::string_view member, std::string_view value) {
  base::json::Writer w;
  w.BeginObject();
  w.Key(member).String(value);
  w.EndObject();
  base::Result<std::string> body = std::move(w).Finish();
  if (!body) return body.error();
  netadapter::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  req.body = std::move(*body);
  req.ctx = ctx;
  base::Result<netadapter::ClientResponse> resp = http.Do(req);  // the body is cut at 65,536 bytes
  if (!resp) return resp.error();
  base::json::ParseOptions opts;
  opts.max_bytes = 0;
  opts.reject_duplicates = false;
  base::Result<base::json::Value> v = base::json::Parse(resp->body, opts);
  if (resp->status != 200 && resp->status != 201) {
    std::string code;
    if (v && v->IsObject()) {
      if (const base::json::Value* e = v->Find("error"); e != nullptr && e->IsObject()) (void)textMember(*e, "code", code);
    }
    return Error(std::make_shared<migrationAPIError>(resp->status, std::move(code)));
  }
  if (!v) return Errorf("%w: %v", ErrInvalidMigrationResponse, v.error());
  if (v->IsNull()) return base::json::Value::Object();
  if (!v->IsObject()) return Errorf("%w: %v", ErrInvalidMigrationResponse, base::New("answer is not a JSON object"));
  return v;
}

base::Result<hostMigrationChallenge> fetchMigrationChallenge(const netadapter::HttpClient& http,
                                                             const base::Context& ctx, std::string_view base_url,
                                                             std::string_view site,
                                                             const registrationidentity::Identity& id,
                                                             std::string_view host_id, base::Time now) {
  base::Result<std::string> request = hostMigrationRequest(site, host_id, id, now);
  if (!request) return request.error();
  base::Result<base::json::Value> answer =
      postMigration(http, ctx, std::string(base_url) + "/v1/migration/hosts/challenge", "request", *request);
  if (!answer) return answer.error();
  hostMigrationChallenge c;
  if (Error err = decodeChallenge(*answer, c)) return Errorf("%w: %v", ErrInvalidMigrationResponse, err);

  if (c.Site != site) return Errorf("%w: site %q", ErrInvalidMigrationResponse, c.Site);
  if (c.State == "migrated") return c;
  base::Result<std::string> challenge = base::base64::StdEncoding.Decode(c.Challenge);
  if (!challenge) return Errorf("%w: challenge", ErrInvalidMigrationResponse);
  c.challenge = std::move(*challenge);
  EnableRequest check{std::string(site), c.RelayID, c.AccountID, c.challenge, {}};
  for (const offeredBindKey& k : c.BindKeys) check.BindKids.push_back(k.Kid);
  if (Error err = check.Validate()) return Errorf("%w: %v", ErrInvalidMigrationResponse, err);
  return c;
}

base::Result<std::vector<std::string>> offeredBindKids(std::string_view site, const std::vector<offeredBindKey>& keys,
                                                       const HostBindKeys& builtin) {
  const auto by_kid = builtin.find(site);
  std::vector<std::string> kids;
  for (const offeredBindKey& k : keys) {
    if (by_kid != builtin.end()) {
      if (const auto known = by_kid->second.find(k.Kid); known != by_kid->second.end()) {
        base::Result<std::string> offered = base::base64::StdEncoding.Decode(k.PublicKey);
        if (!offered || !base::crypto::ConstantTimeEqual(*offered, known->second))
          return Errorf("%w: %s", ErrBindKeyDiffers, k.Kid);
      }
    }
    kids.push_back(k.Kid);
  }
  return kids;
}

base::Result<std::string> commitHostMigration(const netadapter::HttpClient& http, const base::Context& ctx,
                                              std::string_view base_url, std::string_view site,
                                              const std::string& signed_host_bind, std::string_view host_id) {
  base::Result<base::json::Value> answer =
      postMigration(http, ctx, std::string(base_url) + "/v1/migration/hosts/commit", "host_bind",
                    base::base64::StdEncoding.Encode(signed_host_bind));
  if (!answer) return answer.error();
  std::string state, answered_host, answered_site, admission;
  for (const auto& [key, field] : {std::pair<std::string_view, std::string*>{"state", &state},
                                   {"host_id", &answered_host},
                                   {"site", &answered_site},
                                   {"relay_admission", &admission}}) {
    if (Error err = textMember(*answer, key, *field)) return Errorf("%w: %v", ErrInvalidMigrationResponse, err);
  }
  if ((state == "committed" || state == "already_committed") && answered_site == site &&
      answered_host == base::encoding::HexEncode(host_id)) {
    return admission;
  }
  return Errorf("%w: commit answered %q for site %q", ErrInvalidMigrationResponse, state, answered_site);
}

std::string relayIDPrefix(std::string_view relay_id) {
  if (relay_id.size() < 12) return "<short>";
  return std::string(relay_id.substr(0, 12)) + "...";
}

base::Result<hostMigration::identities> hostMigration::migrationIdentities() {
  base::Result<registrationidentity::Identity> reg = d_.regID.Load();
  if (!reg) {
    return Error(std::make_shared<migrationIdentityError>(Errorf("registration identity: %w", reg.error())));
  }
  const std::string& owner = d_.cfg().OwnerFingerprint;
  if (!owner.empty() && owner != reg->Fingerprint) {
    return Error(std::make_shared<migrationIdentityError>(
        base::New("registration identity does not own the cloud1 relay config")));
  }
  base::Result<e2eidentity::Identity> e2e = d_.identity.Load();
  if (!e2e) {
    if (!d_.detached()) d_.state->setIdentity("", e2e.error().Message());
    return Error(std::make_shared<migrationIdentityError>(Errorf("e2e identity: %w", e2e.error())));
  }
  if (!d_.detached()) d_.state->setIdentity(e2e->Fingerprint, "");
  return identities{std::move(*reg), std::move(*e2e)};
}

base::Result<std::string> hostMigration::exchange(const base::Context& ctx, const std::string& site,
                                                  const std::string& base_url, const identities& ids) {
  const netadapter::HttpClient& http = d_.leases.http();
  const std::string& host_id = ids.e2e.Fingerprint;
  base::Result<hostMigrationChallenge> challenge =
      fetchMigrationChallenge(http, ctx, base_url, site, ids.registration, host_id, d_.nowUTC());
  if (!challenge) return challenge.error();
  if (challenge->State == "migrated") return challenge->RelayAdmission;
  base::Result<std::vector<std::string>> kids = offeredBindKids(site, challenge->BindKeys, keys_);
  if (!kids) return kids.error();
  wire::RelayHostBindPayload payload;
  payload.set_account_id(challenge->AccountID);
  payload.set_challenge(challenge->challenge);
  payload.set_site(static_cast<wire::RelaySite>(siteNumber(site)));
  payload.set_relay_id(challenge->RelayID);
  base::Result<wire::RelaySignedHostBind> bind = SignHostBind(ids.registration, payload, ids.e2e, site, *kids, keys_);
  if (!bind) return bind.error();
  return commitHostMigration(http, ctx, base_url, site, bind->SerializeAsString(), host_id);
}

Error hostMigration::migrate(const base::Context& ctx) {
  const Config& cfg = d_.cfg();
  const std::optional<std::string> site = legacySite(cfg.Endpoint, domains_);
  if (!site) return ErrLegacySiteUnknown;
  // The site's own service: an account-service URL of the old binding is
  // not consulted.
  base::Result<std::string> base_url = sites_.AccountAPIURL(*site);
  if (!base_url) return base_url.error();
  base::Result<identities> ids = migrationIdentities();
  if (!ids) return ids.error();

  auto [call, cancel] = base::WithTimeout(ctx, kMigrationCallTimeout);  // both requests
  base::Result<std::string> admission = exchange(call, *site, *base_url, *ids);
  cancel();
  if (!admission) return admission.error();
  if (!admission->empty() && *admission != "ok") {
    d_.log->Warn("relay migration completed but cloud2 does not admit this host to the relay",
                 {{"relay_admission", *admission}});
  }
  return commitMigratedConfig(*site);
}

Error hostMigration::commitMigratedConfig(std::string_view site) {
  bool written = false;
  Error err = withConfigLock(d_.configPath, [&]() -> Error {
    base::Result<std::optional<Config>> current = loadConfig(d_.configPath);
    if (!current) return current.error();
    if (!*current || !(*current)->sameBinding(d_.cfg())) return {};
    Config migrated;
    migrated.Site = std::string(site);
    migrated.ConfiguredAt = d_.nowUTC();
    if (Error werr = d_.writeConfig(d_.configPath, migrated)) return Errorf("save migrated relay config: %w", werr);
    written = true;
    return {};
  });
  if (err) return err;
  if (written) {
    d_.log->Info("relay migrated to cloud2", {{"site", site}, {"relay_id_prefix", relayIDPrefix(d_.cfg().ID)}});
    if (d_.configChanged) d_.configChanged();
  } else {
    d_.log->Info("relay config changed during the cloud2 migration; keeping the new config", {{"site", site}});
  }
  return {};
}

void hostMigration::runMigrationLoop(const base::Context& ctx) {
  base::Duration b = d_.initialBackoff;
  base::Duration r = d_.rejectedBackoff;
  const std::string prefix = relayIDPrefix(d_.cfg().ID);
  while (!ctx.Err()) {
    d_.setStateReason(kStateConnecting, "", kReasonMigrating);
    const Error err = migrate(ctx);
    if (!err || ctx.Err()) return;

    base::Duration wait;
    const auto* api = base::As<migrationAPIError>(err);
    if (base::Is(err, ErrNoCloudAccountAPI) || base::Is(err, ErrLegacySiteUnknown)) {
      d_.setStateReason(kStateRejected, err.Message(), kReasonCloudUnconfigured);
      d_.log->Warn("relay migration to cloud2 is not possible with this build",
                   {{"err", err}, {"endpoint", d_.cfg().Endpoint}, {"relay_id_prefix", prefix}});
      ctx.Done().Wait();
      return;
    }
    if (base::As<migrationIdentityError>(err) != nullptr) {
      d_.setStateReason(kStateInternalError, err.Message(), kReasonIdentityError);
      wait = r;
    } else if ((api != nullptr && api->transient()) || (api == nullptr && !isMigrationRejection(err))) {
      d_.setStateReason(kStateReconnecting, err.Message(), kReasonMigrating);
      wait = b;
      b = std::min(b * 2, d_.maxBackoff);
    } else {
      d_.setStateReason(kStateRejected, err.Message(), kReasonMigrationRejected);
      wait = r;
      r = std::min(r * 2, d_.quotaMaxBackoff);
    }
    d_.log->Warn("relay migration to cloud2 failed", {{"err", err}, {"retry_in", wait}, {"relay_id_prefix", prefix}});
    if (!d_.sleep(ctx, wait)) return;
  }
}

void daemonInstance::runMigrationLoop(const base::Context& ctx) { hostMigration(*this).runMigrationLoop(ctx); }

}  // namespace detail
}  // namespace corvanta::relayagent
