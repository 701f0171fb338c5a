#include "dravik2/providerapi/interaction.h"

#include <set>
#include <string>

#include "base/text/text.h"
#include "dravik2/providerapi/delivery.h"

namespace dravik2::providerapi {

namespace {

bool KnownDecisionKind(std::string_view kind) {
  return kind == kDecisionAllowOnce || kind == kDecisionAllowSession || kind == kDecisionAllowPersistent ||
         kind == kDecisionReject || kind == kDecisionCancel;
}

bool NoFlags(const PendingInteraction& in) { return !in.CustomAnswer && !in.MultiQuestion && !in.MultiSelect; }

base::Error Invalid() { return Reject(kReasonInvalidRequest); }

bool Blank(std::string_view text) { return base::text::TrimSpace(text).empty(); }

}  // namespace

bool ValidOptions(const std::vector<PendingOption>& options) {
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i].Ref.empty() || options[i].Ordinal != static_cast<int>(i)) return false;
  }
  return true;
}

bool ValidApprovalOptions(const std::vector<PendingOption>& options) {
  if (options.size() < 2 || !ValidOptions(options)) return false;
  if (options[0].DecisionKind != kDecisionAllowOnce) return false;
  bool reject = false;
  for (const PendingOption& o : options) {
    if (!KnownDecisionKind(o.DecisionKind)) return false;
    reject = reject || o.DecisionKind == kDecisionReject;
  }
  return reject;
}

bool ValidPlanOptions(const std::vector<PendingOption>& options) {
  return options.size() == 2 && ValidOptions(options) && options[0].ProviderValue == kPlanApproveValue &&
         options[1].ProviderValue == kPlanRejectValue;
}

bool ApprovalShape(const PendingInteraction& in) {
  return NoFlags(in) && in.Questions.size() == 1 && in.Questions[0].AnswerMode == kAnswerSingle;
}

bool ApprovalReplyShape(const PendingInteraction& in) { return NoFlags(in) && in.Questions.size() == 1; }

bool OneSingleChoiceQuestion(const PendingInteraction& in) {
  return ApprovalShape(in) && !in.Questions[0].Options.empty() && ValidOptions(in.Questions[0].Options);
}

bool PlanReady(const PendingPlan& plan, const std::vector<PendingOption>& options) {
  return !plan.Truncated && ValidPlanOptions(options);
}

bool QuestionSheetAnswerable(const PendingInteraction& in) {
  if (in.Kind != kInteractionQuestion || in.Plan) return false;
  if (in.Questions.empty() || in.Questions.size() > kMaxQuestions) return false;
  for (const PendingQuestion& q : in.Questions) {
    if (q.Ref.empty()) return false;
    if (q.AnswerMode != kAnswerSingle && q.AnswerMode != kAnswerMultiple) return false;
    if (q.Options.size() > kMaxOptions) return false;
    if (q.Options.empty() ? !q.CustomAnswer : !ValidOptions(q.Options)) return false;
  }
  return true;
}

bool DecisionOptionsAnswerable(const PendingInteraction& in) {
  return !in.Questions.empty() && ValidApprovalOptions(in.Questions[0].Options);
}

const PendingInteraction* SingleInteraction(const SessionEvidence& ev, std::string_view provider,
                                            std::string_view kind) {
  if (!ev.NeedsUser || ev.Interactions.size() != 1) return nullptr;
  const PendingInteraction& in = ev.Interactions[0];
  if (in.Provider != provider || in.Kind != kind) return nullptr;
  return &in;
}

const PendingInteraction* FindInteraction(const std::vector<PendingInteraction>& interactions,
                                          std::string_view id) {
  for (const PendingInteraction& in : interactions) {
    if (in.ID == id) return &in;
  }
  return nullptr;
}

const PendingOption* OptionByRef(const std::vector<PendingOption>& options, std::string_view ref) {
  for (const PendingOption& o : options) {
    if (o.Ref == ref && o.Ordinal >= 0 && static_cast<size_t>(o.Ordinal) < options.size()) return &o;
  }
  return nullptr;
}

std::optional<ApprovalChoice> ApprovalChoiceOf(std::string_view decision_kind) {
  if (decision_kind == kDecisionAllowOnce) return std::string(kChoiceAllowOnce);
  if (decision_kind == kDecisionReject) return std::string(kChoiceReject);
  if (decision_kind == kDecisionCancel) return std::string(kChoiceCancel);
  if (decision_kind == kDecisionAllowSession || decision_kind == kDecisionAllowPersistent) {
    return std::string(kChoiceGrant);
  }
  return std::nullopt;
}

bool QuestionReady(const SessionEvidence& ev, std::string_view provider, const InteractionTest& answerable) {
  const PendingInteraction* in = SingleInteraction(ev, provider, kInteractionQuestion);
  return in != nullptr && answerable && answerable(*in);
}

bool ApprovalReady(std::string_view provider, const InteractionTest& decision_options, const SessionEvidence& ev) {
  const PendingInteraction* in = SingleInteraction(ev, provider, kInteractionPermission);
  if (in == nullptr || !ApprovalShape(*in)) return false;
  if (in->Plan) return PlanReady(*in->Plan, in->Questions[0].Options);
  return decision_options && decision_options(*in);
}

base::Result<PendingInteraction> WaitingInteraction(std::string_view provider, std::string_view kind,
                                                    const DeliveryRequest& req) {
  const SessionEvidence& ev = req.Evidence;
  if (!ev.NeedsUser || ev.Interactions.size() != 1) return Invalid();
  const PendingInteraction* in = FindInteraction(ev.Interactions, req.InteractionID);
  if (in == nullptr || in->Provider != provider || in->Kind != kind) return Invalid();
  return *in;
}

