#include "dravik2/api/v1/pending_v2.h"

#include <set>
#include <utility>

#include "dravik2/api/v1/limits.h"
#include "dravik2/api/v1/schema.h"

namespace dravik2::api::v1 {
namespace {

using detail::validPendingOpaque;
using detail::validPendingText;

template <class T>
bool countWithin(const std::optional<std::vector<T>>& list, int max) {
  return list && list->size() <= static_cast<size_t>(max);
}

PendingPermissionPayloadV2 permissionPayload(const PendingInteractionItem& item) {
  const PendingInteractionQuestion& q = item.Questions->front();
  PendingPermissionPayloadV2 p;
  p.RequestRef = q.QuestionRef;
  p.Prompt = q.Prompt;
  p.Header = q.Header;
  if (q.Options) {
    std::vector<PendingPermissionDecisionV2> decisions;
    decisions.reserve(q.Options->size());
    for (const PendingInteractionOption& o : *q.Options) {
      decisions.push_back({o.OptionRef, o.Ordinal, o.Label, o.Description, o.DecisionKind, o.ScopeText});
    }
    p.Decisions = std::move(decisions);
  }
  p.CustomReply = item.Capabilities.CustomAnswer;
  p.Plan = item.Plan;
  p.AnswerableWithoutPayload = detail::pendingPermissionAnswerableWithoutPayload(item.Provider, q.Header);
  return p;
}

PendingElicitationPayloadV2 elicitationPayload(const PendingInteractionItem& item) {
  std::vector<PendingElicitationFieldV2> fields;
  fields.reserve(item.Questions->size());
  for (const PendingInteractionQuestion& q : *item.Questions) {
    PendingElicitationFieldV2 f{q.QuestionRef, q.ProviderQuestionID, q.Ordinal, q.Prompt, q.Header, q.AnswerMode, {}};
    if (q.Options) {
      std::vector<PendingElicitationChoiceV2> choices;
      choices.reserve(q.Options->size());
      for (const PendingInteractionOption& o : *q.Options) {
        choices.push_back({o.OptionRef, o.Ordinal, o.Label, o.Description});
      }
      f.Choices = std::move(choices);
    }
    fields.push_back(std::move(f));
  }
  PendingElicitationPayloadV2 p;
  p.FieldList = std::move(fields);
  p.MultiField = item.Capabilities.MultiQuestion;
  p.MultiSelect = item.Capabilities.MultiSelect;
  p.CustomValues = item.Capabilities.CustomAnswer;
  return p;
}

bool validRef(std::string_view ref) { return validPendingOpaque(ref, kMaxPendingReferenceBytes); }

}  // namespace

namespace detail {

bool pendingPermissionAnswerableWithoutPayload(std::string_view provider, std::string_view header) {
  providerapi::InteractionDeclaration decl;
  interactionDeclaration(provider, &decl);
  return decl.AnswerableWithoutPayload && decl.AnswerableWithoutPayload(header);
}

std::pair<PendingInteractionItemV2, base::Error> newPendingInteractionItemV2(uint64_t change_token,
                                                                             uint64_t state_version,
                                                                             const PendingInteractionItem& source) {
  PendingInteractionItem item = source;
  DeclarePendingInteractionItem(item);
  PendingInteractionItemV2 out;
  out.InteractionID = item.InteractionID;
  out.RuntimeID = item.RuntimeID;
  out.NativeCallID = item.NativeCallID;
  out.Provider = item.Provider;
  out.Kind = item.Kind;
  out.Status = item.Status;
  out.SourceRevision = item.SourceRevision;
  out.InteractionRevision = change_token;
  out.StateVersion = state_version;
  if (item.Kind == kPendingKindQuestion) {
    out.Question = PendingQuestionPayloadV2{item.Questions, item.Capabilities};
  } else if (item.Kind == kPendingKindPermission) {
    if (!item.Questions || item.Questions->size() != 1) {
      return {PendingInteractionItemV2{}, base::New("permission interaction requires one request")};
    }
    out.Permission = permissionPayload(item);
  } else if (item.Kind == kPendingKindElicitation && item.Questions) {
    out.Elicitation = elicitationPayload(item);
  }
  base::Error err = out.Validate();
  return {std::move(out), std::move(err)};
}

}  // namespace detail

base::Error PendingQuestionPayloadV2::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }
base::Error PendingPermissionDecisionV2::UnmarshalJSON(std::string_view data) {
  return detail::DecodeRecord(data, *this);
}
base::Error PendingPermissionPayloadV2::UnmarshalJSON(std::string_view data) {
  return detail::DecodeRecord(data, *this);
}
base::Error PendingElicitationChoiceV2::UnmarshalJSON(std::string_view data) {
  return detail::DecodeRecord(data, *this);
}
base::Error PendingElicitationFieldV2::UnmarshalJSON(std::string_view data) {
  return detail::DecodeRecord(data, *this);
}
base::Error PendingElicitationPayloadV2::UnmarshalJSON(std::string_view data) {
  return detail::DecodeRecord(data, *this);
}

