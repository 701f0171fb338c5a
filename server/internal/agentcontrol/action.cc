#include "server/internal/agentcontrol/action.h"

#include <set>

#include "base/text/text.h"

namespace corvanta::agentcontrol {
namespace {

class keyReusedError : public base::ErrorNode {
 public:
  std::string Message() const override { return ErrIdempotencyConflict.Message() + ": key reused by a different request"; }
  std::vector<base::Error> Causes() const override { return {ErrIdempotencyConflict}; }
};

// 1 to `max` characters, each from "!" to "~".
bool visible(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

// At most `max` bytes of valid UTF-8 without NUL.
bool freeText(std::string_view s, size_t max) {
  return s.size() <= max && base::text::ValidUTF8(s) && s.find('\0') == std::string_view::npos;
}

bool modelName(std::string_view s) { return visible(s, 128) && s.front() != '-'; }

bool validQuestionAnswer(const QuestionAnswerPayload& p) {
  if (!visible(p.InteractionID, 256) || p.Answers.empty() || p.Answers.size() > 16) return false;
  std::set<std::string_view> questions;
  for (const QuestionAnswer& a : p.Answers) {
    if (!visible(a.QuestionRef, 256) || !questions.insert(a.QuestionRef).second) return false;
    if (!a.OptionRefs || a.OptionRefs->size() > 64 || !freeText(a.CustomAnswer, 4096)) return false;
    std::set<std::string_view> options;
    for (const std::string& ref : *a.OptionRefs) {
      if (!visible(ref, 256) || !options.insert(ref).second) return false;
    }
    if (a.OptionRefs->empty() && a.CustomAnswer.empty()) return false;
  }
  return true;
}

bool validApprovalReply(const ApprovalReplyPayload& p) {
  if (!visible(p.InteractionID, 256) || !visible(p.RequestRef, 256) || !visible(p.DecisionRef, 256)) return false;
  if (!p.PlanDigest.empty() && !visible(p.PlanDigest, 64)) return false;
  if (p.Feedback.empty()) return true;
  return !p.PlanDigest.empty() && freeText(p.Feedback, 4096);
}

// The revision rule of the action kind.
bool revisionsFit(std::string_view kind, uint64_t interaction_revision, uint64_t state_version) {
  if (kind == "interrupt" || kind == "terminate") return interaction_revision == 0 && state_version != 0;
  if (kind == "prompt_input" || kind == "model_select" || kind == "effort_select") return interaction_revision == 0;
  if (kind == "approval_reply" || kind == "question_answer" || kind == "question_cancel") {
    return interaction_revision != 0 && state_version != 0;
  }
  return interaction_revision == 0 && state_version == 0;  // notification_ack
}

}  // namespace

base::Error NewIdempotencyKeyReusedError() { return base::Error(std::make_shared<keyReusedError>()); }

bool IsIdempotencyKeyReused(const base::Error& err) { return base::As<keyReusedError>(err) != nullptr; }

base::Error ActionPayload::Validate(std::string_view kind) const {
  const int present = PromptInput.has_value() + QuestionAnswer.has_value() + ApprovalReply.has_value() +
                      Interrupt.has_value() + Terminate.has_value() + NotificationAck.has_value() +
                      QuestionCancel.has_value() + ModelSelect.has_value() + EffortSelect.has_value();
  bool valid = false;
  bool member = false;
  if (kind == "prompt_input" && PromptInput) {
    member = true;
    valid = !PromptInput->Text.empty() && freeText(PromptInput->Text, 32768);
  } else if (kind == "question_answer" && QuestionAnswer) {
    member = true;
    valid = validQuestionAnswer(*QuestionAnswer);
  } else if (kind == "approval_reply" && ApprovalReply) {
    member = true;
    valid = validApprovalReply(*ApprovalReply);
  } else if ((kind == "interrupt" && Interrupt) || (kind == "terminate" && Terminate)) {
    member = valid = true;
  } else if (kind == "notification_ack" && NotificationAck) {
    member = true;
    valid = visible(NotificationAck->NotificationID, 256) && NotificationAck->NotificationRevision != 0;
  } else if (kind == "question_cancel" && QuestionCancel) {
    member = true;
    valid = visible(QuestionCancel->InteractionID, 256);
  } else if (kind == "model_select" && ModelSelect) {
    member = true;
    valid = modelName(ModelSelect->Model);
  } else if (kind == "effort_select" && EffortSelect) {
    member = true;
    valid = modelName(EffortSelect->Effort) &&
            (EffortSelect->CurrentModel.empty() || modelName(EffortSelect->CurrentModel));
  }
  if (present != 1 || !member) return ErrPayloadDiscriminatorMismatch;
  return valid ? base::Error() : ErrInvalidRequest;
}

std::pair<ActionRequest, base::Error> ToActionRequest(const ActionMutationRequest& m,
                                                      const auth::Principal& principal) {
  static const std::set<std::string_view>* const kinds = new std::set<std::string_view>{
      "prompt_input", "question_answer", "approval_reply",  "interrupt",    "terminate",
      "notification_ack", "question_cancel", "model_select", "effort_select"};
  const bool ok = m.SchemaVersion == kActionRequestSchema && principal.Valid() && visible(m.SessionRef, 4096) &&
                  kinds->contains(m.ActionKind) && visible(m.ActionID, 128) && visible(m.IdempotencyKey, 128) &&
                  m.ExpectedBindingGeneration != 0 && !m.Payload.Validate(m.ActionKind) &&
                  revisionsFit(m.ActionKind, m.ExpectedInteractionRevision, m.ExpectedStateVersion);
  if (!ok) return {ActionRequest{}, ErrInvalidRequest};
  ActionRequest out;
  out.Principal = principal;
  out.SessionRef = m.SessionRef;
  out.ActionKind = m.ActionKind;
  out.ActionID = m.ActionID;
  out.IdempotencyKey = m.IdempotencyKey;
  out.Payload = m.Payload;
  out.ExpectedBindingGeneration = m.ExpectedBindingGeneration;
  out.ExpectedInteractionRevision = m.ExpectedInteractionRevision;
  out.ExpectedStateVersion = m.ExpectedStateVersion;
  return {std::move(out), base::Error()};
}

}  // namespace corvanta::agentcontrol
