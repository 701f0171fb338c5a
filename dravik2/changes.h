// Change subscriptions of the bridge runtime: the change tokens a client
// holds, the notices it receives, and the source it subscribes to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"

namespace dravik2 {

// Refused while the runtime (or its read surface) is missing or closed.
inline const base::Error& ErrRuntimeUnavailable = base::Sentinel("dravik2 runtime unavailable");
// Refused because the request itself is malformed.
inline const base::Error& ErrInvalidRequest = base::Sentinel("invalid dravik2 request");

// What a change belongs to: three global scopes, five per session, and the
// scope of an overflow notice.
using ChangeScope = std::string;
inline constexpr std::string_view kChangeScopeCatalog = "catalog";
inline constexpr std::string_view kChangeScopeCollection = "collection";
inline constexpr std::string_view kChangeScopeInstall = "install";
inline constexpr std::string_view kChangeScopeSession = "session";
inline constexpr std::string_view kChangeScopeTranscript = "transcript";
inline constexpr std::string_view kChangeScopeInteraction = "interaction";
inline constexpr std::string_view kChangeScopeAgentStatus = "agent_status";
inline constexpr std::string_view kChangeScopeMeta = "meta";
inline constexpr std::string_view kChangeScopeResyncRequired = "resync_required";

using ChangeKind = std::string;
inline constexpr std::string_view kChangeKindChanged = "changed";
inline constexpr std::string_view kChangeKindRemoved = "removed";
inline constexpr std::string_view kChangeKindResyncRequired = "resync_required";

// Tokens of one session's scopes; 0 means never changed.
struct SessionChangeTokens {
  uint64_t Session = 0;
  uint64_t Transcript = 0;
  uint64_t Interaction = 0;
  uint64_t AgentStatus = 0;
  uint64_t Meta = 0;
};

struct ChangeTokens {
  uint64_t Catalog = 0;
  uint64_t Collection = 0;
  uint64_t Install = 0;
  std::map<std::string, SessionChangeTokens> Sessions;  // by session ref
};

// One change. A removal has the scope "session", the session's new token in
// Token and the advanced catalog token in CatalogToken. An overflow notice
// has scope and kind "resync_required" and nothing else.
struct ChangeNotice {
  ChangeScope Scope;
  ChangeKind Kind;
  std::string SessionRef;  // empty for global scopes
  uint64_t Token = 0;
  uint64_t CatalogToken = 0;
};

struct ChangeTarget {
  ChangeScope Scope;
  std::string SessionRef;  // empty for global scopes
};

// What a subscriber learns at once: the current tokens and every scope whose
// token differs from what it asked with.
struct ChangeReady {
  ChangeTokens Current;
  std::vector<ChangeTarget> ResyncRequired;
};

struct ChangeSubscriptionRequest {
  ChangeTokens After;                    // what the client saw last
  std::vector<std::string> SessionRefs;  // sessions to watch, sorted, at most 256
  bool GroupedSessionScopes = false;     // "agent_status" and "meta" instead of "session"
  bool ExcludeCollection = false;
};

// One subscriber. Its queue is closed when the subscription is closed.
class ChangeSubscription {
 public:
  virtual ~ChangeSubscription() = default;
  // The receiving end of the notice queue (capacity 32).
  virtual base::Chan<ChangeNotice> Changes() const = 0;
  // Removes the subscriber and closes its queue; later calls do nothing.
  virtual void Close() = 0;
  virtual ChangeReady Ready() const = 0;
};

class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // A new subscription, closed by the bridge when `ctx` ends. Fails with
  // ErrRuntimeUnavailable or ErrInvalidRequest (possibly wrapped).
  virtual base::Result<std::shared_ptr<ChangeSubscription>> SubscribeChanges(
      const base::Context& ctx, const ChangeSubscriptionRequest& req) = 0;
};

}  // namespace dravik2
