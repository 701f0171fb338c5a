// The phone's actions on an agent session as agent control takes them: the
// decoded request, its payloads, the checked request that admission
// receives, the receipts it gives back, and the binding and capability
// views of a session. The checks are pure; the service comes with agent
// control itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/agentcontrol/terminal.h"
#include "server/internal/auth/auth.h"

namespace corvanta::agentcontrol {

inline const base::Error& ErrUnauthenticated = base::Sentinel("agentcontrol: unauthenticated");
inline const base::Error& ErrNotFound = base::Sentinel("agentcontrol: not found");
inline const base::Error& ErrStale = base::Sentinel("agentcontrol: stale");
inline const base::Error& ErrStaleStateVersion = base::Sentinel("agentcontrol: stale state version");
inline const base::Error& ErrStaleInteractionRevision = base::Sentinel("agentcontrol: stale interaction revision");
inline const base::Error& ErrConflict = base::Sentinel("agentcontrol: conflict");
inline const base::Error& ErrClosed = base::Sentinel("agentcontrol: closed");
inline const base::Error& ErrCapacity = base::Sentinel("agentcontrol: capacity");
inline const base::Error& ErrUnknownLaunchID = base::Sentinel("agentcontrol: unknown launch id");
inline const base::Error& ErrEpochMismatch = base::Sentinel("agentcontrol: epoch mismatch");
inline const base::Error& ErrReplay = base::Sentinel("agentcontrol: replay");
inline const base::Error& ErrAmbiguousMatch = base::Sentinel("agentcontrol: ambiguous match");
inline const base::Error& ErrActionDisabled = base::Sentinel("agentcontrol: action disabled");
inline const base::Error& ErrIdempotencyConflict = base::Sentinel("agentcontrol: idempotency conflict");
inline const base::Error& ErrWriterBusy = base::Sentinel("agentcontrol: writer busy");
inline const base::Error& ErrPayloadDiscriminatorMismatch =
    base::Sentinel("agentcontrol: action payload discriminator mismatch");

// An idempotency key that the device used before for another request.
base::Error NewIdempotencyKeyReusedError();
// Whether `err` is, or wraps, the error of NewIdempotencyKeyReusedError.
bool IsIdempotencyKeyReused(const base::Error& err);

inline constexpr std::string_view kActionRequestSchema = "agentcontrol.action-request.v1";
inline constexpr std::string_view kReceiptSchema = "agentcontrol.receipt.v1";

struct PromptInputPayload {
  std::string Text;
};
struct QuestionAnswer {
  std::string QuestionRef;
  std::optional<std::vector<std::string>> OptionRefs;  // must be present, may be empty
  std::string CustomAnswer;
};
struct QuestionAnswerPayload {
  std::string InteractionID;
  std::vector<QuestionAnswer> Answers;
};
struct ApprovalReplyPayload {
  std::string InteractionID;
  std::string RequestRef;
  std::string DecisionRef;
  std::string PlanDigest;
  std::string Feedback;
};
struct InterruptPayload {};
struct TerminatePayload {};
struct NotificationAckPayload {
  std::string NotificationID;
  uint64_t NotificationRevision = 0;
};
struct QuestionCancelPayload {
  std::string InteractionID;
};
struct ModelSelectPayload {
  std::string Model;
};
struct EffortSelectPayload {
  std::string Effort;
  std::string CurrentModel;
};

// Exactly one member, the one of the action kind, in a valid payload.
struct ActionPayload {
  std::optional<PromptInputPayload> PromptInput;
  std::optional<QuestionAnswerPayload> QuestionAnswer;
  std::optional<ApprovalReplyPayload> ApprovalReply;
  std::optional<InterruptPayload> Interrupt;
  std::optional<TerminatePayload> Terminate;
  std::optional<NotificationAckPayload> NotificationAck;
  std::optional<QuestionCancelPayload> QuestionCancel;
  std::optional<ModelSelectPayload> ModelSelect;
  std::optional<EffortSelectPayload> EffortSelect;

  // ErrPayloadDiscriminatorMismatch unless exactly the member of `kind` is
  // present; ErrInvalidRequest when one of its fields is out of bounds.
  base::Error Validate(std::string_view kind) const;
};

// An action as decoded, before any check.
struct ActionMutationRequest {
  std::string SchemaVersion;
  std::string ActionID;
  std::string ActionKind;
  std::string IdempotencyKey;
  uint64_t ExpectedBindingGeneration = 0;
  uint64_t ExpectedInteractionRevision = 0;
  uint64_t ExpectedStateVersion = 0;
  ActionPayload Payload;
  std::string SessionRef;
};

// A checked action of a device.
struct ActionRequest {
  auth::Principal Principal;
  std::string SessionRef;
  std::string ActionKind;
  std::string ActionID;
  std::string IdempotencyKey;
  ActionPayload Payload;
  uint64_t ExpectedBindingGeneration = 0;
  uint64_t ExpectedInteractionRevision = 0;
  uint64_t ExpectedStateVersion = 0;
};

// The checked request of `principal`, or an empty request and
// ErrInvalidRequest.
std::pair<ActionRequest, base::Error> ToActionRequest(const ActionMutationRequest& m,
                                                      const auth::Principal& principal);

// What became of an admitted action. An empty SchemaVersion means none.
struct Receipt {
  std::string SchemaVersion;
  std::string ActionID;
  std::string ActionKind;
  std::string Status;  // "accepted", "observed_resolved", "rejected", "stale", "indeterminate"
  std::string ReasonCode;
  uint64_t BindingGeneration = 0;
  base::Time CreatedAt;
};

struct ActionAvailability {
  bool Available = false;
  std::string ReasonCode;
  std::string DetailCode;
  std::optional<bool> TerminalOnly;
};

struct BindingExplain {
  std::string SchemaVersion;
  std::string SessionRef;
  std::string Status;
  uint64_t Generation = 0;
  std::string EvidenceClass;
  std::string AgentKind;
  std::string SourceVersionBucket;
  std::string ProviderVersionBucket;
  std::string ReasonCode;
};

struct CapabilityView : BindingExplain {
  std::map<std::string, ActionAvailability> Actions;
};

struct CapabilityViewV2 : BindingExplain {
  ActionAvailability Provider;
  std::map<std::string, ActionAvailability> Actions;
  std::map<std::string, ActionAvailability> Interactions;
  std::map<std::string, ActionAvailability> ExtendedActions;
};

}  // namespace corvanta::agentcontrol
