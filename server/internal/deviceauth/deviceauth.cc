#include "server/internal/deviceauth/deviceauth.h"

#include <algorithm>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "base/text/text.h"

namespace corvanta::deviceauth {

namespace detail {

bool removeExpiredCodes(snapshot& content, base::Time now) {
  if (!content.PairingCodes) return false;
  return std::erase_if(*content.PairingCodes, [&](const auto& entry) { return !entry.second.ExpiresAt.After(now); }) >
         0;
}

bool mutationSucceeded(const base::Error& err) { return !err || (IsCommitted(err) && !isCredentialError(err)); }

}  // namespace detail

namespace {

using detail::deviceRecord;
using detail::snapshot;
using Changed = std::pair<bool, base::Error>;

// Moves last_seen_at forward when it is due; whether the record changed.
bool touchLastSeen(deviceRecord& record, base::Time now) {
  const base::Time candidate = now.Before(record.IssuedAt) ? record.IssuedAt : now;
  if (record.LastSeenAt && candidate.Before(record.LastSeenAt->Add(kLastSeenInterval))) return false;
  record.LastSeenAt = candidate;
  return true;
}

bool validProofInput(std::string_view device_id, std::string_view proof, std::string_view request_id,
                     std::string_view binding) {
  return detail::validOpaque32(device_id) && binding.size() == detail::kOpaqueSize && !request_id.empty() &&
         request_id.size() <= detail::kMaxRequestIDBytes && detail::decodeBase64URL(proof, detail::kMaxProofBytes).ok();
}

// The stored record of `device_id` and its parsed key, when the key parses and
// derives that id.
deviceRecord* findVerifiable(snapshot& s, std::string_view device_id, detail::ParsedPublicKey* key) {
  auto it = s.Devices->find(std::string(device_id));
  if (it == s.Devices->end()) return nullptr;
  base::Result<detail::ParsedPublicKey> parsed = detail::parseDevicePublicKey(it->second.PublicKey);
  if (!parsed) return nullptr;
  *key = std::move(*parsed);
  return &it->second;
}

}  // namespace

base::Result<std::shared_ptr<Manager>> Manager::New(const std::string& path, const std::string& fingerprint,
                                                    const base::Clock* clock, base::crypto::RandomSource* random,
                                                    base::Duration code_ttl) {
  base::Result<detail::fileStore> store = detail::openFileStore(path, fingerprint);
  if (!store) return store.error();
  return std::shared_ptr<Manager>(new Manager(std::move(*store), fingerprint,
                                              clock != nullptr ? *clock : base::RealClock(),
                                              random != nullptr ? random : &base::crypto::SystemRandom(),
                                              code_ttl > base::Duration() ? code_ttl : kDefaultCodeTTL));
}

base::Result<std::shared_ptr<Manager>> Manager::Open(const std::string& path, const std::string& fingerprint) {
  return New(path, fingerprint, nullptr, nullptr, base::Duration());
}

base::Result<std::string> Manager::generateOpaque() const {
  if (random_ == nullptr) return detail::storeError(base::New("random source unavailable"));
  std::string raw(detail::kOpaqueSize, '\0');
  if (base::Error err = random_->Fill(raw.data(), raw.size())) return base::Errorf("generate credential: %w", err);
  return base::base64::RawURLEncoding.Encode(raw);
}

std::pair<DeviceCredential, base::Error> Manager::Authenticate(const base::Context& ctx, std::string_view device_id,
                                                               std::string_view proof, std::string_view request_id,
                                                               std::string_view binding) {
  if (base::Error err = ctx.Err()) return {{}, err};
  if (!validProofInput(device_id, proof, request_id, binding)) return {{}, ErrInvalidDeviceProof};
  const base::Time at = now();
  DeviceCredential credential;
  base::Error err = store_.update([&](snapshot& s) -> Changed {
    detail::ParsedPublicKey key;
    deviceRecord* record = findVerifiable(s, device_id, &key);
    if (record == nullptr || key.device_id != device_id ||
        !detail::verifyDeviceProof(key.key, device_id, proof, binding, request_id)) {
      return {false, ErrInvalidDeviceProof};
    }
    credential = {std::string(device_id), detail::digestHex(key.der), s.ServerFingerprint};
    return {touchLastSeen(*record, at), {}};
  });
  if (!detail::mutationSucceeded(err)) return {{}, err};
  return {credential, err};
}

base::Error Manager::Revalidate(const base::Context& ctx, std::string_view device_id,
                                std::string_view public_key_digest, std::string_view server_fingerprint) {
  if (base::Error err = ctx.Err()) return err;
  if (!detail::validOpaque32(device_id) || !detail::validDigest(public_key_digest) ||
      server_fingerprint != fingerprint_) {
    return ErrInvalidDeviceProof;
  }
  const base::Time at = now();
  return store_.update([&](snapshot& s) -> Changed {
    detail::ParsedPublicKey key;
    deviceRecord* record = findVerifiable(s, device_id, &key);
    if (record == nullptr || !detail::constantTimeDigestEqual(public_key_digest, base::crypto::Sha256(key.der))) {
      return {false, ErrInvalidDeviceProof};
    }
    return {touchLastSeen(*record, at), {}};
  });
}

base::Error Manager::Revoke(const base::Context& ctx, std::string_view device_id) {
  if (base::Error err = ctx.Err()) return err;
  if (!detail::validOpaque32(device_id)) return ErrInvalidDeviceID;
  const base::Time at = now();
  bool had_push = false;
  base::Error err = store_.update([&](snapshot& s) -> Changed {
    const bool swept = detail::removeExpiredCodes(s, at);
    auto it = s.Devices->find(std::string(device_id));
    if (it == s.Devices->end()) return {swept, ErrDeviceNotFound};
    had_push = it->second.Push.has_value();
    s.Devices->erase(it);
    return {true, {}};
  });
  if (detail::mutationSucceeded(err)) {
    signal(devices_changed_);
    if (had_push) signal(notification_changed_);
  }
  return err;
}

base::Error Manager::Rename(const base::Context& ctx, std::string_view device_id, std::string_view label) {
  if (base::Error err = ctx.Err()) return err;
  if (!detail::validOpaque32(device_id)) return ErrInvalidDeviceID;
  const std::string trimmed(base::text::TrimSpace(label));
  if (!detail::validDeviceLabel(trimmed)) return ErrInvalidDeviceLabel;
  return store_.update([&](snapshot& s) -> Changed {
    auto it = s.Devices->find(std::string(device_id));
    if (it == s.Devices->end()) return {false, ErrDeviceNotFound};
    it->second.Label = trimmed;
    return {true, {}};
  });
}

base::Result<std::vector<Device>> Manager::List(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  std::vector<Device> devices;
  base::Error err = store_.view([&](const snapshot& s) -> base::Error {
    for (const auto& [id, d] : *s.Devices) {
      devices.push_back({id, d.Label, d.IssuedAt, d.LastSeenAt.value_or(base::Time()), d.Source});
    }
    return {};
  });
  if (err) return err;
  return devices;
}

base::Result<std::vector<std::string>> Manager::RelayDeviceIDs(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  std::vector<std::string> ids;
  base::Error err = store_.view([&](const snapshot& s) -> base::Error {
    for (const auto& [id, d] : *s.Devices) {
      base::Result<std::string> raw = base::base64::RawURLEncoding.Decode(id);
      if (!raw || raw->size() != detail::kOpaqueSize) return ErrInvalidDeviceID;
      ids.push_back(std::move(*raw));
    }
    return {};
  });
  if (err) return err;
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::tuple<std::string, base::Time, base::Error> Manager::IssuePairingCode(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return {"", base::Time(), err};
  base::Result<std::string> code = generateOpaque();
  if (!code) return {"", base::Time(), code.error()};
  const base::Time at = now();
  const base::Time expires = at.Add(code_ttl_);
  const std::string digest = detail::digestString(detail::kPairingCodeTag, *code);
  base::Error err = store_.update([&](snapshot& s) -> Changed {
    detail::removeExpiredCodes(s, at);
    (*s.PairingCodes)[digest] = {expires};
    return {true, {}};
  });
  if (!detail::mutationSucceeded(err)) return {"", base::Time(), err};
  return {*code, expires, err};
}

base::Result<bool> Manager::PairingCodePending(const base::Context& ctx, std::string_view code) {
  if (base::Error err = ctx.Err()) return err;
  if (!detail::validOpaque32(code)) return ErrInvalidPairingCode;
  const std::string digest = detail::digestString(detail::kPairingCodeTag, code);
  const base::Time at = now();
  bool pending = false;
  base::Error err = store_.view([&](const snapshot& s) -> base::Error {
    auto it = s.PairingCodes->find(digest);
    pending = it != s.PairingCodes->end() && it->second.ExpiresAt.After(at);
    return {};
  });
  if (err) return err;
  return pending;
}

std::pair<DeviceCredential, base::Error> Manager::Pair(const base::Context& ctx, std::string_view public_key,
                                                       std::string_view code, std::string_view label) {
  if (base::Error err = ctx.Err()) return {{}, err};
  base::Result<detail::ParsedPublicKey> key = detail::parseDevicePublicKey(public_key);
  if (!key) return {{}, ErrInvalidDevicePublicKey};
  const std::string trimmed(base::text::TrimSpace(label));
  if (!detail::validDeviceLabel(trimmed)) return {{}, ErrInvalidDeviceLabel};
  if (!detail::validOpaque32(code)) return {{}, ErrInvalidPairingCode};

  const std::string& device_id = key->device_id;
  const std::string digest = detail::digestHex(key->der);
  const std::string code_digest = detail::digestString(detail::kPairingCodeTag, code);
  const base::Time at = now();
  bool dropped_push = false;
  base::Error err = store_.update([&](snapshot& s) -> Changed {
    auto it = s.PairingCodes->find(code_digest);
    if (it == s.PairingCodes->end()) return {detail::removeExpiredCodes(s, at), ErrInvalidPairingCode};
    const bool expired = !it->second.ExpiresAt.After(at);
    // A code pairs one device at most, and an expired one is gone for good.
    s.PairingCodes->erase(it);
    detail::removeExpiredCodes(s, at);
    if (expired) return {true, ErrPairingCodeExpired};
    auto existing = s.Devices->find(device_id);
    dropped_push = existing != s.Devices->end() && existing->second.Push.has_value();
    (*s.Devices)[device_id] =
        deviceRecord{std::string(public_key), trimmed, at, std::nullopt, std::string(detail::kSourcePairing), std::nullopt};
    return {true, {}};
  });
  if (!detail::mutationSucceeded(err)) return {{}, err};
  signal(devices_changed_);
  if (dropped_push) signal(notification_changed_);
  return {DeviceCredential{device_id, digest, fingerprint_}, err};
}

base::Error Manager::UpsertPush(const base::Context& ctx, std::string_view device_id,
                                const PushRegistration& registration) {
  if (base::Error err = ctx.Err()) return err;
  if (!detail::validOpaque32(device_id) || !registration.Valid()) return ErrInvalidNotificationSettings;
  bool changed = false;
  base::Error err = store_.update([&](snapshot& s) -> Changed {
    auto it = s.Devices->find(std::string(device_id));
    if (it == s.Devices->end()) return {false, ErrDeviceNotFound};
    // The token has moved to this device: no other device keeps it.
    for (auto& [id, other] : *s.Devices) {
      if (id != it->first && other.Push && other.Push->Platform == registration.Platform &&
          other.Push->Token == registration.Token) {
        other.Push.reset();
        changed = true;
      }
    }
    if (!it->second.Push || !(*it->second.Push == registration)) {
      it->second.Push = registration;
      changed = true;
    }
    return {changed, {}};
  });
  if (changed && detail::mutationSucceeded(err)) signal(notification_changed_);
  return err;
}

base::Error Manager::RemovePush(const base::Context& ctx, std::string_view device_id) {
  if (base::Error err = ctx.Err()) return err;
  if (!detail::validOpaque32(device_id)) return ErrInvalidDeviceID;
  bool changed = false;
  base::Error err = store_.update([&](snapshot& s) -> Changed {
    auto it = s.Devices->find(std::string(device_id));
    if (it == s.Devices->end()) return {false, ErrDeviceNotFound};
    changed = it->second.Push.has_value();
    it->second.Push.reset();
    return {changed, {}};
  });
  if (changed && detail::mutationSucceeded(err)) signal(notification_changed_);
  return err;
}

base::Error Manager::RemovePushIfMatches(const base::Context& ctx, std::string_view device_id,
                                         const PushRegistration& registration) {
  if (base::Error err = ctx.Err()) return err;
  if (!detail::validOpaque32(device_id) || !ValidPushTarget(registration.Platform, registration.Token.Reveal())) {
    return ErrInvalidNotificationSettings;
  }
  bool changed = false;
  base::Error err = store_.update([&](snapshot& s) -> Changed {
    auto it = s.Devices->find(std::string(device_id));
    if (it == s.Devices->end()) return {false, ErrDeviceNotFound};
    const std::optional<PushRegistration>& push = it->second.Push;
    changed = push && push->Platform == registration.Platform && push->Token == registration.Token &&
              push->APNsEnvironment == registration.APNsEnvironment && push->APNsTopic == registration.APNsTopic;
    if (changed) it->second.Push.reset();
    return {changed, {}};
  });
  if (changed && detail::mutationSucceeded(err)) signal(notification_changed_);
  return err;
}

base::Result<std::vector<DevicePushRegistration>> Manager::ListPush(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  std::vector<DevicePushRegistration> out;
  base::Error err = store_.view([&](const snapshot& s) -> base::Error {
    for (const auto& [id, d] : *s.Devices) {
      if (!d.Push) continue;
      DevicePushRegistration reg;
      static_cast<PushRegistration&>(reg) = *d.Push;
      reg.DeviceID = id;
      out.push_back(std::move(reg));
    }
    return {};
  });
  if (err) return err;
  return out;
}

base::Result<deviceauth::NotificationPreferences> Manager::NotificationPreferences(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  deviceauth::NotificationPreferences out;
  base::Error err = store_.view([&](const snapshot& s) -> base::Error {
    out = s.Preferences;
    return {};
  });
  if (err) return err;
  return out;
}

base::Error Manager::SetNotificationPreferences(const base::Context& ctx,
                                                const deviceauth::NotificationPreferences& preferences) {
  if (base::Error err = ctx.Err()) return err;
  if (!preferences.Valid()) return ErrInvalidNotificationSettings;
  bool changed = false;
  base::Error err = store_.update([&](snapshot& s) -> Changed {
    changed = !(s.Preferences == preferences);
    if (changed) s.Preferences = preferences;
    return {changed, {}};
  });
  if (changed && detail::mutationSucceeded(err)) signal(notification_changed_);
  return err;
}

base::Result<size_t> CountDevicesReadOnly(const std::string& path) {
  base::Result<detail::readResult> r = detail::readSnapshotForUpgrade(path, "", false);
  if (!r) return detail::storeError(r.error());
  if (!r->exists || !r->content.Devices) return size_t{0};
  return r->content.Devices->size();
}

}  // namespace corvanta::deviceauth
