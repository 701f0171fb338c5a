#include "dravik2/api/v1/pending.h"

#include <mutex>
#include <set>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "base/text/text.h"
#include "dravik2/api/v1/agentkinds.h"
#include "dravik2/api/v1/limits.h"
#include "dravik2/api/v1/schema.h"
#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/identity/identity.h"

namespace dravik2::api::v1 {
namespace {

// The installed lookup; never destroyed, since any thread may read it.
struct lookupHolder {
  std::mutex mu;
  InteractionDeclarationLookup fn;  // guarded by mu
};
lookupHolder& holder() {
  static lookupHolder& h = *new lookupHolder;
  return h;
}

int decisionRank(std::string_view kind) {
  if (kind == kDecisionAllowOnce) return 0;
  if (kind == kDecisionCancel || kind == kDecisionReject) return 1;
  return 2;
}

std::vector<std::string> optionLabels(const std::vector<PendingInteractionOption>& options) {
  std::vector<std::string> out;
  out.reserve(options.size());
  for (const PendingInteractionOption& o : options) out.push_back(o.Label);
  return out;
}

base::Error validOptionDecisions(std::string_view kind, const std::vector<PendingInteractionOption>& options) {
  if (kind == kPendingKindPermission) {
    std::vector<std::string> kinds, scopes;
    for (const PendingInteractionOption& o : options) {
      kinds.push_back(o.DecisionKind);
      scopes.push_back(o.ScopeText);
    }
    return detail::validPermissionDecisions(kinds, scopes);
  }
  for (const PendingInteractionOption& o : options) {
    if (!o.DecisionKind.empty() || !o.ScopeText.empty()) return base::New("decision kind on a non-permission option");
  }
  return {};
}

base::Error validateQuestion(const PendingInteractionQuestion& q, size_t i,
                             const providerapi::InteractionDeclaration& decl, std::set<std::string>& ids) {
  const bool shape_ok =
      q.Ordinal == static_cast<int>(i) && q.QuestionRef == base::Sprintf("q:%d", i) &&
      detail::oneOf(q.AnswerMode, {kAnswerModeSingle, kAnswerModeMultiple, kAnswerModeUnknown}) &&
      detail::validPendingText(q.Prompt, true) && detail::validPendingText(q.Header, false) &&
      (q.ProviderQuestionID.empty() || detail::validPendingOpaque(q.ProviderQuestionID, kMaxPendingNativeIdBytes)) &&
      q.Options && q.Options->size() <= static_cast<size_t>(kMaxPendingOptionsPerQuestion);
  if (!shape_ok) return base::New("invalid pending interaction question");
  if (decl.Produces.ProviderQuestionID && q.ProviderQuestionID.empty()) {
    return base::New("invalid pending interaction question identity");
  }
  if (!q.ProviderQuestionID.empty() && !ids.insert(q.ProviderQuestionID).second) {
    return base::New("duplicate pending interaction question identity");
  }
  for (size_t j = 0; j < q.Options->size(); ++j) {
    const PendingInteractionOption& o = (*q.Options)[j];
    if (o.Ordinal != static_cast<int>(j) || o.OptionRef != base::Sprintf("q:%d:o:%d", i, j) ||
        !detail::validPendingText(o.Label, true) || !detail::validPendingText(o.Description, false) || o.ProviderValue != o.Label) {
      return base::New("invalid pending interaction option");
    }
  }
  return {};
}

bool questionCountOK(const std::optional<std::vector<PendingInteractionQuestion>>& qs) {
  return qs && !qs->empty() && qs->size() <= static_cast<size_t>(kMaxPendingQuestions);
}

bool validSessionRef(std::string_view ref) { return identity::DecodeSessionRef(ref).ok(); }

std::optional<std::vector<PendingInteractionQuestion>> declaredQuestions(
    const std::optional<std::vector<PendingInteractionQuestion>>& questions, bool caps_custom_answer,
    const providerapi::InteractionDeclaration& decl) {
  if (!questions) return std::nullopt;
  std::vector<PendingInteractionQuestion> out = *questions;
  for (PendingInteractionQuestion& q : out) {
    q.CustomAnswerWithOptions = q.AnswerMode == kAnswerModeMultiple && decl.CustomAnswerWithOptions &&
                                (q.CustomAnswer || caps_custom_answer);
  }
  return out;
}

template <class R>
void declare(R& r) {
  providerapi::InteractionDeclaration decl;
  detail::interactionDeclaration(r.Provider, &decl);
  r.Questions = declaredQuestions(r.Questions, r.Capabilities.CustomAnswer, decl);
  if (r.Plan) {
    PendingPlanApproval plan = *r.Plan;
    plan.TerminalPromptStaysOpen = decl.PlanPromptStaysOpen;
    r.Plan = std::move(plan);
  }
}

}  // namespace

bool ValidPendingDecisionKind(std::string_view kind) {
  return detail::oneOf(kind, {kDecisionAllowOnce, kDecisionCancel, kDecisionReject, kDecisionAllowSession,
                              kDecisionAllowPersistent});
}

bool GrantsBeyondOnce(std::string_view kind) {
  return kind == kDecisionAllowSession || kind == kDecisionAllowPersistent;
}

void SetInteractionDeclarationLookup(InteractionDeclarationLookup lookup) {
  std::lock_guard lock(holder().mu);
  holder().fn = std::move(lookup);
}

namespace detail {

// The provider's declaration; false when the provider is not registered.
bool interactionDeclaration(std::string_view provider, providerapi::InteractionDeclaration* out) {
  InteractionDeclarationLookup fn;
  {
    std::lock_guard lock(holder().mu);
    fn = holder().fn;
  }
  *out = {};
  return fn && fn(provider, out);
}

bool validPendingText(std::string_view text, bool required) {
  return validDisplayAPI(text, kMaxPendingTextBytes) && (!required || !text.empty());
}

bool validPendingOpaque(std::string_view text, size_t max) {
  return !text.empty() && validDisplayAPI(text, max) && text.find_first_of("\r\n") == std::string_view::npos;
}

bool validProvider(std::string_view provider) {
  for (const AgentKindTraits& k : kAgentKinds) {
    if (k.Kind == provider) return true;
  }
  return false;
}

bool validPlanDigest(std::string_view digest) {
  return digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool validPlanDecisions(const std::vector<std::string>& labels) {
  return labels.size() == 2 && labels[0] == kPlanApproveLabel && labels[1] == kPlanRejectLabel;
}

bool validScopeText(std::string_view kind, std::string_view scope) {
  if (!GrantsBeyondOnce(kind)) return scope.empty();
  return !scope.empty() && scope.size() <= static_cast<size_t>(kMaxPendingTextBytes) &&
         base::text::ValidUTF8(scope) && !domain::ContainsControlCharacter(scope);
}

base::Error validPermissionDecisions(const std::vector<std::string>& kinds, const std::vector<std::string>& scopes) {
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (!ValidPendingDecisionKind(kinds[i])) return base::New("invalid pending decision kind");
    if (i == 0 && kinds[i] != kDecisionAllowOnce) return base::New("pending decisions must start with allow_once");
    if (i > 0 && decisionRank(kinds[i]) < decisionRank(kinds[i - 1])) {
      return base::New("pending decisions out of order");
    }
    if (!validScopeText(kinds[i], i < scopes.size() ? scopes[i] : "")) {
      return base::New("invalid pending decision scope text");
    }
  }
  return {};
}

}  // namespace detail

std::string PendingScopeText(std::string_view text) {
  const std::string valid = base::text::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const base::text::Decoded d = base::text::DecodeRune(std::string_view(valid).substr(i));
    if (d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F)) {
      // The escape of a quoted character literal, without its quotes.
      const std::string quoted = base::QuoteRune(static_cast<int32_t>(d.rune));
      out.append(quoted, 1, quoted.size() - 2);
    } else {
      out.append(valid, i, d.size);
    }
    i += d.size;
  }
  if (out.size() > static_cast<size_t>(kMaxPendingTextBytes)) {
    out = std::string(base::text::CutAtRuneBoundary(out, kMaxPendingTextBytes - 3)) + "\u2026";
  }
  return out;
}

