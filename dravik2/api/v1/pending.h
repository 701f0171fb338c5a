// Pending interactions: an agent waiting for its user with a question, a
// permission request (options that are decisions) or an elicitation. The
// records of one interaction (a response) and of a session's list (a
// collection), their strict decoders and checks, the plan record of a plan
// approval, the display text of a grant's scope, and the declaration step
// that stamps per-agent facts onto records before they are served.
//
// The per-agent facts come from each provider's interaction declaration,
// reached through a lookup that the bridge's start-up (and tests) install
// once: the provider registry lists the registrations, which build these
// records, so this package cannot depend on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "dravik2/api/v1/codec.h"
#include "dravik2/api/v1/provider_status.h"
#include "dravik2/providerapi/providerapi.h"

namespace dravik2::api::v1 {

using PendingInteractionKind = std::string;
inline constexpr std::string_view kPendingKindQuestion = "question";
inline constexpr std::string_view kPendingKindPermission = "permission";
inline constexpr std::string_view kPendingKindElicitation = "elicitation";
inline constexpr std::string_view kPendingStatusPending = "pending";

inline constexpr std::string_view kAnswerModeSingle = "single";
inline constexpr std::string_view kAnswerModeMultiple = "multiple";
inline constexpr std::string_view kAnswerModeUnknown = "unknown";

using PendingDecisionKind = std::string;
inline constexpr std::string_view kDecisionAllowOnce = "allow_once";
inline constexpr std::string_view kDecisionCancel = "cancel";
inline constexpr std::string_view kDecisionReject = "reject";
inline constexpr std::string_view kDecisionAllowSession = "allow_session";
inline constexpr std::string_view kDecisionAllowPersistent = "allow_persistent";

inline constexpr std::string_view kPendingResponseNone = "none";
inline constexpr std::string_view kPendingResponsePending = "pending";
inline constexpr std::string_view kPendingResponseUnavailable = "unavailable";
inline constexpr std::string_view kPendingResponseStructurePending = "structure_pending";

inline constexpr std::string_view kPlanApproveLabel = "Approve plan";
inline constexpr std::string_view kPlanRejectLabel = "Reject and keep planning";

bool ValidPendingDecisionKind(std::string_view kind);
// "allow_session" and "allow_persistent".
bool GrantsBeyondOnce(std::string_view kind);

// The provider's interaction declaration; false when the provider is not
// registered. A registered provider without a declaration has the zero one.
using InteractionDeclarationLookup =
    std::function<bool(std::string_view provider, providerapi::InteractionDeclaration* out)>;
// Installs the lookup (once at start-up; tests install their own). Without
// one no provider is registered.
void SetInteractionDeclarationLookup(InteractionDeclarationLookup lookup);

struct PendingInteractionOption {
  std::string OptionRef;  // "q:<i>:o:<j>"
  int Ordinal = 0;
  std::string Label;
  std::string Description;
  std::string ProviderValue;  // equal to the label
  PendingDecisionKind DecisionKind;  // permission options only
  std::string ScopeText;             // what a grant beyond once covers

  static constexpr detail::DecodeSpec kDecode{"decode pending interaction option", detail::Form::kPending};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    using detail::kRequired;
    v.Text("option_ref", r.OptionRef, kRequired);
    v.Int("ordinal", r.Ordinal, kRequired);
    v.Text("label", r.Label, kRequired);
    v.Text("description", r.Description, kRequired);
    v.Text("provider_value", r.ProviderValue, kRequired);
    v.Text("decision_kind", r.DecisionKind, kOmitEmpty);
    v.Text("scope_text", r.ScopeText, kOmitEmpty);
  }
  base::Error UnmarshalJSON(std::string_view data);
};

struct PendingInteractionQuestion {
  std::string QuestionRef;  // "q:<i>"
  std::string ProviderQuestionID;
  int Ordinal = 0;
  std::string Prompt;
  std::string Header;
  std::string AnswerMode;
  std::optional<std::vector<PendingInteractionOption>> Options;  // present, at most 64
  bool CustomAnswer = false;
  bool Secret = false;
  std::optional<bool> CustomAnswerWithOptions;  // set by the declaration step

