// The live relay state: whether a binding is configured, the daemon's state
// and reason, the last error, the relay that leases the host and the state
// of the server's end-to-end identity. Every change but identity changes is
// mirrored to "relay_status.json" beside "relay.json", so that other
// processes (the command line, diagnostics, the desktop window) can see how
// the running server's relay is doing without asking it. The mirror is
// last-writer-wins and unflushed: it is a view, the live record is here.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace corvanta::relayagent {

inline constexpr char kRelayStatusFileName[] = "relay_status.json";

// Daemon states: the value names of the wire's RelayDaemonState, lower case.
inline constexpr char kStateDisabled[] = "disabled";  // no binding (initial)
inline constexpr char kStateConnecting[] = "connecting";
inline constexpr char kStateRegistered[] = "registered";
inline constexpr char kStateReconnecting[] = "reconnecting";
inline constexpr char kStateRejected[] = "rejected";
inline constexpr char kStateInternalError[] = "internal_error";

// Reasons set with a state: the value names of the wire's RelayStatusReason.
inline constexpr char kReasonRegistered[] = "registered";
inline constexpr char kReasonIdentityError[] = "identity_error";
inline constexpr char kReasonLeaseRejected[] = "lease_rejected";
inline constexpr char kReasonHostNotBound[] = "host_not_bound";
inline constexpr char kReasonAccountUnavailable[] = "account_unavailable";
inline constexpr char kReasonAccountAPIUnreachable[] = "accountapi_unreachable";
inline constexpr char kReasonCloudUnconfigured[] = "cloud_unconfigured";
inline constexpr char kReasonQuotaExceeded[] = "quota_exceeded";
inline constexpr char kReasonHostSuspended[] = "host_suspended";
inline constexpr char kReasonUnauthorized[] = "unauthorized";
inline constexpr char kReasonRelayUnreachable[] = "relay_unreachable";
inline constexpr char kReasonRateLimited[] = "rate_limited";
inline constexpr char kReasonMigrating[] = "migrating";
inline constexpr char kReasonMigrationRejected[] = "migration_rejected";

// A copy of the live record.
struct Status {
  bool Configured = false;
  std::string State;
  std::string Endpoint;  // base URL of the relay that leases the host
  std::optional<base::Time> RegisteredAt;
  std::string LastError;
  std::string Reason;
  std::string RelayID;
  std::string Site;
  std::optional<base::Time> LeaseExpiresAt;
  std::string E2EIdentityFingerprint;  // lower-case hexadecimal
  std::string LastIdentityError;
};

// What the status file holds: the record less errors and identity.
struct StatusSnapshot {
  bool Configured = false;
  std::string State;
  std::string Endpoint;
  std::optional<base::Time> RegisteredAt;
  std::string Reason;
  std::string RelayID;
  std::string Site;
  std::optional<base::Time> LeaseExpiresAt;
};

// "relay_status.json" in the directory of the binding file `config_path`.
std::string StatusFilePath(const std::string& config_path);
// The status file's content. A read error (a missing file too) comes back
// unchanged; a bad file gives "decode <path>: ...". Unknown keys are ignored.
base::Result<StatusSnapshot> LoadStatusFile(const std::string& path);

namespace detail {

// The live record under a lock, mirrored to the status file when it has a
// path. Any thread may call anything.
class stateBox {
 public:
  // An empty `status_path` writes no file; `clock` stamps "registered".
  stateBox(std::string status_path, const base::Clock& clock);
  stateBox(const stateBox&) = delete;
  stateBox& operator=(const stateBox&) = delete;

  Status snapshot() const;
  // setWithReason with no reason.
  void set(std::string_view state, std::string_view last_error);
  // Replaces state, last error and reason; entering "registered" (again
  // too) stamps the registration time.
  void setWithReason(std::string_view state, std::string_view last_error, std::string_view reason);
  // The relay that leases the host now.
  void setLease(std::string_view relay_id, std::string_view site, std::string_view endpoint, base::Time expiry);
  // The end-to-end identity's fingerprint bytes (none on failure) and the
  // failure's text. Not mirrored to the file.
  void setIdentity(std::string_view fingerprint, std::string_view error);
  // A binding appeared ("connecting"; the last reason and lease stay for the
  // record) or disappeared ("disabled"; everything of the binding cleared).
  void setConfigured(bool configured, std::string_view endpoint);

  const std::string& statusPath() const { return statusPath_; }

 private:
  void setConfiguredLocked(bool configured, std::string_view endpoint);
  void persist();

  const std::string statusPath_;
  const base::Clock& clock_;
  std::mutex persistMu_;  // taken before mu_
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  bool configured_ = false;
  std::string state_ = kStateDisabled;
  std::string endpoint_;
  std::optional<base::Time> registeredAt_;
  std::string lastError_;
  std::string reason_;
  std::string relayID_;
  std::string site_;
  std::optional<base::Time> leaseExpiresAt_;
  std::string e2eIdentityFingerprint_;
  std::string lastIdentityError_;
};

// The agent's box: mirrored to StatusFilePath(config_path) when
// `persist_status` is on and the path is not empty.
std::shared_ptr<stateBox> newAgentStateBox(const std::string& config_path, bool persist_status,
                                           const base::Clock& clock);

// Replaces the status file with the file fields of `status`, unflushed.
base::Error writeStatusFile(const std::string& path, const Status& status);

}  // namespace detail

}  // namespace corvanta::relayagent