PendingPlanApproval NewPendingPlanApproval(std::string_view plan) {
  PendingPlanApproval p;
  p.PlanDigest = base::encoding::HexEncode(base::crypto::Sha256(plan));
  p.OriginalBytes = static_cast<int64_t>(plan.size());
  p.Markdown = std::string(base::text::CutAtRuneBoundary(plan, kMaxPendingPlanBytes));
  p.Truncated = p.Markdown.size() < plan.size();
  return p;
}

base::Error PendingPlanApproval::Validate() const {
  const int64_t n = static_cast<int64_t>(Markdown.size());
  if (Markdown.empty() || n > kMaxPendingPlanBytes || !base::text::ValidUTF8(Markdown) || OriginalBytes < n ||
      Truncated != (n < OriginalBytes) || !detail::validPlanDigest(PlanDigest)) {
    return base::New("invalid pending plan approval");
  }
  return {};
}

base::Error PendingInteractionOption::UnmarshalJSON(std::string_view data) {
  return detail::DecodeRecord(data, *this);
}
base::Error PendingInteractionQuestion::UnmarshalJSON(std::string_view data) {
  return detail::DecodeRecord(data, *this);
}
base::Error PendingInteractionCapabilities::UnmarshalJSON(std::string_view data) {
  return detail::DecodeRecord(data, *this);
}

