#include "server/internal/wirepb/values.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "dravik2/api/v1/agentkinds.h"
#include "dravik2/api/v1/limits.h"
#include "server/internal/wirepb/agent_contract_values.pb.h"
#include "server/internal/wirepb/agent_provider_traits.pb.h"
#include "server/internal/wirepb/contract_options.pb.h"
#include "server/internal/wirepb/device_auth.pb.h"
#include "server/internal/wirepb/session.pb.h"
#include "server/internal/wirepb/terminal.pb.h"
#include "server/internal/wirepb/transport_contract_values.pb.h"

namespace corvanta::wirepb {
namespace {

namespace v1 = dravik2::api::v1;

using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;

const EnumDescriptor* Enum(const std::string& name) {
  return DescriptorPool::generated_pool()->FindEnumTypeByName("corvanta.wire." + name);
}

const EnumValueDescriptor* Value(const std::string& enum_name, const std::string& value_name) {
  const auto* e = Enum(enum_name);
  return e != nullptr ? e->FindValueByName(value_name) : nullptr;
}

// Every non-zero value of each enumeration in `whole` must be among `held`, so
// that a value cannot be added to the schema without a constant beside it.
template <class Entry>
void ExpectEveryValueHeld(const Entry* begin, const Entry* end, std::initializer_list<const char*> whole) {
  std::map<std::string, std::set<std::string>> held;
  for (const Entry* h = begin; h != end; ++h) held[h->enum_name].insert(h->value_name);
  for (const char* name : whole) {
    const EnumDescriptor* e = Enum(name);
    ASSERT_NE(e, nullptr) << name;
    for (int i = 0; i < e->value_count(); ++i) {
      if (e->value(i)->number() == 0) continue;
      EXPECT_TRUE(held[name].count(e->value(i)->name())) << e->value(i)->name() << " has no constant";
    }
  }
}

struct Held {
  std::string_view constant;
  const char* enum_name;
  const char* value_name;
};

// Every constant of values.h against the schema; enumerations listed in
// kWhole must have every non-zero value held here, so a new value cannot be
// added to the schema without a constant.
const Held kHeld[] = {
    {kTerminalWSProtocolV3, "TerminalWSProtocol", "TERMINAL_WS_PROTOCOL_V3"},
    {kAuthSchemeDevicePoPV1, "PairingAuthScheme", "PAIRING_AUTH_SCHEME_DEVICE_POP_V1"},
    {kPrincipalKindDevice, "PairingPrincipalKind", "PAIRING_PRINCIPAL_KIND_DEVICE"},
    {kPairingProtocolV1, "TransportIdentifier", "TRANSPORT_IDENTIFIER_PAIRING_PROTOCOL_V1"},
    {kHelloExtensionAuthCapabilityV1, "E2EHelloExtension", "E2E_HELLO_EXTENSION_AUTH_CAPABILITY_V1"},
    {kHelloExtensionTerminalWSCapabilityV1, "E2EHelloExtension", "E2E_HELLO_EXTENSION_TERMINAL_WS_CAPABILITY_V1"},
    {kAuthErrorAuthRequired, "PairingAuthErrorCode", "PAIRING_AUTH_ERROR_CODE_AUTH_REQUIRED"},
    {kAuthErrorAuthSchemeUnsupported, "PairingAuthErrorCode", "PAIRING_AUTH_ERROR_CODE_AUTH_SCHEME_UNSUPPORTED"},
    {kAuthErrorAuthAlreadyCompleted, "PairingAuthErrorCode", "PAIRING_AUTH_ERROR_CODE_AUTH_ALREADY_COMPLETED"},
    {kAuthErrorAuthStateViolation, "PairingAuthErrorCode", "PAIRING_AUTH_ERROR_CODE_AUTH_STATE_VIOLATION"},
    {kAuthErrorPairingCodeInvalid, "PairingAuthErrorCode", "PAIRING_AUTH_ERROR_CODE_PAIRING_CODE_INVALID"},
    {kAuthErrorPairingCodeExpired, "PairingAuthErrorCode", "PAIRING_AUTH_ERROR_CODE_PAIRING_CODE_EXPIRED"},
    {kAuthErrorPairingStoreUnavailable, "PairingAuthErrorCode", "PAIRING_AUTH_ERROR_CODE_PAIRING_STORE_UNAVAILABLE"},
    {kAuthErrorDeviceProofInvalid, "PairingAuthErrorCode", "PAIRING_AUTH_ERROR_CODE_DEVICE_PROOF_INVALID"},
    {kAuthErrorDeviceRevoked, "PairingAuthErrorCode", "PAIRING_AUTH_ERROR_CODE_DEVICE_REVOKED"},
    {kDeviceProofDomain, "DeviceCryptographicDomain", "DEVICE_CRYPTOGRAPHIC_DOMAIN_PROOF"},
    {kDeviceKeyIDDomain, "DeviceCryptographicDomain", "DEVICE_CRYPTOGRAPHIC_DOMAIN_KEY_ID"},
    {kBackendTmux, "KnownTerminalBackend", "KNOWN_TERMINAL_BACKEND_TMUX"},
    {kBackendHerdr, "KnownTerminalBackend", "KNOWN_TERMINAL_BACKEND_HERDR"},
    {kBackendLuvus, "KnownTerminalBackend", "KNOWN_TERMINAL_BACKEND_LUVUS"},
    {kBackendShell, "KnownTerminalBackend", "KNOWN_TERMINAL_BACKEND_SHELL"},
    {kBackendHC, "KnownTerminalBackend", "KNOWN_TERMINAL_BACKEND_HC"},
    {kTargetShapeSession, "TerminalTargetShape", "TERMINAL_TARGET_SHAPE_SESSION"},
    {kTargetShapeSessionWindowPane, "TerminalTargetShape", "TERMINAL_TARGET_SHAPE_SESSION_WINDOW_PANE"},
    {kTargetShapeSpaceTabPane, "TerminalTargetShape", "TERMINAL_TARGET_SHAPE_SPACE_TAB_PANE"},
    {kCapTargetSwitchV1, "TerminalCapability", "TERMINAL_CAPABILITY_TARGET_SWITCH_V1"},
    {kCapTargetCapabilitiesV1, "TerminalCapability", "TERMINAL_CAPABILITY_TARGET_CAPABILITIES_V1"},
    {kCapInputBytesV1, "TerminalCapability", "TERMINAL_CAPABILITY_INPUT_BYTES_V1"},
    {kCapResizeLockV1, "TerminalCapability", "TERMINAL_CAPABILITY_RESIZE_LOCK_V1"},
    {kCapBgSyncV1, "TerminalCapability", "TERMINAL_CAPABILITY_BG_SYNC_V1"},
    {kCapCopyModeV1, "TerminalCapability", "TERMINAL_CAPABILITY_COPY_MODE_V1"},
    {kCapContinuousSwitchV1, "TerminalCapability", "TERMINAL_CAPABILITY_CONTINUOUS_SWITCH_V1"},
    {kCapFocusFollowV1, "TerminalCapability", "TERMINAL_CAPABILITY_FOCUS_FOLLOW_V1"},
    {kCapStreamAttachV1, "TerminalCapability", "TERMINAL_CAPABILITY_STREAM_ATTACH_V1"},
    {kCapTextSubmissionV1, "TerminalCapability", "TERMINAL_CAPABILITY_TEXT_SUBMISSION_V1"},
    {kCapResizeAckV1, "TerminalCapability", "TERMINAL_CAPABILITY_RESIZE_ACK_V1"},
    {kCapTextSubmissionAckV1, "TerminalCapability", "TERMINAL_CAPABILITY_TEXT_SUBMISSION_ACK_V1"},
    {kCapHistorySnapshotV1, "TerminalCapability", "TERMINAL_CAPABILITY_HISTORY_SNAPSHOT_V1"},
    {kCapHostColorRepliesV1, "TerminalCapability", "TERMINAL_CAPABILITY_HOST_COLOR_REPLIES_V1"},
    {v1::kAgentKindClaude, "DravikAgentKind", "DRAVIK_AGENT_KIND_CLAUDE"},
    {v1::kAgentKindCodex, "DravikAgentKind", "DRAVIK_AGENT_KIND_CODEX"},
    {v1::kAgentKindOpenCode, "DravikAgentKind", "DRAVIK_AGENT_KIND_OPENCODE"},
    {v1::kAgentKindGrok, "DravikAgentKind", "DRAVIK_AGENT_KIND_GROK"},
    {v1::kAgentKindPi, "DravikAgentKind", "DRAVIK_AGENT_KIND_PI"},
    {v1::kAgentKindCursor, "DravikAgentKind", "DRAVIK_AGENT_KIND_CURSOR"},
    {v1::kAgentKindOmp, "DravikAgentKind", "DRAVIK_AGENT_KIND_OMP"},
    {v1::kAgentKindDsh, "DravikAgentKind", "DRAVIK_AGENT_KIND_DSH"},
    {v1::kEmptySessionPolicyNone, "DravikEmptySessionPolicy", "DRAVIK_EMPTY_SESSION_POLICY_NONE"},
    {v1::kEmptySessionPolicyContentGate, "DravikEmptySessionPolicy", "DRAVIK_EMPTY_SESSION_POLICY_CONTENT_GATE"},
    {v1::kEmptySessionPolicySourceFlag, "DravikEmptySessionPolicy", "DRAVIK_EMPTY_SESSION_POLICY_SOURCE_FLAG"},
    {v1::kEmptySessionPolicyRootClassification, "DravikEmptySessionPolicy",
     "DRAVIK_EMPTY_SESSION_POLICY_ROOT_CLASSIFICATION"},
    {v1::kTurnEndPolicyKeepState, "DravikTurnEndPolicy", "DRAVIK_TURN_END_POLICY_KEEP_STATE"},
    {v1::kTurnEndPolicyResetState, "DravikTurnEndPolicy", "DRAVIK_TURN_END_POLICY_RESET_STATE"},
    {v1::kSessionEndPolicyEndSession, "DravikSessionEndPolicy", "DRAVIK_SESSION_END_POLICY_END_SESSION"},
    {v1::kSessionEndPolicyBoundaryOnly, "DravikSessionEndPolicy", "DRAVIK_SESSION_END_POLICY_BOUNDARY_ONLY"},
};

TEST(WireValues, ConstantsEqualTheSchemaOptions) {
  for (const Held& h : kHeld) {
    SCOPED_TRACE(h.value_name);
    const EnumValueDescriptor* v = Value(h.enum_name, h.value_name);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->options().HasExtension(wire::wire_value));
    EXPECT_EQ(v->options().GetExtension(wire::wire_value), std::string(h.constant));
  }

