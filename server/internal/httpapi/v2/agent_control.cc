// The agent control routes under /v3/api/agentcontrol/: a session's binding
// and capability views, one action, and an action's receipt.
#include "base/encoding/encoding.h"
#include "server/internal/agentcontrol/action.h"
#include "server/internal/auth/auth.h"
#include "server/internal/httpapi/agent_ports.h"
#include "server/internal/httpapi/v2/dravik2_wire.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_common.pb.h"
#include "server/internal/wirepb/http_agentcontrol.pb.h"

namespace corvanta::httpapi::v2::detail {
namespace {

namespace ac = agentcontrol;

constexpr int64_t kActionBodyLimit = 65536;

struct agentControlStatus {
  int status;
  const char* message;
  const char* code;
};

agentControlStatus agentControlHTTPStatus(const base::Error& err) {
  static const struct {
    const base::Error* err;
    agentControlStatus answer;
  } kRows[] = {
      {&ac::ErrUnauthenticated, {401, "Unauthorized", "unauthenticated"}},
      {&ac::ErrInvalidRequest, {400, "invalid request", "invalid_request"}},
      {&ac::ErrNotFound, {404, "not found", "not_found"}},
      {&ac::ErrUnavailable, {503, "unavailable", "unavailable"}},
      {&ac::ErrClosed, {503, "unavailable", "unavailable"}},
      {&ac::ErrCapacity, {503, "unavailable", "unavailable"}},
      {&ac::ErrStale, {409, "stale", "stale_generation"}},
      {&ac::ErrIdempotencyConflict, {409, "idempotency conflict", "idempotency_conflict"}},
      {&ac::ErrConflict, {409, "action id conflict", "action_id_conflict"}},
      {&ac::ErrWriterBusy, {409, "writer busy", "writer_busy"}},
      {&ac::ErrActionDisabled, {409, "action disabled", "action_disabled"}},
      // A session agent control cannot act on reads to the phone as unbound.
      {&ac::ErrUnsupported, {409, "unsupported", "unbound"}},
  };
  for (const auto& row : kRows) {
    if (base::Is(err, *row.err)) return row.answer;
  }
  return {500, "internal error", "internal_error"};
}

void writeAgentControlError(ResponseWriter& w, const base::Error& err) {
  const agentControlStatus s = agentControlHTTPStatus(err);
  WriteErrorResponse(nullptr, w, s.status, s.message, s.code);
}

void logAgentControlActionRefused(applog::Logger* log, const ac::ActionRequest& req, int status,
                                  std::string_view reason, std::string_view branch) {
  if (log == nullptr) return;
  log->Infof("AGENTCTL",
             "action refused before receipt: action_id=%q action_kind=%s session_ref=%q http_status=%d reason=%s "
             "branch=%s",
             req.ActionID, req.ActionKind, req.SessionRef, status, reason, branch);
}

void logAgentControlActionError(applog::Logger* log, const base::Error& err, std::string_view branch,
                                const ac::ActionRequest& req) {
  if (base::Is(err, ac::ErrUnauthenticated)) return;
  const agentControlStatus s = agentControlHTTPStatus(err);
  logAgentControlActionRefused(log, req, s.status, s.code, branch);
}

void fillAvailability(const ac::ActionAvailability& a, wire::AgentControlActionAvailability* out) {
  out->set_available(a.Available);
  out->set_reason_code(a.ReasonCode);
  out->set_detail_code(a.DetailCode);
  if (a.TerminalOnly) out->set_terminal_only(*a.TerminalOnly);
}

void fillAvailabilities(const std::map<std::string, ac::ActionAvailability>& from,
                        google::protobuf::Map<std::string, wire::AgentControlActionAvailability>* to) {
  for (const auto& [kind, a] : from) fillAvailability(a, &(*to)[kind]);
}

template <class M>
void fillExplain(const ac::BindingExplain& e, M* out) {
  out->set_schema_version(e.SchemaVersion);
  out->set_session_ref(e.SessionRef);
  out->set_status(e.Status);
  out->set_generation(e.Generation);
  out->set_evidence_class(e.EvidenceClass);
  out->set_agent_kind(e.AgentKind);
  out->set_source_version_bucket(e.SourceVersionBucket);
  out->set_provider_version_bucket(e.ProviderVersionBucket);
  out->set_reason_code(e.ReasonCode);
}

wire::AgentControlBindingExplain wireAgentControlBindingExplain(const ac::BindingExplain& e) {
  wire::AgentControlBindingExplain out;
  fillExplain(e, &out);
  return out;
}

wire::AgentControlCapabilityView wireAgentControlCapabilityView(const ac::CapabilityView& v) {
  wire::AgentControlCapabilityView out;
  fillExplain(v, &out);
  fillAvailabilities(v.Actions, out.mutable_actions());
  return out;
}

wire::AgentControlCapabilityViewV2 wireAgentControlCapabilityViewV2(const ac::CapabilityViewV2& v) {
  wire::AgentControlCapabilityViewV2 out;
  fillExplain(v, &out);
  fillAvailability(v.Provider, out.mutable_provider());
  fillAvailabilities(v.Actions, out.mutable_actions());
  fillAvailabilities(v.Interactions, out.mutable_interactions());
  fillAvailabilities(v.ExtendedActions, out.mutable_extended_actions());
  return out;
}

void fillReceipt(const ac::Receipt& r, wire::AgentControlReceipt* out) {
  out->set_schema_version(r.SchemaVersion);
  out->set_action_id(r.ActionID);
  out->set_action_kind(r.ActionKind);
  out->set_status(r.Status);
  out->set_reason_code(r.ReasonCode);
  out->set_binding_generation(r.BindingGeneration);
  out->set_created_at(wireTime(r.CreatedAt));
}

ac::ActionMutationRequest agentControlMutationFromWire(const wire::AgentControlActionMutationRequest& m) {
  ac::ActionMutationRequest out;
  out.SchemaVersion = m.schema_version();
  out.ActionID = m.action_id();
  out.ActionKind = m.action_kind();
  out.IdempotencyKey = m.idempotency_key();
  out.ExpectedBindingGeneration = m.expected_binding_generation();
  out.ExpectedInteractionRevision = m.expected_interaction_revision();
  out.ExpectedStateVersion = m.expected_state_version();
  const auto& p = m.payload();
  ac::ActionPayload& o = out.Payload;
  switch (p.kind_case()) {
    case wire::AgentControlActionPayload::kPromptInput:
      o.PromptInput = ac::PromptInputPayload{p.prompt_input().text()};
      break;
    case wire::AgentControlActionPayload::kQuestionAnswer: {
      ac::QuestionAnswerPayload q{p.question_answer().interaction_id(), {}};
      for (const auto& a : p.question_answer().answers()) {
        q.Answers.push_back(ac::QuestionAnswer{
            a.question_ref(), std::vector<std::string>(a.option_refs().begin(), a.option_refs().end()),
            a.custom_answer()});
      }
      o.QuestionAnswer = std::move(q);
      break;
    }
    case wire::AgentControlActionPayload::kApprovalReply: {
      const auto& a = p.approval_reply();
      o.ApprovalReply =
          ac::ApprovalReplyPayload{a.interaction_id(), a.request_ref(), a.decision_ref(), a.plan_digest(), a.feedback()};
      break;
    }
    case wire::AgentControlActionPayload::kInterrupt:
      o.Interrupt.emplace();
      break;
    case wire::AgentControlActionPayload::kTerminate:
      o.Terminate.emplace();
      break;
    case wire::AgentControlActionPayload::kNotificationAck:
      o.NotificationAck =
          ac::NotificationAckPayload{p.notification_ack().notification_id(), p.notification_ack().notification_revision()};
      break;
    case wire::AgentControlActionPayload::kQuestionCancel:
      o.QuestionCancel = ac::QuestionCancelPayload{p.question_cancel().interaction_id()};
      break;
    case wire::AgentControlActionPayload::kModelSelect:
      o.ModelSelect = ac::ModelSelectPayload{p.model_select().model()};
      break;
    case wire::AgentControlActionPayload::kEffortSelect:
      o.EffortSelect = ac::EffortSelectPayload{p.effort_select().effort(), p.effort_select().current_model()};
      break;
    default:
      break;
  }
  return out;
}

// The route-level checks of every agent control route: no query, some
// principal, the port. Null when the refusal has been written.
std::shared_ptr<AgentControl> agentControlRequest(ResponseWriter& w, Request& r, const Deps& d, bool log_missing) {
  if (!r.RawQuery().empty()) {
    writeAgentControlError(w, ac::ErrInvalidRequest);
    return nullptr;
  }
  if (!auth::PrincipalFromRequest(&r)) {
    writeAgentControlError(w, ac::ErrUnauthenticated);
    return nullptr;
  }
  if (!d.AgentControl) {
    if (log_missing) logAgentControlActionRefused(d.Log, {}, 503, "unavailable", "service_missing");
    writeAgentControlError(w, ac::ErrUnavailable);
  }
  return d.AgentControl;
}

template <class Read, class Convert>
void agentControlRead(ResponseWriter& w, Request& r, const Deps& d, Read read, Convert convert) {
  auto port = agentControlRequest(w, r, d, false);
  if (!port) return;
  auto record = read(*port);
  if (!record.ok()) return writeAgentControlError(w, record.error());
  w.header().Set("Cache-Control", "no-store");
  auto msg = convert(*record);
  WriteProtoResponse(d.Log, w, 200, msg);
}

}  // namespace

void handleAgentControlBinding(ResponseWriter& w, Request& r, const Deps& d) {
  agentControlRead(
      w, r, d, [&](const AgentControl& p) { return p.Explain(r.ctx, r.PathValue("sessionRef")); },
      wireAgentControlBindingExplain);
}

void handleAgentControlCapabilities(ResponseWriter& w, Request& r, const Deps& d) {
  agentControlRead(
      w, r, d, [&](const AgentControl& p) { return p.Capabilities(r.ctx, r.PathValue("sessionRef")); },
      wireAgentControlCapabilityView);
}

void handleAgentControlCapabilitiesV2(ResponseWriter& w, Request& r, const Deps& d) {
  agentControlRead(
      w, r, d, [&](const AgentControl& p) { return p.CapabilitiesV2(r.ctx, r.PathValue("sessionRef")); },
      wireAgentControlCapabilityViewV2);
}

void handleAgentControlReceipt(ResponseWriter& w, Request& r, const Deps& d) {
  agentControlRead(
      w, r, d, [&](const AgentControl& p) { return p.Receipt(r.ctx, r.PathValue("actionID")); },
      [](const ac::Receipt& rec) {
        wire::AgentControlReceipt out;
        fillReceipt(rec, &out);
        return out;
      });
}

void handleAgentControlAction(ResponseWriter& w, Request& r, const Deps& d) {
  auto port = agentControlRequest(w, r, d, true);
  if (!port) return;
  BodyOptions o;
  o.MaxBytes = kActionBodyLimit;
  o.Log = d.Log;
  o.OnReject = [&d](ResponseWriter& rw, int kind) {
    if (kind == kBodyRejectContentType) {
      logAgentControlActionRefused(d.Log, {}, 415, "invalid_request", "body_media_type");
      WriteErrorResponse(nullptr, rw, 415, "Content-Type must be application/x-protobuf", "invalid_request");
    } else if (kind == kBodyRejectTooLarge) {
      logAgentControlActionRefused(d.Log, {}, 413, "request_too_large", "body_too_large");
      WriteErrorResponse(nullptr, rw, 413, "request too large", "request_too_large");
    } else {
      logAgentControlActionError(d.Log, ac::ErrInvalidRequest, "body_decode", {});
      writeAgentControlError(rw, ac::ErrInvalidRequest);
    }
  };
  wire::AgentControlActionMutationRequest msg;
  if (!decodeProtoBody(w, r, &msg, o)) return;
  ac::ActionMutationRequest mutation = agentControlMutationFromWire(msg);
  mutation.SessionRef = r.PathValue("sessionRef");
  const auth::Principal principal = auth::PrincipalFromRequest(&r).value_or(auth::Principal());
  auto [req, invalid] = ac::ToActionRequest(mutation, principal);
  if (invalid) {
    logAgentControlActionError(d.Log, invalid, "contract", {});
    return writeAgentControlError(w, invalid);
  }
  auto [receipt, err] = port->Admit(r.ctx, req);
  const bool has_receipt = !receipt.SchemaVersion.empty();
  if (ac::IsIdempotencyKeyReused(err)) {
    logAgentControlActionError(d.Log, err, "idempotency_key_reused", req);
  } else if (!has_receipt) {
    if (err) {
      logAgentControlActionError(d.Log, err, "admit", req);
    } else {
      logAgentControlActionError(d.Log, ac::ErrUnavailable, "admit_no_receipt", req);
    }
  }
  w.header().Set("Cache-Control", "no-store");
  // A reused key brings the earlier receipt, which belongs to another request.
  if (base::Is(err, ac::ErrIdempotencyConflict) && receipt.ReasonCode != "idempotency_conflict") {
    return writeAgentControlError(w, err);
  }
  if (!has_receipt) return writeAgentControlError(w, err ? err : ac::ErrUnavailable);
  w.header().Set("Location", "/v3/api/agentcontrol/actions/" + base::encoding::PathEscape(receipt.ActionID));
  int status = 200;
  if (receipt.Status == "accepted") status = 202;
  if (receipt.Status == "stale" || receipt.Status == "rejected") status = 409;
  if (err && status == 200) status = agentControlHTTPStatus(err).status;
  if (status >= 200 && status <= 299) {
    wire::AgentControlReceipt out;
    fillReceipt(receipt, &out);
    WriteProtoResponse(d.Log, w, status, out);
    return;
  }
  wire::ErrorResponse resp;
  resp.set_error(err ? agentControlHTTPStatus(err).message : receipt.Status);
  resp.set_code(static_cast<wire::ErrorCode>(ErrorCodeFromString(receipt.ReasonCode)));
  fillReceipt(receipt, resp.mutable_agent_control_receipt());
  WriteProtoResponse(d.Log, w, status, resp);
}

}  // namespace corvanta::httpapi::v2::detail