base::Error PendingInteraction::UnmarshalJSON(std::string_view data) {
  if (base::Error e = detail::DecodeRecord(data, *this)) return e;
  return Validate();
}

base::Error PendingInteraction::Validate() const {
  providerapi::InteractionDeclaration decl;
  if (!detail::interactionDeclaration(Provider, &decl)) return base::New("invalid pending interaction");
  if (!detail::validPendingOpaque(InteractionID, kMaxPendingReferenceBytes) ||
      !detail::validPendingOpaque(NativeCallID, kMaxPendingNativeIdBytes) || Kind != kPendingKindQuestion ||
      Status != kPendingStatusPending || !detail::validPendingOpaque(SourceRevision, kMaxPendingReferenceBytes) ||
      !questionCountOK(Questions)) {
    return base::New("invalid pending interaction");
  }
  std::set<std::string> ids;
  bool multiple = false;
  for (size_t i = 0; i < Questions->size(); ++i) {
    const PendingInteractionQuestion& q = (*Questions)[i];
    if (base::Error e = validateQuestion(q, i, decl, ids)) return e;
    multiple = multiple || q.AnswerMode == kAnswerModeMultiple;
  }
  if (Capabilities.MultiQuestion != (Questions->size() > 1) || Capabilities.MultiSelect != multiple) {
    return base::New("pending interaction capabilities do not match questions");
  }
  if (Plan && !(decl.Produces.PlanQuestions && Questions->size() == 1 &&
                detail::validPlanDecisions(optionLabels(*Questions->front().Options)) && !Plan->Validate())) {
    return base::New("invalid pending interaction plan");
  }
  return {};
}

base::Error PendingInteractionItem::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }

base::Error PendingInteractionItem::Validate() const {
  if (!detail::validPendingOpaque(InteractionID, kMaxPendingReferenceBytes) ||
      !detail::validPendingOpaque(RuntimeID, kMaxPendingReferenceBytes) ||
      !detail::validPendingOpaque(NativeCallID, kMaxPendingNativeIdBytes) || !detail::validProvider(Provider) ||
      !detail::oneOf(Kind, {kPendingKindQuestion, kPendingKindPermission, kPendingKindElicitation}) ||
      Status != kPendingStatusPending || !detail::validPendingOpaque(SourceRevision, kMaxPendingReferenceBytes) ||
      !questionCountOK(Questions)) {
    return base::New("invalid pending interaction item");
  }
  if (Plan) {
    providerapi::InteractionDeclaration decl;
    detail::interactionDeclaration(Provider, &decl);
    const PendingInteractionQuestion& first = Questions->front();
    if (Kind != kPendingKindPermission || !decl.Produces.PlanApprovals || Questions->size() != 1 ||
        Plan->Validate() || !first.Options || !detail::validPlanDecisions(optionLabels(*first.Options))) {
      return base::New("invalid pending plan approval item");
    }
  }
  for (const PendingInteractionQuestion& q : *Questions) {
    if (!q.Options) continue;  // refused by the question rules below
    if (base::Error e = validOptionDecisions(Kind, *q.Options)) return e;
  }
  // The question rules hold for items of every kind.
  PendingInteraction as_question{InteractionID, NativeCallID,  Provider, std::string(kPendingKindQuestion),
                                 Status,        SourceRevision, Questions, Capabilities, std::nullopt};
  return as_question.Validate();
}