  ExpectEveryValueHeld(
      std::begin(kHeld), std::end(kHeld),
      {"TerminalCapability", "KnownTerminalBackend", "TerminalTargetShape", "E2EHelloExtension",
       "DeviceCryptographicDomain", "PairingAuthScheme", "PairingPrincipalKind", "TransportIdentifier",
       "DravikAgentKind", "DravikEmptySessionPolicy", "DravikTurnEndPolicy", "DravikSessionEndPolicy"});
}

struct HeldLimit {
  int constant;
  const char* enum_name;
  const char* value_name;
};

const HeldLimit kLimits[] = {
    {v1::kObservationSourceVersionLimit, "DravikContractLimit", "DRAVIK_OBSERVATION_SOURCE_VERSION_LIMIT"},
    {v1::kObservationCwdSummaryLimit, "DravikContractLimit", "DRAVIK_OBSERVATION_CWD_SUMMARY_LIMIT"},
    {v1::kObservationTitleLimit, "DravikContractLimit", "DRAVIK_OBSERVATION_TITLE_LIMIT"},
    {v1::kObservationWaitReasonLimit, "DravikContractLimit", "DRAVIK_OBSERVATION_WAIT_REASON_LIMIT"},
    {v1::kObservationToolNameLimit, "DravikContractLimit", "DRAVIK_OBSERVATION_TOOL_NAME_LIMIT"},
    {v1::kObservationRuntimeIdLimit, "DravikContractLimit", "DRAVIK_OBSERVATION_RUNTIME_ID_LIMIT"},
    {v1::kMaxPendingInteractionJsonBytes, "DravikContractLimit", "DRAVIK_MAX_PENDING_INTERACTION_JSON_BYTES"},
    {v1::kMaxPendingQuestions, "DravikContractLimit", "DRAVIK_MAX_PENDING_QUESTIONS"},
    {v1::kMaxPendingOptionsPerQuestion, "DravikContractLimit", "DRAVIK_MAX_PENDING_OPTIONS_PER_QUESTION"},
    {v1::kMaxPendingTextBytes, "DravikContractLimit", "DRAVIK_MAX_PENDING_TEXT_BYTES"},
    {v1::kMaxPendingInteractions, "DravikContractLimit", "DRAVIK_MAX_PENDING_INTERACTIONS"},
    {v1::kMaxPendingInteractionCollectionJsonBytes, "DravikContractLimit",
     "DRAVIK_MAX_PENDING_INTERACTION_COLLECTION_JSON_BYTES"},
    {v1::kMaxPendingPlanBytes, "DravikContractLimit", "DRAVIK_MAX_PENDING_PLAN_BYTES"},
    {v1::kMaxReadStatusJsonBytes, "DravikContractLimit", "DRAVIK_MAX_READ_STATUS_JSON_BYTES"},
    {v1::kMaxSpaceNameBytes, "DravikContractLimit", "DRAVIK_MAX_SPACE_NAME_BYTES"},
    {v1::kMaxSessionChangeSnapshotJsonBytes, "DravikContractLimit", "DRAVIK_MAX_SESSION_CHANGE_SNAPSHOT_JSON_BYTES"},
    {v1::kMaxLastMessagePreviewBytes, "DravikContractLimit", "DRAVIK_MAX_LAST_MESSAGE_PREVIEW_BYTES"},
    {v1::kMaxWorkspaceNameBytes, "DravikContractLimit", "DRAVIK_MAX_WORKSPACE_NAME_BYTES"},
    {v1::kMaxRepoBranchBytes, "DravikContractLimit", "DRAVIK_MAX_REPO_BRANCH_BYTES"},
    {v1::kMaxWorktreeNameBytes, "DravikContractLimit", "DRAVIK_MAX_WORKTREE_NAME_BYTES"},
    {v1::kMaxTranscriptPageItems, "DravikContractLimit", "DRAVIK_MAX_TRANSCRIPT_PAGE_ITEMS"},
    {v1::kMaxTranscriptPageJsonBytes, "DravikContractLimit", "DRAVIK_MAX_TRANSCRIPT_PAGE_JSON_BYTES"},
    {v1::kMaxTranscriptResyncJsonBytes, "DravikContractLimit", "DRAVIK_MAX_TRANSCRIPT_RESYNC_JSON_BYTES"},
    {v1::kMaxOriginServerIdBytes, "DravikContractLimit", "DRAVIK_MAX_ORIGIN_SERVER_ID_BYTES"},
    {v1::kMaxAgentSessionIdBytes, "DravikContractLimit", "DRAVIK_MAX_AGENT_SESSION_ID_BYTES"},
    {v1::kMaxCollectionSources, "DravikContractLimit", "DRAVIK_MAX_COLLECTION_SOURCES"},
    {v1::kMaxSessionTitleBytes, "DravikContractLimit", "DRAVIK_MAX_SESSION_TITLE_BYTES"},
    {v1::kMaxResumeRequestIdBytes, "DravikContractLimit", "DRAVIK_MAX_RESUME_REQUEST_ID_BYTES"},
    {v1::kMaxSessionManagementBodyBytes, "DravikContractLimit", "DRAVIK_MAX_SESSION_MANAGEMENT_BODY_BYTES"},
    {v1::kDefaultSessionPageItems, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_DEFAULT_SESSION_PAGE_ITEMS"},
    {v1::kDefaultTranscriptPageItems, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_DEFAULT_TRANSCRIPT_PAGE_ITEMS"},
    {v1::kMaxCollectionSourceBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_COLLECTION_SOURCE_BYTES"},
    {v1::kMaxSessionPageItems, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_SESSION_PAGE_ITEMS"},
    {v1::kMaxCursorBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_CURSOR_BYTES"},
    {v1::kMaxSnapshotTokenBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_SNAPSHOT_TOKEN_BYTES"},
    {v1::kMaxReadOpaqueBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_READ_OPAQUE_BYTES"},
    {v1::kMaxReadDetailCodeBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_READ_DETAIL_CODE_BYTES"},
    {v1::kMaxProviderStatuses, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_PROVIDER_STATUSES"},
    {v1::kMaxSessionDetailEntries, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_SESSION_DETAIL_ENTRIES"},
    {v1::kMaxDetailOpaqueBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_DETAIL_OPAQUE_BYTES"},
    {v1::kMaxDetailMetadataBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_DETAIL_METADATA_BYTES"},
    {v1::kDetailDigestHexLength, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_DETAIL_DIGEST_HEX_LENGTH"},
    {v1::kMaxTranscriptItemIdBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_TRANSCRIPT_ITEM_ID_BYTES"},
    {v1::kMaxTranscriptContentBlocks, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_TRANSCRIPT_CONTENT_BLOCKS"},
    {v1::kMaxTranscriptSourceKindBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_TRANSCRIPT_SOURCE_KIND_BYTES"},
    {v1::kMaxTranscriptTextBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_TRANSCRIPT_TEXT_BYTES"},
    {v1::kMaxTranscriptToolNameBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_TRANSCRIPT_TOOL_NAME_BYTES"},
    {v1::kMaxTranscriptToolCallIdBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_TRANSCRIPT_TOOL_CALL_ID_BYTES"},
    {v1::kMaxTranscriptProvenanceBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_TRANSCRIPT_PROVENANCE_BYTES"},
    {v1::kMaxPendingReferenceBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_PENDING_REFERENCE_BYTES"},
    {v1::kMaxPendingNativeIdBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_PENDING_NATIVE_ID_BYTES"},
    {v1::kMaxPendingSessionRefBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_PENDING_SESSION_REF_BYTES"},
    {v1::kMaxToolPresentationJsonBytes, "DravikFieldLimit", "DRAVIK_FIELD_LIMIT_MAX_TOOL_PRESENTATION_JSON_BYTES"},
    {kAgentControlMaxPlanFeedbackBytes, "AgentControlContractLimit", "AGENT_CONTROL_MAX_PLAN_FEEDBACK_BYTES"},
    {kAgentControlMaxActionRequestBodyBytes, "AgentControlContractLimit",
     "AGENT_CONTROL_MAX_ACTION_REQUEST_BODY_BYTES"},
    {kAgentControlMaxPromptInputBytes, "AgentControlContractLimit", "AGENT_CONTROL_MAX_PROMPT_INPUT_BYTES"},
    {kAgentControlMaxActionTextBytes, "AgentControlContractLimit", "AGENT_CONTROL_MAX_ACTION_TEXT_BYTES"},
    {kAgentControlMaxQuestionAnswers, "AgentControlContractLimit", "AGENT_CONTROL_MAX_QUESTION_ANSWERS"},
    {kAgentControlMaxAnswerOptionRefs, "AgentControlContractLimit", "AGENT_CONTROL_MAX_ANSWER_OPTION_REFS"},
    {kAgentControlMaxSessionRefBytes, "AgentControlContractLimit", "AGENT_CONTROL_MAX_SESSION_REF_BYTES"},
    {kAgentControlMaxSourceVersionBytes, "AgentControlContractLimit", "AGENT_CONTROL_MAX_SOURCE_VERSION_BYTES"},
    {kAgentControlMaxAgentKindBytes, "AgentControlContractLimit", "AGENT_CONTROL_MAX_AGENT_KIND_BYTES"},
    {kAgentControlMaxActionIdBytes, "AgentControlContractLimit", "AGENT_CONTROL_MAX_ACTION_ID_BYTES"},
    {kAgentControlMaxIdempotencyKeyBytes, "AgentControlContractLimit", "AGENT_CONTROL_MAX_IDEMPOTENCY_KEY_BYTES"},
    {kAgentControlMaxActionReferenceBytes, "AgentControlFieldLimit",
     "AGENT_CONTROL_FIELD_LIMIT_MAX_ACTION_REFERENCE_BYTES"},
    {kAgentControlMaxSelectionValueBytes, "AgentControlFieldLimit",
     "AGENT_CONTROL_FIELD_LIMIT_MAX_SELECTION_VALUE_BYTES"},
    {kAgentControlMaxPlanDigestBytes, "AgentControlFieldLimit", "AGENT_CONTROL_FIELD_LIMIT_MAX_PLAN_DIGEST_BYTES"},
};

TEST(WireValues, LimitsEqualTheSchemaNumbers) {
  for (const HeldLimit& h : kLimits) {
    const EnumValueDescriptor* v = Value(h.enum_name, h.value_name);
    ASSERT_NE(v, nullptr) << h.value_name;
    EXPECT_EQ(v->number(), h.constant) << h.value_name;
  }
  ExpectEveryValueHeld(
      std::begin(kLimits), std::end(kLimits),
      {"DravikContractLimit", "DravikFieldLimit", "AgentControlContractLimit", "AgentControlFieldLimit"});
}

// The traits of each kind as the schema states them; a policy text that no
// policy value spells stays UNSPECIFIED and so shows up as a difference.
wire::DravikProviderTraits ToWire(const v1::Traits& t) {
  auto number_of = [](const EnumDescriptor* e, std::string_view text) {
    for (int i = 0; i < e->value_count(); ++i) {
      const auto& options = e->value(i)->options();
      if (options.HasExtension(wire::wire_value) && options.GetExtension(wire::wire_value) == text) {
        return e->value(i)->number();
      }
    }
    return 0;
  };
  wire::DravikProviderTraits w;
  auto* caps = w.mutable_capabilities();
  caps->set_catalog(t.Capabilities.Catalog);
  caps->set_state(t.Capabilities.State);
  caps->set_detail(t.Capabilities.Detail);
  caps->set_transcript(t.Capabilities.Transcript);
  caps->set_pending(t.Capabilities.Pending);
  caps->set_hook(t.Capabilities.Hook);
  caps->set_install(t.Capabilities.Install);
  caps->set_control(t.Capabilities.Control);
  auto* storage = w.mutable_storage();
  storage->set_main_projection(t.Storage.MainProjection);
  storage->set_live_collection(t.Storage.LiveCollection);
  storage->set_direct_query(t.Storage.DirectQuery);
  w.set_hierarchy_managed(t.HierarchyManaged);
  w.set_catalog_hides_children(t.CatalogHidesChildren);
  w.set_eviction_prefers_hidden_children(t.EvictionPrefersHiddenChildren);
  w.set_live_pending_projection(t.LivePendingProjection);
  w.set_empty_session_policy(static_cast<wire::DravikEmptySessionPolicy>(
      number_of(wire::DravikEmptySessionPolicy_descriptor(), t.EmptySessionPolicy)));
  w.set_turn_end_policy(
      static_cast<wire::DravikTurnEndPolicy>(number_of(wire::DravikTurnEndPolicy_descriptor(), t.TurnEndPolicy)));
  w.set_session_end_policy(static_cast<wire::DravikSessionEndPolicy>(
      number_of(wire::DravikSessionEndPolicy_descriptor(), t.SessionEndPolicy)));
  return w;
}

TEST(WireValues, AgentKindsCarryTheBridgeTraits) {
  const EnumDescriptor* kinds = wire::DravikAgentKind_descriptor();
  std::set<std::string> matched;
  for (int i = 0; i < kinds->value_count(); ++i) {
    const EnumValueDescriptor* value = kinds->value(i);
    SCOPED_TRACE(value->name());
    const auto& options = value->options();
    if (value->number() == 0) {
      // Reading the option of UNSPECIFIED yields the empty record.
      EXPECT_FALSE(options.HasExtension(wire::provider_traits));
      EXPECT_EQ(options.GetExtension(wire::provider_traits).ByteSizeLong(), 0u);
      continue;
    }
    ASSERT_TRUE(options.HasExtension(wire::provider_traits));
    const std::string kind = options.GetExtension(wire::wire_value);
    const auto it = std::find_if(v1::kAgentKinds.begin(), v1::kAgentKinds.end(),
                                 [&](const v1::AgentKindTraits& k) { return k.Kind == kind; });
    ASSERT_NE(it, v1::kAgentKinds.end()) << kind;
    matched.insert(kind);
    std::string diff;
    google::protobuf::util::MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differencer.Compare(options.GetExtension(wire::provider_traits), ToWire(it->Traits))) << diff;
  }
  EXPECT_EQ(matched.size(), v1::kAgentKinds.size());
}

TEST(WireValues, DeviceDomainsCarryTheirNul) {
  for (const char* name : {"DEVICE_CRYPTOGRAPHIC_DOMAIN_PROOF", "DEVICE_CRYPTOGRAPHIC_DOMAIN_KEY_ID"}) {
    const std::string option = Value("DeviceCryptographicDomain", name)->options().GetExtension(wire::wire_value);
    EXPECT_EQ(option.size(), 23u) << name;
    EXPECT_EQ(option.back(), '\0') << name;
  }
  EXPECT_EQ(std::string(kDeviceProofDomain.substr(0, 22)), "corvanta.device-pop.v1");
}

TEST(WireValues, BackendsDeclareTheirTargetShape) {
  const std::pair<const char*, wire::TerminalTargetShape> cases[] = {
      {"KNOWN_TERMINAL_BACKEND_TMUX", wire::TERMINAL_TARGET_SHAPE_SESSION_WINDOW_PANE},
      {"KNOWN_TERMINAL_BACKEND_HERDR", wire::TERMINAL_TARGET_SHAPE_SPACE_TAB_PANE},
      {"KNOWN_TERMINAL_BACKEND_LUVUS", wire::TERMINAL_TARGET_SHAPE_SPACE_TAB_PANE},
      {"KNOWN_TERMINAL_BACKEND_SHELL", wire::TERMINAL_TARGET_SHAPE_SESSION},
      {"KNOWN_TERMINAL_BACKEND_HC", wire::TERMINAL_TARGET_SHAPE_SESSION_WINDOW_PANE},
  };
  for (const auto& [name, shape] : cases) {
    EXPECT_EQ(Value("KnownTerminalBackend", name)->options().GetExtension(wire::terminal_target_shape), shape) << name;
  }
}

}  // namespace
}  // namespace corvanta::wirepb
