// Push notifications leave the server only through the relay link: one
// stream per notification carries one request frame out and one response
// frame back. The records, their rules and their frames belong to the agent
// notifications; this package sees a request through NotifyRequest and
// only reads its version and id, adapts its version to what the relay
// supports, and moves its frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/netadapter/conn.h"

namespace corvanta::relayagent {

// Notification schema versions, oldest first.
inline constexpr std::string_view kNotifySchemaV1 = "corvanta.server-relay-notify.v1";
inline constexpr std::string_view kNotifySchemaV2 = "corvanta.server-relay-notify.v2";
inline constexpr std::string_view kNotifySchemaV3 = "corvanta.server-relay-notify.v3";  // adds the badge
inline constexpr std::string_view kNotifySchemaV4 = "corvanta.server-relay-notify.v4";  // adds the Apple route

// No link to send on (no daemon, no link, or the link closed).
inline const base::Error& ErrNotifyUnavailable = base::Sentinel("relayagent: notify unavailable");
inline const base::Error& ErrNotifyRequestIDMismatch = base::Sentinel("relay notify response request id mismatch");
inline const base::Error& ErrNotifySchemaMismatch = base::Sentinel("relay notify response schema version mismatch");

// The relay's answer to one notification.
struct NotifyResponse {
  std::string SchemaVersion;
  std::string RequestID;
  std::string Status;  // delivered, rejected, retryable, rate_limited, invalid_token, unknown
  std::string Reason;
  int64_t RetryAfterMS = 0;
};

// A rejection because of the request's schema version.
bool notifySchemaRejected(const NotifyResponse& r);

// One notification request.
class NotifyRequest {
 public:
  virtual ~NotifyRequest() = default;
  virtual std::string SchemaVersion() const = 0;
  virtual std::string RequestID() const = 0;
  // The first problem of the request measured against its version, or none.
  virtual base::Error Validate() const = 0;
  // The request a relay can take whose versions `supports` accepts, or why
  // none can be made.
  virtual base::Result<std::shared_ptr<const NotifyRequest>> ForRelay(
      const std::function<bool(std::string_view)>& supports) const = 0;
  // A copy in `version`, without the fields that version lacks.
  virtual std::shared_ptr<const NotifyRequest> WithSchemaVersion(std::string_view version) const = 0;
  // Validates the request and writes its frame.
  virtual base::Error WriteRequestFrame(netadapter::Conn& w) const = 0;
  // Reads and checks the relay's response frame.
  virtual base::Result<NotifyResponse> ReadResponseFrame(netadapter::Conn& r) const = 0;
};

namespace detail {

inline constexpr base::Duration kNotifyStreamTimeout = 20 * base::Second;
inline constexpr int kNotifySendAttempts = 2;
inline constexpr int kNotifyProbeAttempts = 3;
inline constexpr base::Duration kNotifyProbePause = 5 * base::Second;
inline constexpr size_t kNotifyHealthLimit = 16384;

// What the relay said of itself on "/healthz".
struct notifyHealth {
  std::vector<std::string> versions;
  std::optional<std::vector<std::string>> providers;  // absent differs from empty
};
// The health document's two lists.
base::Result<notifyHealth> parseNotifyHealth(std::string_view body);

// A notification stream's deadline: `now` plus 20 s, or the context's
// deadline when that is earlier.
base::Time notifyStreamDeadline(base::Time now, const base::Context& ctx);

}  // namespace detail
}  // namespace corvanta::relayagent
