#include "server/internal/wirepb/values.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <map>
#include <set>
#include <string>

#include "server/internal/wirepb/contract_options.pb.h"
#include "server/internal/wirepb/device_auth.pb.h"
#include "server/internal/wirepb/session.pb.h"
#include "server/internal/wirepb/terminal.pb.h"
#include "server/internal/wirepb/transport_contract_values.pb.h"

namespace corvanta::wirepb {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::EnumValueDescriptor;

const EnumValueDescriptor* Value(const std::string& enum_name, const std::string& value_name) {
  const auto* e = DescriptorPool::generated_pool()->FindEnumTypeByName("corvanta.wire." + enum_name);
  return e != nullptr ? e->FindValueByName(value_name) : nullptr;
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
};

const char* const kWhole[] = {"TerminalCapability", "KnownTerminalBackend", "TerminalTargetShape",
                              "E2EHelloExtension", "DeviceCryptographicDomain", "PairingAuthScheme",
                              "PairingPrincipalKind", "TransportIdentifier"};

TEST(WireValues, ConstantsEqualTheSchemaOptions) {
  for (const Held& h : kHeld) {
    SCOPED_TRACE(h.value_name);
    const EnumValueDescriptor* v = Value(h.enum_name, h.value_name);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->options().HasExtension(wire::wire_value));
    EXPECT_EQ(v->options().GetExtension(wire::wire_value), std::string(h.constant));
  }

  std::map<std::string, std::set<std::string>> held;
  for (const Held& h : kHeld) held[h.enum_name].insert(h.value_name);
  for (const char* name : kWhole) {
    const auto* e = DescriptorPool::generated_pool()->FindEnumTypeByName(std::string("corvanta.wire.") + name);
    ASSERT_NE(e, nullptr) << name;
    for (int i = 0; i < e->value_count(); ++i) {
      if (e->value(i)->number() == 0) continue;
      EXPECT_TRUE(held[name].count(e->value(i)->name())) << e->value(i)->name() << " has no constant";
    }
  }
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
    EXPECT_EQ(Value("KnownTerminalBackend", name)->options().GetExtension(wire::terminal_target_shape), shape)
        << name;
  }
}

}  // namespace
}  // namespace corvanta::wirepb
