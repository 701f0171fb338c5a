#include "server/internal/wsapi/target.h"

#include <array>
#include <utility>

#include "server/internal/wirepb/terminal.pb.h"
#include "server/internal/wirepb/values.h"

namespace corvanta::wsapi {

bool TerminalTargetV3::empty() const { return *this == TerminalTargetV3{}; }

base::Error NewTerminalTargetError(std::string_view code, std::vector<transport::SessionBackendFailureDTO> failures) {
  return base::Error(std::make_shared<TerminalTargetError>(std::string(code), std::move(failures)));
}

base::Error NewTerminalSubmissionRejectedError(std::string reason) {
  return base::Error(std::make_shared<TerminalSubmissionRejectedError>(std::move(reason)));
}

const base::Error& ErrTerminalOwnerDisplaced = base::Sentinel(std::make_shared<detail::terminalOwnerDisplacedError>());

sessionmux::StringTarget StringSessionTarget(const TerminalTargetV3& target) {
  return detail::stringSessionTarget(target);
}

base::Error AttachBackendFailures(const base::Error& err,
                                  const std::vector<transport::SessionBackendFailureDTO>& failures) {
  if (failures.empty()) return err;
  if (const auto* te = base::As<TerminalTargetError>(err)) return NewTerminalTargetError(te->Code, failures);
  return NewTerminalTargetError(detail::terminalErrorCode(err), failures);
}

namespace detail {

std::string terminalOwnerDisplacedError::Message() const { return std::string(kCodeTargetNotOwned); }

std::vector<base::Error> terminalOwnerDisplacedError::Causes() const {
  return {NewTerminalTargetError(kCodeTargetNotOwned)};
}

const std::string& terminalSessionKey(const TerminalTargetV3& target) {
  if (target.Backend == wirepb::kBackendHerdr || target.Backend == wirepb::kBackendLuvus) return target.SpaceID;
  return target.SessionID;
}

sessionmux::StringTarget stringSessionTarget(const TerminalTargetV3& target) {
  return sessionmux::StringTarget{target.Backend, target.BackendInstanceID, terminalSessionKey(target)};
}

wire::TerminalTarget terminalTargetToWire(const TerminalTargetV3& target) {
  wire::TerminalTarget out;
  out.set_server_id(target.ServerID);
  out.set_backend(target.Backend);
  out.set_backend_instance_id(target.BackendInstanceID);
  if (!target.SessionID.empty()) out.set_session_id(target.SessionID);
  if (!target.WindowID.empty()) out.set_window_id(target.WindowID);
  if (!target.SpaceID.empty()) out.set_space_id(target.SpaceID);
  if (!target.TabID.empty()) out.set_tab_id(target.TabID);
  if (!target.PaneID.empty()) out.set_pane_id(target.PaneID);
  return out;
}

std::string terminalErrorCode(const base::Error& err) {
  if (base::As<terminalOwnerDisplacedError>(err)) return std::string(kCodeTargetNotOwned);
  const auto* te = base::As<TerminalTargetError>(err);
  if (!te) return std::string(kCodeBackendUnavailable);
  static constexpr std::array<std::string_view, 7> kPassed = {
      kCodeScreenGap,       kCodeInvalidTarget,        kCodeTargetNotFound,           kCodeTargetNotOwned,
      kCodeBackendUnavailable, kCodeStaleBackendInstance, kCodeTerminalSwitchUnsupported};
  for (std::string_view code : kPassed) {
    if (te->Code == code) return te->Code;
  }
  return std::string(kCodeBackendUnavailable);
}

std::vector<transport::SessionBackendFailureDTO> terminalBackendFailures(const base::Error& err) {
  if (const auto* te = base::As<TerminalTargetError>(err)) return te->BackendFailures;
  return {};
}

namespace {

struct capEntry {
  int value;
  std::string_view name;
};
constexpr std::array<capEntry, 14> kCapabilities = {{
    {wire::TERMINAL_CAPABILITY_TARGET_SWITCH_V1, wirepb::kCapTargetSwitchV1},
    {wire::TERMINAL_CAPABILITY_TARGET_CAPABILITIES_V1, wirepb::kCapTargetCapabilitiesV1},
    {wire::TERMINAL_CAPABILITY_INPUT_BYTES_V1, wirepb::kCapInputBytesV1},
    {wire::TERMINAL_CAPABILITY_RESIZE_LOCK_V1, wirepb::kCapResizeLockV1},
    {wire::TERMINAL_CAPABILITY_BG_SYNC_V1, wirepb::kCapBgSyncV1},
    {wire::TERMINAL_CAPABILITY_COPY_MODE_V1, wirepb::kCapCopyModeV1},
    {wire::TERMINAL_CAPABILITY_CONTINUOUS_SWITCH_V1, wirepb::kCapContinuousSwitchV1},
    {wire::TERMINAL_CAPABILITY_FOCUS_FOLLOW_V1, wirepb::kCapFocusFollowV1},
    {wire::TERMINAL_CAPABILITY_STREAM_ATTACH_V1, wirepb::kCapStreamAttachV1},
    {wire::TERMINAL_CAPABILITY_TEXT_SUBMISSION_V1, wirepb::kCapTextSubmissionV1},
    {wire::TERMINAL_CAPABILITY_RESIZE_ACK_V1, wirepb::kCapResizeAckV1},
    {wire::TERMINAL_CAPABILITY_TEXT_SUBMISSION_ACK_V1, wirepb::kCapTextSubmissionAckV1},
    {wire::TERMINAL_CAPABILITY_HISTORY_SNAPSHOT_V1, wirepb::kCapHistorySnapshotV1},
    {wire::TERMINAL_CAPABILITY_HOST_COLOR_REPLIES_V1, wirepb::kCapHostColorRepliesV1},
}};

struct codeEntry {
  std::string_view code;
  int value;
};
constexpr std::array<codeEntry, 10> kFailureCodes = {{
    {kCodeTerminalSwitchUnsupported, wire::TERMINAL_SWITCH_FAILURE_CODE_UNSUPPORTED},
    {kCodeInvalidTarget, wire::TERMINAL_SWITCH_FAILURE_CODE_INVALID_TARGET},
    {kCodeTargetNotFound, wire::TERMINAL_SWITCH_FAILURE_CODE_TARGET_NOT_FOUND},
    {kCodeTargetNotOwned, wire::TERMINAL_SWITCH_FAILURE_CODE_TARGET_NOT_OWNED},
    {kCodeStaleBackendInstance, wire::TERMINAL_SWITCH_FAILURE_CODE_STALE_BACKEND_INSTANCE},
    {kCodeBackendUnavailable, wire::TERMINAL_SWITCH_FAILURE_CODE_BACKEND_UNAVAILABLE},
    {kCodeScreenGap, wire::TERMINAL_SWITCH_FAILURE_CODE_SCREEN_GAP},
    {kCodeRenderTimeout, wire::TERMINAL_SWITCH_FAILURE_CODE_RENDER_TIMEOUT},
    {kCodeSuperseded, wire::TERMINAL_SWITCH_FAILURE_CODE_SUPERSEDED},
    {kCodeRecoveryFailed, wire::TERMINAL_SWITCH_FAILURE_CODE_RECOVERY_FAILED},
}};

}  // namespace

std::optional<std::string_view> capabilityName(int value) {
  for (const auto& e : kCapabilities) {
    if (e.value == value) return e.name;
  }
  return std::nullopt;
}

std::optional<int> capabilityValue(std::string_view name) {
  for (const auto& e : kCapabilities) {
    if (e.name == name) return e.value;
  }
  return std::nullopt;
}

int failureCodeValue(std::string_view code) {
  for (const auto& e : kFailureCodes) {
    if (e.code == code) return e.value;
  }
  return wire::TERMINAL_SWITCH_FAILURE_CODE_BACKEND_UNAVAILABLE;
}

}  // namespace detail
}  // namespace corvanta::wsapi
