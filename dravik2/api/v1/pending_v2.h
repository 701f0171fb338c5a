// The second version of the pending interaction collection: each interaction
// carries exactly one payload shaped for its kind (questions, one permission
// request with its decisions, or an elicitation form) and the collection's
// change token and state version. Made only by converting a valid first
// version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "dravik2/api/v1/codec.h"
#include "dravik2/api/v1/pending.h"
#include "dravik2/api/v1/provider_status.h"
#include "dravik2/api/v1/transcript.h"

namespace dravik2::api::v1 {

struct PendingQuestionPayloadV2 {
  std::optional<std::vector<PendingInteractionQuestion>> Questions;
  PendingInteractionCapabilities Capabilities;

  static constexpr detail::DecodeSpec kDecode{"decode pending question payload v2", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Records("questions", r.Questions, kRequired);
    v.Record("capabilities", r.Capabilities, kRequired);
  }
  base::Error UnmarshalJSON(std::string_view data);
};

struct PendingPermissionDecisionV2 {
  std::string DecisionRef;
  int Ordinal = 0;
  std::string Label;
  std::string Description;
  PendingDecisionKind DecisionKind;
  std::string ScopeText;

  static constexpr detail::DecodeSpec kDecode{"decode pending permission decision v2", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("decision_ref", r.DecisionRef, kRequired);
    v.Int("ordinal", r.Ordinal, kRequired);
    v.Text("label", r.Label, kRequired);
    v.Text("description", r.Description, kRequired);
    v.Text("decision_kind", r.DecisionKind, kRequired);
    v.Text("scope_text", r.ScopeText, kRequired);
  }
  base::Error UnmarshalJSON(std::string_view data);
};

struct PendingPermissionPayloadV2 {
  std::string RequestRef;
  std::string Prompt;
  std::string Header;
  std::optional<std::vector<PendingPermissionDecisionV2>> Decisions;  // present, at most 64
  bool CustomReply = false;
  std::optional<PendingPlanApproval> Plan;
  std::optional<bool> AnswerableWithoutPayload;
  std::optional<ToolPresentation> Presentation;

  static constexpr detail::DecodeSpec kDecode{"decode pending permission payload v2", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    using detail::kRequired;
    v.Text("request_ref", r.RequestRef, kRequired);
    v.Text("prompt", r.Prompt, kRequired);
    v.Text("header", r.Header, kRequired);
    v.Records("decisions", r.Decisions, kRequired);
    v.Bool("custom_reply", r.CustomReply, kRequired);
    v.Record("plan", r.Plan, kOmitEmpty);
    v.Bool("answerable_without_payload", r.AnswerableWithoutPayload, kOmitEmpty);
    v.Record("presentation", r.Presentation, kOmitEmpty);
  }
  base::Error UnmarshalJSON(std::string_view data);
  base::Error Validate() const;
};

struct PendingElicitationChoiceV2 {
  std::string ChoiceRef;
  int Ordinal = 0;
  std::string Label;
  std::string Description;

  static constexpr detail::DecodeSpec kDecode{"decode pending elicitation choice v2", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("choice_ref", r.ChoiceRef, kRequired);
    v.Int("ordinal", r.Ordinal, kRequired);
    v.Text("label", r.Label, kRequired);
    v.Text("description", r.Description, kRequired);
  }
  base::Error UnmarshalJSON(std::string_view data);
};

struct PendingElicitationFieldV2 {
  std::string FieldRef;
  std::string ProviderFieldID;
  int Ordinal = 0;
  std::string Prompt;
  std::string Label;
  std::string InputMode;
  std::optional<std::vector<PendingElicitationChoiceV2>> Choices;  // present, at most 64

