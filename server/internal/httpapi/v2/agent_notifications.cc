// The agent notification routes under /v3/api/agent-notifications/: the
// caller's own push target, the server-wide preferences and the status.
#include "server/internal/agentnotify/agentnotify.h"
#include "server/internal/auth/auth.h"
#include "server/internal/deviceauth/identity.h"
#include "server/internal/deviceauth/push.h"
#include "server/internal/deviceauth/store.h"
#include "server/internal/httpapi/agent_ports.h"
#include "server/internal/httpapi/v2/dravik2_wire.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/http_agent_notifications.pb.h"

namespace corvanta::httpapi::v2::detail {
namespace {

namespace an = agentnotify;
namespace da = deviceauth;

void writeAgentNotificationError(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, an::ErrDevicePrincipalRequired)) {
    WriteErrorResponse(nullptr, w, 403, "device authentication required", "device_auth_required");
  } else if (base::Is(err, an::ErrInvalidRequest) || base::Is(err, da::ErrInvalidNotificationSettings) ||
             base::Is(err, da::ErrInvalidDeviceID)) {
    WriteErrorResponse(nullptr, w, 400, "invalid notification settings", "invalid_request");
  } else if (base::Is(err, da::ErrDeviceNotFound)) {
    WriteErrorResponse(nullptr, w, 404, "device not found", "device_not_found");
  } else if (base::Is(err, an::ErrUnavailable) || base::Is(err, da::ErrStoreUnavailable)) {
    WriteErrorResponse(nullptr, w, 503, "notification service unavailable", "unavailable");
  } else {
    WriteErrorResponse(nullptr, w, 500, "internal error", "internal_error");
  }
}

BodyOptions agentNotificationBodyOptions(const Deps& d) {
  BodyOptions o;
  o.Log = d.Log;
  o.OnReject = [](ResponseWriter& w, int kind) {
    if (kind == kBodyRejectContentType) {
      WriteErrorResponse(nullptr, w, 415, "Content-Type must be application/x-protobuf", "invalid_request");
    } else if (kind == kBodyRejectTooLarge) {
      WriteErrorResponse(nullptr, w, 413, "body too large", "");
    } else {
      writeAgentNotificationError(w, an::ErrInvalidRequest);
    }
  };
  return o;
}

// The prologue of every route: no query; for the device routes the caller's
// device id; then the port. Null when refused.
std::shared_ptr<AgentNotifications> agentNotificationRequest(ResponseWriter& w, Request& r, const Deps& d,
                                                             std::string* device_id) {
  if (!r.RawQuery().empty()) {
    writeAgentNotificationError(w, an::ErrInvalidRequest);
    return nullptr;
  }
  if (device_id != nullptr) {
    auto p = auth::PrincipalFromRequest(&r);
    if (!p || p->Kind() != auth::kPrincipalDevice) {
      writeAgentNotificationError(w, an::ErrDevicePrincipalRequired);
      return nullptr;
    }
    *device_id = p->DeviceID();
  }
  if (!d.AgentNotifications) writeAgentNotificationError(w, an::ErrUnavailable);
  return d.AgentNotifications;
}

da::NotificationPreferences agentNotificationPreferencesFromWire(const wire::AgentNotificationPreferences& m) {
  da::NotificationPreferences p;
  p.SchemaVersion = m.schema_version();
  p.Enabled = m.enabled();
  p.Categories = {m.categories().approval_required(), m.categories().task_complete(), m.categories().error(),
                  m.categories().session_ended()};
  p.Fields = {m.fields().agent_kind(), m.fields().project(), m.fields().summary()};
  return p;
}

void fillPreferences(const da::NotificationPreferences& p, wire::AgentNotificationPreferences* out) {
  out->set_schema_version(p.SchemaVersion);
  out->set_enabled(p.Enabled);
  auto* c = out->mutable_categories();
  c->set_approval_required(p.Categories.ApprovalRequired);
  c->set_task_complete(p.Categories.TaskComplete);
  c->set_error(p.Categories.Error);
  c->set_session_ended(p.Categories.SessionEnded);
  auto* f = out->mutable_fields();
  f->set_agent_kind(p.Fields.AgentKind);
  f->set_project(p.Fields.Project);
  f->set_summary(p.Fields.Summary);
}

template <class M>
void answerNoStore(ResponseWriter& w, const Deps& d, M& msg) {
  w.header().Set("Cache-Control", "no-store");
  WriteProtoResponse(d.Log, w, 200, msg);
}