base::Result<PendingOption> ApprovalOption(const DeliveryRequest& req, const PendingInteraction& in) {
  if (!req.PlanDigest.empty() || !req.Feedback.empty() || in.Questions.size() != 1) return Invalid();
  const PendingQuestion& q = in.Questions[0];
  if (q.Ref != req.RequestRef || q.AnswerMode != kAnswerSingle || !ValidApprovalOptions(q.Options)) {
    return Invalid();
  }
  const PendingOption* o = OptionByRef(q.Options, req.DecisionRef);
  if (o == nullptr) return Invalid();
  return *o;
}

base::Result<PlanDecision> PlanReply(const DeliveryRequest& req, const PendingInteraction& in) {
  if (!in.Plan || in.Questions.size() != 1) return Invalid();
  const PendingQuestion& q = in.Questions[0];
  if (q.Ref != req.RequestRef || q.AnswerMode != kAnswerSingle || !ValidPlanOptions(q.Options) ||
      req.PlanDigest.empty()) {
    return Invalid();
  }
  if (in.Plan->Truncated) return Reject(kReasonUnavailable);
  if (req.PlanDigest != in.Plan->Digest) return Reject(kReasonStaleInteractionRevision);
  const PendingOption* o = OptionByRef(q.Options, req.DecisionRef);
  if (o == nullptr) return Invalid();
  if (o->ProviderValue == kPlanApproveValue && req.Feedback.empty()) {
    return PlanDecision{.Approve = true, .Digest = in.Plan->Digest};
  }
  if (o->ProviderValue == kPlanRejectValue) {
    return PlanDecision{.Approve = false, .Digest = in.Plan->Digest, .Feedback = req.Feedback};
  }
  return Invalid();
}

base::Result<PlanDecision> FeedbackRequiredPlanReply(const DeliveryRequest& req, const PendingInteraction& in) {
  base::Result<PlanDecision> d = PlanReply(req, in);
  if (d.ok() && !d->Approve && Blank(d->Feedback)) return Invalid();
  return d;
}

base::Result<PlanDecision> NoFeedbackPlanReply(const DeliveryRequest& req, const PendingInteraction& in) {
  base::Result<PlanDecision> d = PlanReply(req, in);
  if (d.ok() && !req.Feedback.empty()) return Invalid();
  return d;
}

base::Result<std::map<std::string, QuestionAnswer>> AnswersByRef(const std::vector<QuestionAnswer>& answers) {
  std::map<std::string, QuestionAnswer> out;
  for (const QuestionAnswer& a : answers) {
    if (!out.emplace(a.QuestionRef, a).second) return Invalid();
  }
  return out;
}

bool DistinctOptions(const PendingQuestion& q, const std::vector<std::string>& refs) {
  std::set<const PendingOption*> seen;
  for (const std::string& ref : refs) {
    const PendingOption* o = OptionByRef(q.Options, ref);
    if (o == nullptr || !seen.insert(o).second) return false;
  }
  return true;
}

base::Result<std::vector<QuestionAnswer>> QuestionSheet(const DeliveryRequest& req, const PendingInteraction& in) {
  if (req.Answers.size() != in.Questions.size()) return Invalid();
  base::Result<std::map<std::string, QuestionAnswer>> by_ref = AnswersByRef(req.Answers);
  if (!by_ref.ok()) return by_ref.error();
  std::vector<QuestionAnswer> out;
  out.reserve(in.Questions.size());
  for (const PendingQuestion& q : in.Questions) {
    auto it = by_ref->find(q.Ref);
    if (it == by_ref->end()) return Invalid();
    const QuestionAnswer& a = it->second;
    size_t k = a.OptionRefs.size();
    const std::string& t = a.CustomAnswer;
    if (k == 0 || !t.empty()) {
      if (t.empty() || !q.CustomAnswer || !AnswerText(t)) return Invalid();
    }
    if (q.AnswerMode == kAnswerSingle && k != (t.empty() ? 1u : 0u)) return Invalid();
    if (!DistinctOptions(q, a.OptionRefs)) return Invalid();
    out.push_back(QuestionAnswer{.QuestionRef = q.Ref, .OptionRefs = a.OptionRefs, .CustomAnswer = t});
  }
  return out;
}

std::optional<std::vector<int>> AnswerOrdinals(const std::vector<std::string>& refs, const PendingQuestion& q) {
  if (refs.empty() || (q.AnswerMode == kAnswerSingle && refs.size() != 1)) return std::nullopt;
  std::vector<bool> seen(q.Options.size(), false);
  for (const std::string& ref : refs) {
    const PendingOption* o = OptionByRef(q.Options, ref);
    if (o == nullptr || seen[o->Ordinal]) return std::nullopt;
    seen[o->Ordinal] = true;
  }
  std::vector<int> out;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) out.push_back(static_cast<int>(i));
  }
  return out;
}

bool AnswerText(std::string_view text) {
  return !Blank(text) && base::text::ValidUTF8(text) && text.find('\0') == std::string_view::npos;
}

std::vector<TerminalOperation> SelectOrdinal(int ordinal) {
  std::vector<TerminalOperation> ops;
  ops.push_back(TerminalOperation{.ResetSelection = true});
  for (TerminalOperation& op : Keys(kKeyDown, ordinal)) ops.push_back(std::move(op));
  ops.push_back(TerminalOperation{.Key = std::string(kKeyEnter)});
  return ops;
}

}  // namespace dravik2::providerapi