  static constexpr detail::DecodeSpec kDecode{"decode pending elicitation field v2", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("field_ref", r.FieldRef, kRequired);
    v.Text("provider_field_id", r.ProviderFieldID, kRequired);
    v.Int("ordinal", r.Ordinal, kRequired);
    v.Text("prompt", r.Prompt, kRequired);
    v.Text("label", r.Label, kRequired);
    v.Text("input_mode", r.InputMode, kRequired);
    v.Records("choices", r.Choices, kRequired);
  }
  base::Error UnmarshalJSON(std::string_view data);
};

struct PendingElicitationPayloadV2 {
  // The form's fields, 1 to 16 ("fields"; the name Fields is the codec's).
  std::optional<std::vector<PendingElicitationFieldV2>> FieldList;
  bool MultiField = false;
  bool MultiSelect = false;
  bool CustomValues = false;

  static constexpr detail::DecodeSpec kDecode{"decode pending elicitation payload v2", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Records("fields", r.FieldList, kRequired);
    v.Bool("multi_field", r.MultiField, kRequired);
    v.Bool("multi_select", r.MultiSelect, kRequired);
    v.Bool("custom_values", r.CustomValues, kRequired);
  }
  base::Error UnmarshalJSON(std::string_view data);
  base::Error Validate() const;
};

struct PendingInteractionItemV2 {
  std::string InteractionID;
  std::string RuntimeID;
  std::string NativeCallID;
  std::string Provider;
  PendingInteractionKind Kind;
  std::string Status;
  std::string SourceRevision;
  uint64_t InteractionRevision = 0;  // the collection's change token
  uint64_t StateVersion = 0;         // the collection's state version
  std::optional<PendingQuestionPayloadV2> Question;
  std::optional<PendingPermissionPayloadV2> Permission;
  std::optional<PendingElicitationPayloadV2> Elicitation;

  static constexpr detail::DecodeSpec kDecode{"decode pending interaction item v2", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("interaction_id", r.InteractionID, kRequired);
    v.Text("runtime_id", r.RuntimeID, kRequired);
    v.Text("native_call_id", r.NativeCallID, kRequired);
    v.Text("provider", r.Provider, kRequired);
    v.Text("kind", r.Kind, kRequired);
    v.Text("status", r.Status, kRequired);
    v.Text("source_revision", r.SourceRevision, kRequired);
    v.Uint64("interaction_revision", r.InteractionRevision, kRequired);
    v.Uint64("state_version", r.StateVersion, kRequired);
    v.Record("question", r.Question, kRequired);
    v.Record("permission", r.Permission, kRequired);
    v.Record("elicitation", r.Elicitation, kRequired);
  }
  // Decodes strictly, then validates.
  base::Error UnmarshalJSON(std::string_view data);
  base::Error Validate() const;
};

struct PendingInteractionCollectionV2 {
  std::string SchemaVersion;
  std::string SessionRef;
  uint64_t ChangeToken = 0;
  uint64_t StateVersion = 0;
  SourceCoverage Coverage;
  std::optional<std::vector<PendingInteractionItemV2>> Interactions;
  bool Truncated = false;

  static constexpr detail::DecodeSpec kDecode{"decode pending interaction collection v2", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Text("session_ref", r.SessionRef, kRequired);
    v.Uint64("change_token", r.ChangeToken, kRequired);
    v.Uint64("state_version", r.StateVersion, kRequired);
    v.Record("coverage", r.Coverage, kRequired);
    v.Records("interactions", r.Interactions, kRequired);
    v.Bool("truncated", r.Truncated, kRequired);
  }
  // At most 524,288 bytes; decodes strictly, then validates.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

// The second version of a valid first-version collection; on error the
// collection is empty.
std::pair<PendingInteractionCollectionV2, base::Error> NewPendingInteractionCollectionV2(
    const PendingInteractionCollection& source, uint64_t state_version);

namespace detail {
std::pair<PendingInteractionItemV2, base::Error> newPendingInteractionItemV2(uint64_t change_token,
                                                                             uint64_t state_version,
                                                                             const PendingInteractionItem& item);
// The declaration's answerability function for the header; false without one.
bool pendingPermissionAnswerableWithoutPayload(std::string_view provider, std::string_view header);
}  // namespace detail

}  // namespace dravik2::api::v1
