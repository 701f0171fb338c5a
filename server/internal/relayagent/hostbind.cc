#include "server/internal/relayagent/hostbind.h"

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "server/internal/applog/applog.h"
#include "server/internal/relayagent/agent.h"
#include "server/internal/relayagent/enable_request.h"
#include "server/internal/relayagent/lease.h"
#include "server/internal/relayagent/relay_deployment.h"
#include "server/internal/wirepb/relay_admission.pb.h"

namespace corvanta::relayagent {

using base::Errorf;

namespace detail {

base::Result<HostBindKeys> parseHostBindKeys(std::span<const HostBindKeyRow> rows) {
  HostBindKeys table;
  table[kSiteGlobal];
  table[kSiteCN];
  for (size_t i = 0; i < rows.size(); ++i) {
    const HostBindKeyRow& row = rows[i];
    const auto site = table.find(row.site);
    if (site == table.end()) return Errorf("relayagent: host-bind key row %d: unknown site %q", i, row.site);
    if (row.kid.empty()) return Errorf("relayagent: host-bind key row %d (%s): empty kid", i, row.site);
    if (site->second.contains(row.kid))
      return Errorf("relayagent: host-bind key row %d (%s): duplicate kid %q", i, row.site, row.kid);
    base::Result<std::string> key = base::base64::StdEncoding.Decode(row.publicKey);
    if (!key)
      return Errorf("relayagent: host-bind key row %d (%s %s): public key is not base64: %w", i, row.site, row.kid,
                    key.error());
    if (key->size() != 32)
      return Errorf("relayagent: host-bind key row %d (%s %s): public key is %d bytes, want %d", i, row.site, row.kid,
                    key->size(), 32);
    site->second.emplace(row.kid, std::move(*key));
  }
  return table;
}

std::vector<HostBindKeyRow> builtinHostBindKeyRows() {
  std::vector<HostBindKeyRow> rows;
  if (*kBuiltinHostBindKeyGlobal != '\0')
    rows.push_back({kSiteGlobal, kBuiltinHostBindKidGlobal, kBuiltinHostBindKeyGlobal});
  if (*kBuiltinHostBindKeyCN != '\0') rows.push_back({kSiteCN, kBuiltinHostBindKidCN, kBuiltinHostBindKeyCN});
  return rows;
}

base::Result<std::string> hostBindProof(std::string_view x25519_private, std::string_view host_bind_public,
                                        std::string_view registration_public, std::string_view payload) {
  base::Result<std::string> shared = base::crypto::X25519(x25519_private, host_bind_public);
  if (!shared) return shared.error();
  base::Result<std::string> key = base::crypto::HkdfSha256(*shared, "", kHostBindProofDomain, 32);
  if (!key) return key.error();
  std::string message = signedBytes(kHostBindProofDomain, registration_public);
  message.append(payload);
  return base::crypto::HmacSha256(*key, message);
}

}  // namespace detail

const HostBindKeys& BuiltinHostBindKeys() {
  static const HostBindKeys* keys = [] {
    const std::vector<HostBindKeyRow> rows = detail::builtinHostBindKeyRows();
    base::Result<HostBindKeys> parsed = detail::parseHostBindKeys(rows);
    if (!parsed) applog::Default().Fatal("RELAY", "%v", parsed.error());
    return new HostBindKeys(std::move(*parsed));
  }();
  return *keys;
}

base::Result<wire::RelaySignedHostBind> SignHostBind(const registrationidentity::Identity& registration,
                                                     const wire::RelayHostBindPayload& payload,
                                                     const e2eidentity::Identity& e2e, std::string_view site,
                                                     std::span<const std::string> kids, const HostBindKeys& keys) {
  const std::string* bind_key = nullptr;
  const std::string* kid = nullptr;
  if (const auto by_kid = keys.find(site); by_kid != keys.end()) {
    for (const std::string& offered : kids) {
      const auto known = by_kid->second.find(offered);
      if (known != by_kid->second.end() && known->second.size() == 32) {
        bind_key = &known->second;
        kid = &offered;
        break;
      }
    }
  }
  if (bind_key == nullptr) return ErrNoKnownBindKey;

  base::Result<std::string> e2e_public = base::crypto::X25519PublicKey(e2e.PrivateKey.view());
  if (!e2e_public) return Errorf("e2e identity: %w", e2e_public.error());
  wire::RelayHostBindPayload filled = payload;
  filled.set_host_id(e2e.Fingerprint);
  filled.set_host_e2e_public_key(*e2e_public);
  filled.set_bind_kid(*kid);
  std::string encoded;
  if (!filled.SerializeToString(&encoded)) return base::New("encode host bind payload");

  base::Result<std::string> proof =
      detail::hostBindProof(e2e.PrivateKey.view(), *bind_key, registration.PublicKey, encoded);
  if (!proof) return proof.error();
  base::Result<std::string> signature =
      base::crypto::Ed25519Sign(registration.PrivateKey.view(), detail::signedBytes(detail::kHostBindDomain, encoded));
  if (!signature) return signature.error();

  wire::RelaySignedHostBind bind;
  bind.set_host_public_key(registration.PublicKey);
  bind.set_payload(std::move(encoded));
  bind.set_signature(std::move(*signature));
  bind.set_e2e_proof(std::move(*proof));
  return bind;
}

base::Result<wire::RelaySignedPairingTicket> SignPairingTicket(const registrationidentity::Identity& registration,
                                                               const wire::RelayPairingTicketPayload& payload) {
  std::string encoded;
  if (!payload.SerializeToString(&encoded)) return base::New("encode pairing ticket payload");
  base::Result<std::string> signature = base::crypto::Ed25519Sign(
      registration.PrivateKey.view(), detail::signedBytes(detail::kPairingTicketDomain, encoded));
  if (!signature) return signature.error();
  wire::RelaySignedPairingTicket ticket;
  ticket.set_payload(std::move(encoded));
  ticket.set_signature(std::move(*signature));
  return ticket;
}

base::Result<wire::RelaySignedHostBind> Agent::Enable(const base::Context& ctx, const EnableRequest& req) {
  if (base::Error err = req.Validate()) return err;
  base::Result<registrationidentity::Identity> registration = registrationIdentity_.LoadOrCreate();
  if (!registration) return Errorf("registration identity: %w", registration.error());
  base::Result<e2eidentity::Identity> e2e = identity_.LoadOrCreate();
  if (!e2e) {
    state_->setIdentity("", e2e.error().Message());
    return Errorf("e2e identity: %w", e2e.error());
  }

  wire::RelayHostBindPayload payload;
  payload.set_account_id(req.AccountID);
  payload.set_challenge(req.Challenge);
  payload.set_site(static_cast<wire::RelaySite>(detail::siteNumber(req.Site)));
  payload.set_relay_id(req.RelayID);
  base::Result<wire::RelaySignedHostBind> bind =
      SignHostBind(*registration, payload, *e2e, req.Site, req.BindKids, hostBindKeys_);
  if (!bind) return bind.error();

  // The same site keeps an account-service URL the owner set explicitly.
  Config binding;
  binding.Site = req.Site;
  base::Result<std::optional<Config>> current = detail::loadConfig(configPath_);
  if (current.ok() && *current && (*current)->Site == req.Site) binding.AccountAPIURL = (*current)->AccountAPIURL;
  if (base::Error err = Configure(ctx, std::move(binding))) return err;
  return bind;
}

}  // namespace corvanta::relayagent