base::Error PendingInteractionCollection::UnmarshalJSON(std::string_view data) {
  return detail::decodeWithin(data, kMaxPendingInteractionCollectionJsonBytes,
                              "pending interaction collection exceeds limit", *this);
}

base::Result<std::string> PendingInteractionCollection::MarshalJSON() const { return detail::Marshal(*this); }

base::Error PendingInteractionCollection::Validate() const {
  if (SchemaVersion != kPendingInteractionCollectionSchema || ChangeToken == 0 || !Interactions ||
      Interactions->size() > static_cast<size_t>(kMaxPendingInteractions)) {
    return base::New("invalid pending interaction collection");
  }
  if (!validSessionRef(SessionRef)) return base::New("invalid pending interaction session reference");
  if (base::Error e = Coverage.Validate()) return e;
  if (Coverage.Status == kCoverageUnavailable && !Interactions->empty()) {
    return base::New("unavailable interaction source cannot return interactions");
  }
  if (Truncated && Coverage.Status != kCoveragePartial) {
    return base::New("truncated interaction collection must be partial");
  }
  if (base::Error e = detail::checkItems(*Interactions, "pending interactions are not canonical",
                                        "duplicate pending interaction",
                                        [](const PendingInteractionItem& item) { return item.Validate(); })) {
    return e;
  }
  if (!detail::encodesWithin(*this, kMaxPendingInteractionCollectionJsonBytes)) {
    return base::New("pending interaction collection exceeds limit");
  }
  return {};
}

base::Error PendingInteractionResponse::UnmarshalJSON(std::string_view data) {
  return detail::decodeWithin(data, kMaxPendingInteractionJsonBytes, "pending interaction response exceeds limit",
                              *this);
}

base::Result<std::string> PendingInteractionResponse::MarshalJSON() const { return detail::Marshal(*this); }

base::Error PendingInteractionResponse::Validate() const {
  if (SchemaVersion != kPendingInteractionResponseSchema ||
      !detail::oneOf(Status, {kPendingResponseNone, kPendingResponsePending, kPendingResponseUnavailable,
                              kPendingResponseStructurePending}) ||
      !detail::validPendingOpaque(SessionRef, kMaxPendingSessionRefBytes)) {
    return base::New("invalid pending interaction response");
  }
  if (!validSessionRef(SessionRef)) return base::New("invalid pending interaction session reference");
  if ((Status == kPendingResponsePending) != Interaction.has_value()) {
    return base::New("pending interaction status/payload mismatch");
  }
  if (Interaction) {
    if (base::Error e = Interaction->Validate()) return e;
  }
  if (!detail::encodesWithin(*this, kMaxPendingInteractionJsonBytes)) {
    return base::New("pending interaction response exceeds limit");
  }
  return {};
}

void DeclarePendingInteractionItem(PendingInteractionItem& item) { declare(item); }
void DeclarePendingInteraction(PendingInteraction& interaction) { declare(interaction); }

std::optional<std::vector<PendingInteractionItem>> DeclarePendingInteractionItems(
    const std::optional<std::vector<PendingInteractionItem>>& items) {
  if (!items) return std::nullopt;
  std::vector<PendingInteractionItem> out = *items;
  for (PendingInteractionItem& item : out) declare(item);
  return out;
}

}  // namespace dravik2::api::v1