  static constexpr detail::DecodeSpec kDecode{"decode pending interaction question", detail::Form::kPending};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    using detail::kRequired;
    v.Text("question_ref", r.QuestionRef, kRequired);
    v.Text("provider_question_id", r.ProviderQuestionID, kRequired);
    v.Int("ordinal", r.Ordinal, kRequired);
    v.Text("prompt", r.Prompt, kRequired);
    v.Text("header", r.Header, kRequired);
    v.Text("answer_mode", r.AnswerMode, kRequired);
    v.Records("options", r.Options, kRequired);
    v.Bool("custom_answer", r.CustomAnswer, kOmitEmpty);
    v.Bool("secret", r.Secret, kOmitEmpty);
    v.Bool("custom_answer_with_options", r.CustomAnswerWithOptions, kOmitEmpty);
  }
  base::Error UnmarshalJSON(std::string_view data);
};

struct PendingInteractionCapabilities {
  bool CustomAnswer = false;
  bool MultiQuestion = false;
  bool MultiSelect = false;

  static constexpr detail::DecodeSpec kDecode{"decode pending interaction capabilities", detail::Form::kPending};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Bool("custom_answer", r.CustomAnswer, kRequired);
    v.Bool("multi_question", r.MultiQuestion, kRequired);
    v.Bool("multi_select", r.MultiSelect, kRequired);
  }
  base::Error UnmarshalJSON(std::string_view data);
};

// The plan of a plan approval; decoded inside the record that holds it.
struct PendingPlanApproval {
  std::string Markdown;  // 1 to 65,536 bytes
  bool Truncated = false;
  std::string PlanDigest;  // SHA-256 of the whole plan, lower-case hex
  int64_t OriginalBytes = 0;
  bool FeedbackRequired = false;
  std::optional<bool> TerminalPromptStaysOpen;  // set by the declaration step
  bool FeedbackUnsupported = false;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    v.Text("markdown", r.Markdown);
    v.Bool("truncated", r.Truncated);
    v.Text("plan_digest", r.PlanDigest);
    v.Int64("original_bytes", r.OriginalBytes);
    v.Bool("feedback_required", r.FeedbackRequired);
    v.Bool("terminal_prompt_stays_open", r.TerminalPromptStaysOpen, kOmitEmpty);
    v.Bool("feedback_unsupported", r.FeedbackUnsupported);
  }
  base::Error Validate() const;
};

// The single interaction of a response (always a question interaction).
struct PendingInteraction {
  std::string InteractionID;
  std::string NativeCallID;
  std::string Provider;
  std::string Kind;
  std::string Status;
  std::string SourceRevision;
  std::optional<std::vector<PendingInteractionQuestion>> Questions;  // 1 to 16
  PendingInteractionCapabilities Capabilities;
  std::optional<PendingPlanApproval> Plan;

  static constexpr detail::DecodeSpec kDecode{"decode pending interaction", detail::Form::kPending};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    using detail::kRequired;
    v.Text("interaction_id", r.InteractionID, kRequired);
    v.Text("native_call_id", r.NativeCallID, kRequired);
    v.Text("provider", r.Provider, kRequired);
    v.Text("kind", r.Kind, kRequired);
    v.Text("status", r.Status, kRequired);
    v.Text("source_revision", r.SourceRevision, kRequired);
    v.Records("questions", r.Questions, kRequired);
    v.Record("capabilities", r.Capabilities, kRequired);
    v.Record("plan", r.Plan, kOmitEmpty);
  }
  // Decodes strictly, then validates.
  base::Error UnmarshalJSON(std::string_view data);
  base::Error Validate() const;
};

// One entry of a collection.
struct PendingInteractionItem {
  std::string InteractionID;
  std::string RuntimeID;
  std::string NativeCallID;
  std::string Provider;
  PendingInteractionKind Kind;
  std::string Status;
  std::string SourceRevision;
  std::optional<std::vector<PendingInteractionQuestion>> Questions;  // 1 to 16
  PendingInteractionCapabilities Capabilities;
  std::optional<PendingPlanApproval> Plan;  // plan approvals only

  static constexpr detail::DecodeSpec kDecode{"decode pending interaction item", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    using detail::kRequired;
    v.Text("interaction_id", r.InteractionID, kRequired);
    v.Text("runtime_id", r.RuntimeID, kRequired);
    v.Text("native_call_id", r.NativeCallID, kRequired);
    v.Text("provider", r.Provider, kRequired);
    v.Text("kind", r.Kind, kRequired);
    v.Text("status", r.Status, kRequired);
    v.Text("source_revision", r.SourceRevision, kRequired);
    v.Records("questions", r.Questions, kRequired);
    v.Record("capabilities", r.Capabilities, kRequired);
    v.Record("plan", r.Plan, kOmitEmpty);
  }
  base::Error UnmarshalJSON(std::string_view data);
  base::Error Validate() const;
};