base::Error PendingPermissionPayloadV2::Validate() const {
  if (!validRef(RequestRef) || !validPendingText(Prompt, true) || !validPendingText(Header, false) ||
      !countWithin(Decisions, kMaxPendingOptionsPerQuestion)) {
    return base::New("invalid pending permission payload v2");
  }
  std::set<std::string> refs;
  std::vector<std::string> kinds, scopes, labels;
  for (size_t i = 0; i < Decisions->size(); ++i) {
    const PendingPermissionDecisionV2& d = (*Decisions)[i];
    if (d.Ordinal != static_cast<int>(i) || !validRef(d.DecisionRef) || !validPendingText(d.Label, true) ||
        !validPendingText(d.Description, false)) {
      return base::New("invalid pending permission decision v2");
    }
    if (!refs.insert(d.DecisionRef).second) return base::New("duplicate pending permission decision v2");
    kinds.push_back(d.DecisionKind);
    scopes.push_back(d.ScopeText);
    labels.push_back(d.Label);
  }
  if (base::Error e = detail::validPermissionDecisions(kinds, scopes)) return e;
  if (Plan && (Plan->Validate() || !detail::validPlanDecisions(labels))) {
    return base::New("invalid pending plan approval v2");
  }
  if (Presentation) return Presentation->Validate();
  return {};
}

base::Error PendingElicitationPayloadV2::Validate() const {
  if (!FieldList || FieldList->empty() || FieldList->size() > static_cast<size_t>(kMaxPendingQuestions) ||
      MultiField != (FieldList->size() > 1)) {
    return base::New("invalid pending elicitation payload v2");
  }
  std::set<std::string> field_refs;
  bool multiple = false;
  for (size_t i = 0; i < FieldList->size(); ++i) {
    const PendingElicitationFieldV2& f = (*FieldList)[i];
    if (f.Ordinal != static_cast<int>(i) || !validRef(f.FieldRef) ||
        !(f.ProviderFieldID.empty() || validPendingOpaque(f.ProviderFieldID, kMaxPendingNativeIdBytes)) ||
        !validPendingText(f.Prompt, true) || !validPendingText(f.Label, false) ||
        !detail::oneOf(f.InputMode, {kAnswerModeSingle, kAnswerModeMultiple, kAnswerModeUnknown}) ||
        !countWithin(f.Choices, kMaxPendingOptionsPerQuestion)) {
      return base::New("invalid pending elicitation field v2");
    }
    if (!field_refs.insert(f.FieldRef).second) return base::New("duplicate pending elicitation field v2");
    std::set<std::string> choice_refs;
    for (size_t j = 0; j < f.Choices->size(); ++j) {
      const PendingElicitationChoiceV2& c = (*f.Choices)[j];
      if (c.Ordinal != static_cast<int>(j) || !validRef(c.ChoiceRef) || !validPendingText(c.Label, true) ||
          !validPendingText(c.Description, false)) {
        return base::New("invalid pending elicitation choice v2");
      }
      if (!choice_refs.insert(c.ChoiceRef).second) return base::New("duplicate pending elicitation choice v2");
    }
    multiple = multiple || f.InputMode == kAnswerModeMultiple;
  }
  if (MultiSelect != multiple) return base::New("pending elicitation capabilities mismatch");
  return {};
}

base::Error PendingInteractionItemV2::UnmarshalJSON(std::string_view data) {
  if (base::Error e = detail::DecodeRecord(data, *this)) return e;
  return Validate();
}