void answerPreferences(ResponseWriter& w, const Deps& d, const da::NotificationPreferences& p) {
  wire::AgentNotificationPreferences out;
  fillPreferences(p, &out);
  answerNoStore(w, d, out);
}

}  // namespace

void handleAgentNotificationDevicePut(ResponseWriter& w, Request& r, const Deps& d) {
  std::string device_id;
  auto port = agentNotificationRequest(w, r, d, &device_id);
  if (!port) return;
  wire::AgentNotificationDeviceRegistrationRequest req;
  if (!decodeProtoBody(w, r, &req, agentNotificationBodyOptions(d))) return;
  const da::PushRouteResult route = da::PushRoute(req.platform(), req.apns_environment(), req.apns_topic());
  if (!route.ok || req.schema_version() != an::kSettingsSchema || !da::ValidPushTarget(req.platform(), req.token())) {
    return writeAgentNotificationError(w, an::ErrInvalidRequest);
  }
  da::PushRegistration reg;
  reg.Platform = req.platform();
  reg.Token = da::PushToken(req.token());
  reg.APNsEnvironment = route.Environment;
  reg.APNsTopic = route.Topic;
  reg.Language = da::PushLanguage(req.language());
  auto stored = port->RegisterDevice(r.ctx, device_id, reg);
  if (!stored.ok()) return writeAgentNotificationError(w, stored.error());
  wire::AgentNotificationDeviceRegistration out;
  out.set_schema_version(stored->SchemaVersion);
  out.set_device_id(stored->DeviceID);
  out.set_platform(stored->Platform);
  out.set_updated_at(wireTime(stored->UpdatedAt));
  answerNoStore(w, d, out);
}

void handleAgentNotificationDeviceDelete(ResponseWriter& w, Request& r, const Deps& d) {
  std::string device_id;
  auto port = agentNotificationRequest(w, r, d, &device_id);
  if (!port) return;
  if (base::Error err = port->RevokeDevice(r.ctx, device_id)) return writeAgentNotificationError(w, err);
  w.WriteHeader(204);
}

void handleAgentNotificationPreferencesGet(ResponseWriter& w, Request& r, const Deps& d) {
  auto port = agentNotificationRequest(w, r, d, nullptr);
  if (!port) return;
  auto prefs = port->Preferences(r.ctx);
  if (!prefs.ok()) return writeAgentNotificationError(w, prefs.error());
  answerPreferences(w, d, *prefs);
}

void handleAgentNotificationPreferencesPut(ResponseWriter& w, Request& r, const Deps& d) {
  auto port = agentNotificationRequest(w, r, d, nullptr);
  if (!port) return;
  wire::AgentNotificationPreferences req;
  if (!decodeProtoBody(w, r, &req, agentNotificationBodyOptions(d))) return;
  auto stored = port->SetPreferences(r.ctx, agentNotificationPreferencesFromWire(req));
  if (!stored.ok()) return writeAgentNotificationError(w, stored.error());
  answerPreferences(w, d, *stored);
}

void handleAgentNotificationStatus(ResponseWriter& w, Request& r, const Deps& d) {
  auto port = agentNotificationRequest(w, r, d, nullptr);
  if (!port) return;
  auto status = port->Status(r.ctx);
  if (!status.ok()) return writeAgentNotificationError(w, status.error());
  wire::AgentNotificationStatus out;
  out.set_schema_version(status->SchemaVersion);
  out.set_registered_devices(static_cast<int32_t>(status->RegisteredDevices));
  fillPreferences(status->Preferences, out.mutable_preferences());
  for (const an::ProviderCapability& p : status->Providers) {
    auto* o = out.add_providers();
    o->set_provider(p.Provider);
    o->set_setup_status(p.SetupStatus);
    o->set_delivery_status(p.DeliveryStatus);
    o->set_trust_required(p.TrustRequired);
    o->set_deliverable(p.Deliverable);
    o->set_task_complete_reliable(p.TaskCompleteReliable);
    o->set_detail_code(p.DetailCode);
  }
  out.set_relay_push_providers_known(status->RelayPushProvidersKnown);
  for (const std::string& p : status->RelayPushProviders) out.add_relay_push_providers(p);
  answerNoStore(w, d, out);
}

}  // namespace corvanta::httpapi::v2::detail
