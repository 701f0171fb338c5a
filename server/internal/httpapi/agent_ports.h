// The ports of the agent bridge routes: the bridge's read surface, its
// session overlay (archive marks, terminated sessions) and agent session
// management, agent control, agent pane routing and agent notifications. Each operation takes the request context first; a null error
// means a complete record.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "dravik2/api/v1/collection_status.h"
#include "dravik2/api/v1/pending.h"
#include "dravik2/api/v1/provider_status.h"
#include "dravik2/api/v1/session.h"
#include "dravik2/api/v1/session_detail.h"
#include "dravik2/api/v1/session_identity.h"
#include "dravik2/api/v1/transcript.h"
#include "dravik2/changes.h"
#include "dravik2/reads.h"
#include "server/internal/agentcontrol/action.h"
#include "server/internal/agentnotify/agentnotify.h"
#include "server/internal/agentpane/agentpane.h"
#include "server/internal/sessionmanage/sessionmanage.h"

namespace corvanta::httpapi {

namespace dv1 = dravik2::api::v1;

class Dravik2Reader {
 public:
  virtual ~Dravik2Reader() = default;
  virtual base::Result<dv1::CollectionStatus> GetCollectionStatus(const base::Context& ctx) const = 0;
  virtual base::Result<dv1::CollectionStatusV2> GetCollectionStatusV2(const base::Context& ctx) const = 0;
  virtual base::Result<dv1::PendingInteractionResponse> GetPendingInteraction(const base::Context& ctx,
                                                                             const std::string& session_ref) const = 0;
  virtual base::Result<dv1::ProviderStatusResponse> GetProviderStatus(const base::Context& ctx) const = 0;
  virtual base::Result<dv1::SessionView> GetSession(const base::Context& ctx, const std::string& session_ref) const = 0;
  virtual base::Result<dv1::SessionChangeSnapshot> GetSessionChangeSnapshot(const base::Context& ctx,
                                                                           const std::string& session_ref) const = 0;
  virtual base::Result<dv1::SessionDetail> GetSessionDetail(const base::Context& ctx,
                                                           const std::string& session_ref) const = 0;
  virtual base::Result<dv1::SessionState> GetSessionState(const base::Context& ctx,
                                                         const std::string& session_ref) const = 0;
  virtual base::Result<dv1::PendingInteractionCollection> ListPendingInteractions(
      const base::Context& ctx, const std::string& session_ref) const = 0;
  virtual base::Result<dv1::SessionPage> ListSessions(const base::Context& ctx,
                                                     const dravik2::SessionListRequest& req) const = 0;
  virtual base::Result<dravik2::TranscriptReadOutcome> ReadTranscript(const base::Context& ctx,
                                                                     const std::string& session_ref,
                                                                     const dv1::TranscriptReadRequest& req) const = 0;
  // Not called by a route; change subscriptions elsewhere share the value.
  virtual base::Result<std::shared_ptr<dravik2::ChangeSubscription>> SubscribeChanges(
      const base::Context& ctx, const dravik2::ChangeSubscriptionRequest& req) const = 0;
};

class Dravik2SessionOverlay {
 public:
  virtual ~Dravik2SessionOverlay() = default;
  virtual base::Result<dv1::SessionView> ArchiveSession(const base::Context& ctx,
                                                       const std::string& session_ref) const = 0;
  virtual base::Error ClearTerminatedForProcess(const base::Context& ctx, const std::string& session_ref,
                                                const std::string& process_start_identity) const = 0;
  virtual base::Result<bool> IsTerminated(const base::Context& ctx, const std::string& session_ref) const = 0;
  virtual base::Result<dv1::SessionPage> ListArchivedSessions(const base::Context& ctx,
                                                             const dravik2::SessionListRequest& req) const = 0;
  virtual base::Error MarkTerminated(const base::Context& ctx, const std::string& session_ref,
                                     const std::string& process_start_identity) const = 0;
  virtual base::Result<dv1::SessionView> UnarchiveSession(const base::Context& ctx,
                                                         const std::string& session_ref) const = 0;
};

class AgentSessionManager {
 public:
  virtual ~AgentSessionManager() = default;
  virtual base::Result<sessionmanage::Management> Management(const base::Context& ctx,
                                                             const std::string& session_ref) const = 0;
  // `targets` as the phone sent them; empty means every target.
  virtual base::Result<sessionmanage::RenameResult> Rename(const base::Context& ctx, const std::string& session_ref,
                                                           const std::string& title,
                                                           const std::vector<std::string>& targets) const = 0;
  virtual base::Result<sessionmanage::ResumeResult> Resume(const base::Context& ctx, const std::string& session_ref,
                                                           const std::string& request_id) const = 0;
};

// Actions on agent sessions and their receipts. Errors are, or wrap, the
// sentinels of agentcontrol. Safe for concurrent calls.
class AgentControl {
 public:
  virtual ~AgentControl() = default;
  // A receipt and an error may come together; an empty receipt's
  // SchemaVersion is "".
  virtual std::pair<agentcontrol::Receipt, base::Error> Admit(const base::Context& ctx,
                                                             const agentcontrol::ActionRequest& req) const = 0;
  virtual base::Result<agentcontrol::CapabilityView> Capabilities(const base::Context& ctx,
                                                                  const std::string& session_ref) const = 0;
  virtual base::Result<agentcontrol::CapabilityViewV2> CapabilitiesV2(const base::Context& ctx,
                                                                      const std::string& session_ref) const = 0;
  virtual base::Result<agentcontrol::BindingExplain> Explain(const base::Context& ctx,
                                                             const std::string& session_ref) const = 0;
  virtual base::Result<agentcontrol::Receipt> Receipt(const base::Context& ctx,
                                                      const std::string& action_id) const = 0;
};

// Which agent session runs in a pane and which pane runs a session. Errors
// are, or wrap, the sentinels of agentpane. Safe for concurrent calls.
class AgentPaneRouter {
 public:
  virtual ~AgentPaneRouter() = default;
  virtual bool HasLiveRecord(const std::string& session_ref) const = 0;
  virtual base::Result<agentpane::LiveSpace> LookupLiveSpace(const base::Context& ctx,
                                                             const std::string& session_ref) const = 0;
  virtual base::Result<agentpane::PaneTarget> Resolve(const base::Context& ctx, const std::string& backend,
                                                      const std::string& instance_id, const std::string& session_id,
                                                      const std::string& pane_id) const = 0;
};

// Push targets of the paired devices and the notification preferences.
// Errors are, or wrap, the sentinels of agentnotify and deviceauth.
class AgentNotifications {
 public:
  virtual ~AgentNotifications() = default;
  virtual base::Result<deviceauth::NotificationPreferences> Preferences(const base::Context& ctx) const = 0;
  // `reg.UpdatedAt` is left zero; the service stamps it.
  virtual base::Result<agentnotify::DeviceRegistration> RegisterDevice(
      const base::Context& ctx, const std::string& device_id, const deviceauth::PushRegistration& reg) const = 0;
  virtual base::Error RevokeDevice(const base::Context& ctx, const std::string& device_id) const = 0;
  virtual base::Result<deviceauth::NotificationPreferences> SetPreferences(
      const base::Context& ctx, const deviceauth::NotificationPreferences& prefs) const = 0;
  virtual base::Result<agentnotify::Status> Status(const base::Context& ctx) const = 0;
};

}  // namespace corvanta::httpapi