struct PendingInteractionCollection {
  std::string SchemaVersion;
  std::string SessionRef;
  uint64_t ChangeToken = 0;
  SourceCoverage Coverage;
  std::optional<std::vector<PendingInteractionItem>> Interactions;  // sorted by (runtime_id, interaction_id)
  bool Truncated = false;

  static constexpr detail::DecodeSpec kDecode{"decode pending interaction collection", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Text("session_ref", r.SessionRef, kRequired);
    v.Uint64("change_token", r.ChangeToken, kRequired);
    v.Record("coverage", r.Coverage, kRequired);
    v.Records("interactions", r.Interactions, kRequired);
    v.Bool("truncated", r.Truncated, kRequired);
  }
  // At most 524,288 bytes; decodes strictly, then validates.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

struct PendingInteractionResponse {
  std::string SchemaVersion;
  std::string Status;
  std::string SessionRef;
  std::optional<PendingInteraction> Interaction;  // exactly with status "pending"

  static constexpr detail::DecodeSpec kDecode{"decode pending interaction response", detail::Form::kPending};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Text("status", r.Status, kRequired);
    v.Text("session_ref", r.SessionRef, kRequired);
    v.Record("interaction", r.Interaction, kRequired);
  }
  // At most 262,144 bytes; decodes strictly, then validates.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

// The plan record of a plan text: its digest and length, the text itself cut
// at a character boundary to at most 65,536 bytes.
PendingPlanApproval NewPendingPlanApproval(std::string_view plan);
// The display text of what a grant covers: invalid UTF-8 replaced, control
// characters escaped, at most 4,096 bytes.
std::string PendingScopeText(std::string_view text);

// Stamp custom_answer_with_options on every question and
// terminal_prompt_stays_open on the plan, from the provider's declaration.
// The record's questions and plan are replaced by declared copies.
void DeclarePendingInteractionItem(PendingInteractionItem& item);
void DeclarePendingInteraction(PendingInteraction& interaction);
std::optional<std::vector<PendingInteractionItem>> DeclarePendingInteractionItems(
    const std::optional<std::vector<PendingInteractionItem>>& items);

namespace detail {
// The provider's declaration (the zero one when none); false when the
// provider is not registered.
bool interactionDeclaration(std::string_view provider, providerapi::InteractionDeclaration* out);
// At most 4,096 bytes of valid UTF-8 without NUL; non-empty when required.
bool validPendingText(std::string_view text, bool required);
// 1 to `max` bytes of valid UTF-8 without NUL, CR or LF.
bool validPendingOpaque(std::string_view text, size_t max);
// One of the eight agent kinds.
bool validProvider(std::string_view provider);
bool validPlanDigest(std::string_view digest);
// Exactly "Approve plan", then "Reject and keep planning".
bool validPlanDecisions(const std::vector<std::string>& labels);
// Refuses an input over `limit` bytes with `too_large` before decoding it
// strictly, then validates the record.
template <class R>
base::Error decodeWithin(std::string_view data, size_t limit, std::string_view too_large, R& r) {
  if (data.size() > limit) return base::New(std::string(too_large));
  if (base::Error e = DecodeRecord(data, r)) return e;
  return r.Validate();
}
// A collection's items in ascending (runtime_id, interaction_id) order, no
// pair twice, each passing `check`; the first failure.
template <class Item, class Check>
base::Error checkItems(const std::vector<Item>& items, std::string_view unordered, std::string_view duplicate,
                       Check check) {
  for (size_t i = 1; i < items.size(); ++i) {
    if (std::tie(items[i].RuntimeID, items[i].InteractionID) <
        std::tie(items[i - 1].RuntimeID, items[i - 1].InteractionID)) {
      return base::New(std::string(unordered));
    }
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const Item& item : items) {
    if (!seen.emplace(item.RuntimeID, item.InteractionID).second) return base::New(std::string(duplicate));
    if (base::Error e = check(item)) return e;
  }
  return {};
}
// The decision-list rules over parallel lists of kinds and scope texts.
base::Error validPermissionDecisions(const std::vector<std::string>& kinds, const std::vector<std::string>& scopes);
bool validScopeText(std::string_view kind, std::string_view scope);
}  // namespace detail

}  // namespace dravik2::api::v1
