#include "server/internal/relayagent/relay_state.h"

#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/path/path.h"
#include "server/internal/relayagent/relay_config.h"

namespace corvanta::relayagent {

namespace {

// An optional time member: absent or null leaves it unset.
void OptionalTime(base::json::ObjectReader& r, std::string_view key, std::optional<base::Time>* out) {
  const base::json::Value* v = r.Get(key);
  if (v == nullptr || v->IsNull()) return;
  base::Time t;
  r.Time(key, &t);
  *out = t;
}

}  // namespace

std::string StatusFilePath(const std::string& config_path) {
  return base::path::Join(base::path::Dir(config_path), kRelayStatusFileName);
}

base::Result<StatusSnapshot> LoadStatusFile(const std::string& path) {
  base::Result<std::string> text = base::fs::ReadFile(path);
  if (!text) return text.error();
  base::Result<base::json::Value> value = detail::parseLenientJSON(*text);
  if (!value) return base::Errorf("decode %s: %w", path, value.error());
  StatusSnapshot s;
  base::json::ObjectReader r(*value);
  r.Bool("configured", &s.Configured)
      .String("daemon_state", &s.State)
      .String("endpoint", &s.Endpoint)
      .String("reason", &s.Reason)
      .String("relay_id", &s.RelayID)
      .String("site", &s.Site);
  OptionalTime(r, "registered_at", &s.RegisteredAt);
  OptionalTime(r, "lease_expires_at", &s.LeaseExpiresAt);
  if (base::Error err = r.Finish()) return base::Errorf("decode %s: %w", path, err);
  return s;
}

namespace detail {

stateBox::stateBox(std::string status_path, const base::Clock& clock)
    : statusPath_(std::move(status_path)), clock_(clock) {}

Status stateBox::snapshot() const {
  std::shared_lock lock(mu_);
  Status s;
  s.Configured = configured_;
  s.State = state_;
  s.Endpoint = endpoint_;
  s.RegisteredAt = registeredAt_;
  s.LastError = lastError_;
  s.Reason = reason_;
  s.RelayID = relayID_;
  s.Site = site_;
  s.LeaseExpiresAt = leaseExpiresAt_;
  s.E2EIdentityFingerprint = e2eIdentityFingerprint_;
  s.LastIdentityError = lastIdentityError_;
  return s;
}

void stateBox::set(std::string_view state, std::string_view last_error) { setWithReason(state, last_error, ""); }

void stateBox::setWithReason(std::string_view state, std::string_view last_error, std::string_view reason) {
  {
    std::unique_lock lock(mu_);
    state_ = state;
    lastError_ = last_error;
    reason_ = reason;
    if (state == kStateRegistered) registeredAt_ = clock_.Now().UTC();
  }
  persist();
}

void stateBox::setLease(std::string_view relay_id, std::string_view site, std::string_view endpoint,
                        base::Time expiry) {
  {
    std::unique_lock lock(mu_);
    relayID_ = relay_id;
    site_ = site;
    endpoint_ = endpoint;
    leaseExpiresAt_ = expiry.UTC();
  }
  persist();
}

void stateBox::setIdentity(std::string_view fingerprint, std::string_view error) {
  std::unique_lock lock(mu_);
  e2eIdentityFingerprint_ = base::encoding::HexEncode(fingerprint);
  lastIdentityError_ = error;
}

void stateBox::setConfigured(bool configured, std::string_view endpoint) {
  {
    std::unique_lock lock(mu_);
    setConfiguredLocked(configured, endpoint);
  }
  persist();
}

void stateBox::setConfiguredLocked(bool configured, std::string_view endpoint) {
  configured_ = configured;
  if (configured) {
    endpoint_ = endpoint;
    state_ = kStateConnecting;
    registeredAt_.reset();
    lastError_.clear();
    lastIdentityError_.clear();
    return;
  }
  state_ = kStateDisabled;
  reason_.clear();
  endpoint_.clear();
  registeredAt_.reset();
  lastError_.clear();
  relayID_.clear();
  site_.clear();
  leaseExpiresAt_.reset();
}

void stateBox::persist() {
  if (statusPath_.empty()) return;
  // The snapshot is taken under persistMu_, so the file written last shows
  // the state at the moment of that write, however changes race.
  std::lock_guard lock(persistMu_);
  // A failed write is dropped: the live record stays right and the next
  // change writes the file again.
  (void)writeStatusFile(statusPath_, snapshot());
}

std::shared_ptr<stateBox> newAgentStateBox(const std::string& config_path, bool persist_status,
                                           const base::Clock& clock) {
  const std::string status_path = persist_status && !config_path.empty() ? StatusFilePath(config_path) : "";
  return std::make_shared<stateBox>(status_path, clock);
}

base::Error writeStatusFile(const std::string& path, const Status& status) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("configured").Bool(status.Configured);
  w.Key("daemon_state").String(status.State);
  if (!status.Endpoint.empty()) w.Key("endpoint").String(status.Endpoint);
  if (status.RegisteredAt) w.Key("registered_at").Time(*status.RegisteredAt);
  if (!status.Reason.empty()) w.Key("reason").String(status.Reason);
  if (!status.RelayID.empty()) w.Key("relay_id").String(status.RelayID);
  if (!status.Site.empty()) w.Key("site").String(status.Site);
  if (status.LeaseExpiresAt) w.Key("lease_expires_at").Time(*status.LeaseExpiresAt);
  w.EndObject();
  base::Result<std::string> text = std::move(w).Finish();
  if (!text) return text.error();
  if (base::Error err = base::fs::MkdirAll(base::path::Dir(path), 0700)) return err;
  base::fs::WriteOptions options;
  options.temp_pattern = ".relay-status-*.json";
  options.sync = false;
  return base::fs::WriteFileAtomic(path, *text, 0600, options);
}

}  // namespace detail

}  // namespace corvanta::relayagent