base::Error PendingInteractionItemV2::Validate() const {
  if (!validRef(InteractionID) || !validRef(RuntimeID) || !validPendingOpaque(NativeCallID, kMaxPendingNativeIdBytes) ||
      !detail::validProvider(Provider) || Status != kPendingStatusPending || !validRef(SourceRevision) ||
      InteractionRevision == 0 || StateVersion == 0) {
    return base::New("invalid pending interaction item v2");
  }
  const int present = int(Question.has_value()) + int(Permission.has_value()) + int(Elicitation.has_value());
  const bool belongs = (Question && Kind == kPendingKindQuestion) || (Permission && Kind == kPendingKindPermission) ||
                       (Elicitation && Kind == kPendingKindElicitation);
  if (present != 1 || !belongs) return base::New("pending interaction v2 discriminator mismatch");
  if (Question) {
    PendingInteraction as_question{InteractionID,  NativeCallID,       Provider,
                                   std::string(kPendingKindQuestion), Status,
                                   SourceRevision, Question->Questions, Question->Capabilities,
                                   std::nullopt};
    return as_question.Validate();
  }
  if (Permission) return Permission->Validate();
  return Elicitation->Validate();
}

base::Error PendingInteractionCollectionV2::UnmarshalJSON(std::string_view data) {
  return detail::decodeWithin(data, kMaxPendingInteractionCollectionJsonBytes,
                              "pending interaction collection v2 exceeds limit", *this);
}

base::Result<std::string> PendingInteractionCollectionV2::MarshalJSON() const { return detail::Marshal(*this); }

base::Error PendingInteractionCollectionV2::Validate() const {
  if (SchemaVersion != kPendingInteractionCollectionV2Schema || StateVersion == 0 || !Interactions ||
      Interactions->size() > static_cast<size_t>(kMaxPendingInteractions)) {
    return base::New("invalid pending interaction collection v2");
  }
  // The first version's collection rules, without its items.
  PendingInteractionCollection v1{std::string(kPendingInteractionCollectionSchema),
                                  SessionRef,
                                  ChangeToken,
                                  Coverage,
                                  std::vector<PendingInteractionItem>{},
                                  Truncated};
  if (v1.Validate()) return base::New("invalid pending interaction collection v2");
  if (Coverage.Status == kCoverageUnavailable && !Interactions->empty()) {
    return base::New("unavailable interaction source cannot return interactions");
  }
  auto check = [this](const PendingInteractionItemV2& item) {
    if (item.InteractionRevision != ChangeToken || item.StateVersion != StateVersion || item.Validate()) {
      return base::New("invalid pending interaction v2 item");
    }
    return base::Error();
  };
  if (base::Error e = detail::checkItems(*Interactions, "pending interaction v2 items are not canonical",
                                        "duplicate pending interaction v2", check)) {
    return e;
  }
  if (!detail::encodesWithin(*this, kMaxPendingInteractionCollectionJsonBytes)) {
    return base::New("pending interaction collection v2 exceeds limit");
  }
  return {};
}

std::pair<PendingInteractionCollectionV2, base::Error> NewPendingInteractionCollectionV2(
    const PendingInteractionCollection& source, uint64_t state_version) {
  if (source.Validate() || state_version == 0) {
    return {PendingInteractionCollectionV2{}, base::New("invalid pending interaction v2 source")};
  }
  PendingInteractionCollectionV2 out;
  out.SchemaVersion = std::string(kPendingInteractionCollectionV2Schema);
  out.SessionRef = source.SessionRef;
  out.ChangeToken = source.ChangeToken;
  out.StateVersion = state_version;
  out.Coverage = source.Coverage;
  out.Truncated = source.Truncated;
  std::vector<PendingInteractionItemV2> items;
  items.reserve(source.Interactions->size());
  for (const PendingInteractionItem& item : *source.Interactions) {
    auto [converted, err] = detail::newPendingInteractionItemV2(source.ChangeToken, state_version, item);
    if (err) return {PendingInteractionCollectionV2{}, err};
    items.push_back(std::move(converted));
  }
  out.Interactions = std::move(items);
  if (base::Error err = out.Validate()) return {PendingInteractionCollectionV2{}, err};
  return {std::move(out), base::Error()};
}

}  // namespace dravik2::api::v1
