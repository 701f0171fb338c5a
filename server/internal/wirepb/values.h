// Wire texts and limits that the server holds as its own constants. Each text
// equals the wire_value option of the enumeration value named beside it in the
// schema, each limit the number of its limit value; the tests hold the two
// together.
#pragma once

#include <string_view>

namespace corvanta::wirepb {

// TerminalWSProtocol: the only terminal WebSocket subprotocol spoken.
inline constexpr std::string_view kTerminalWSProtocolV3 = "corvanta.v3";

// PairingAuthScheme, PairingPrincipalKind, TransportIdentifier.
inline constexpr std::string_view kAuthSchemeDevicePoPV1 = "device_pop_v1";
inline constexpr std::string_view kPrincipalKindDevice = "device";
inline constexpr std::string_view kPairingProtocolV1 = "pairing_code_v1";

// E2EHelloExtension.
inline constexpr std::string_view kHelloExtensionAuthCapabilityV1 = "auth_capability_v1";
inline constexpr std::string_view kHelloExtensionTerminalWSCapabilityV1 = "terminal_ws_capability_v1";

// PairingAuthErrorCode: the codes this server sends.
inline constexpr std::string_view kAuthErrorAuthRequired = "auth_required";
inline constexpr std::string_view kAuthErrorAuthSchemeUnsupported = "auth_scheme_unsupported";
inline constexpr std::string_view kAuthErrorAuthAlreadyCompleted = "auth_already_completed";
inline constexpr std::string_view kAuthErrorAuthStateViolation = "auth_state_violation";
inline constexpr std::string_view kAuthErrorPairingCodeInvalid = "pairing_code_invalid";
inline constexpr std::string_view kAuthErrorPairingCodeExpired = "pairing_code_expired";
inline constexpr std::string_view kAuthErrorPairingStoreUnavailable = "pairing_store_unavailable";
inline constexpr std::string_view kAuthErrorDeviceProofInvalid = "device_proof_invalid";
inline constexpr std::string_view kAuthErrorDeviceRevoked = "device_revoked";

// DeviceCryptographicDomain: the terminating NUL is part of each text, which
// hashing and signing must include (23 bytes each).
inline constexpr std::string_view kDeviceProofDomain{"corvanta.device-pop.v1\0", 23};
inline constexpr std::string_view kDeviceKeyIDDomain{"corvanta.device-key.v1\0", 23};

// KnownTerminalBackend.
inline constexpr std::string_view kBackendTmux = "tmux";
inline constexpr std::string_view kBackendHerdr = "herdr";
inline constexpr std::string_view kBackendLuvus = "luvus";
inline constexpr std::string_view kBackendShell = "shell";
inline constexpr std::string_view kBackendHC = "hc";

// TerminalTargetShape.
inline constexpr std::string_view kTargetShapeSession = "session";
inline constexpr std::string_view kTargetShapeSessionWindowPane = "session_window_pane";
inline constexpr std::string_view kTargetShapeSpaceTabPane = "space_tab_pane";

// TerminalCapability.
inline constexpr std::string_view kCapTargetSwitchV1 = "terminal-target-switch-v1";
inline constexpr std::string_view kCapTargetCapabilitiesV1 = "terminal-target-capabilities-v1";
inline constexpr std::string_view kCapInputBytesV1 = "terminal-input-bytes-v1";
inline constexpr std::string_view kCapResizeLockV1 = "terminal-resize-lock-v1";
inline constexpr std::string_view kCapBgSyncV1 = "terminal-bg-sync-v1";
inline constexpr std::string_view kCapCopyModeV1 = "terminal-copy-mode-v1";
inline constexpr std::string_view kCapContinuousSwitchV1 = "terminal-continuous-switch-v1";
inline constexpr std::string_view kCapFocusFollowV1 = "terminal-focus-follow-v1";
inline constexpr std::string_view kCapStreamAttachV1 = "terminal-stream-attach-v1";
inline constexpr std::string_view kCapTextSubmissionV1 = "terminal-text-submission-v1";
inline constexpr std::string_view kCapResizeAckV1 = "terminal-resize-ack-v1";
inline constexpr std::string_view kCapTextSubmissionAckV1 = "terminal-text-submission-ack-v1";
inline constexpr std::string_view kCapHistorySnapshotV1 = "terminal-history-snapshot-v1";
inline constexpr std::string_view kCapHostColorRepliesV1 = "terminal-host-color-replies-v1";

// Agent control: request and payload limits, in bytes unless a count.

// feedback of an approval reply, which is allowed only together with a plan_digest.
inline constexpr int kAgentControlMaxPlanFeedbackBytes = 4096;
// The request body of an agent control action sent to the HTTP API.
inline constexpr int kAgentControlMaxActionRequestBodyBytes = 65536;
// text of a prompt input, at least one byte.
inline constexpr int kAgentControlMaxPromptInputBytes = 32768;
// custom_answer of one question answer.
inline constexpr int kAgentControlMaxActionTextBytes = 4096;
// Answers of one question answer payload, at least one (a count).
inline constexpr int kAgentControlMaxQuestionAnswers = 16;
// option_refs of one answer (a count).
inline constexpr int kAgentControlMaxAnswerOptionRefs = 64;
// The session ref of an action request.
inline constexpr int kAgentControlMaxSessionRefBytes = 4096;
// The source version that a hook's claim on a session carries.
inline constexpr int kAgentControlMaxSourceVersionBytes = 256;
// An agent kind named in agent control.
inline constexpr int kAgentControlMaxAgentKindBytes = 32;
// action_id of an action request.
inline constexpr int kAgentControlMaxActionIdBytes = 128;
// idempotency_key of an action request.
inline constexpr int kAgentControlMaxIdempotencyKeyBytes = 128;
// Each reference in an action payload: interaction_id of a question answer, approval reply or
// question cancel; question_ref and each of the option_refs of an answer; request_ref and
// decision_ref of an approval reply; notification_id of a notification acknowledgement.
inline constexpr int kAgentControlMaxActionReferenceBytes = 256;
// model of a model selection, effort and current_model of an effort selection; a selection value
// never begins with "-".
inline constexpr int kAgentControlMaxSelectionValueBytes = 128;
// plan_digest of an approval reply.
inline constexpr int kAgentControlMaxPlanDigestBytes = 64;

}  // namespace corvanta::wirepb
