// Wire texts that the server holds as its own constants. Each equals the
// wire_value option of the enumeration value named beside it in the schema;
// values_test.cc holds the two together.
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

}  // namespace corvanta::wirepb
