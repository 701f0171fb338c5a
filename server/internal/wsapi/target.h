// The vocabulary of the terminal protocol shared by the WebSocket API and
// every terminal provider: the terminal address, the failure codes and the
// errors that carry them, and the capability names a client may ask for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "server/internal/sessionmux/catalog.h"
#include "server/internal/transport/events.h"

namespace corvanta::wire {
class TerminalTarget;
}  // namespace corvanta::wire

namespace corvanta::wsapi {

// The address of one terminal. An empty field is absent; two targets are the
// same target when all eight fields are equal.
struct TerminalTargetV3 {
  std::string ServerID;
  std::string Backend;
  std::string BackendInstanceID;
  std::string SessionID;
  std::string WindowID;
  std::string SpaceID;
  std::string TabID;
  std::string PaneID;

  bool empty() const;
  friend bool operator==(const TerminalTargetV3&, const TerminalTargetV3&) = default;
};

// Failure codes: the Code of a TerminalTargetError and of the switch messages.
inline constexpr std::string_view kCodeTerminalSwitchUnsupported = "terminal_switch_unsupported";
inline constexpr std::string_view kCodeInvalidTarget = "invalid_target";
inline constexpr std::string_view kCodeTargetNotFound = "target_not_found";
inline constexpr std::string_view kCodeTargetNotOwned = "target_not_owned";
inline constexpr std::string_view kCodeStaleBackendInstance = "stale_backend_instance";
inline constexpr std::string_view kCodeBackendUnavailable = "backend_unavailable";
inline constexpr std::string_view kCodeScreenGap = "screen_gap";
inline constexpr std::string_view kCodeRenderTimeout = "render_timeout";
inline constexpr std::string_view kCodeSuperseded = "superseded";
inline constexpr std::string_view kCodeRecoveryFailed = "recovery_failed";

// A terminal operation failed for a reason the client must learn. Its text
// is the code alone; it wraps nothing.
class TerminalTargetError : public base::ErrorNode {
 public:
  TerminalTargetError(std::string code, std::vector<transport::SessionBackendFailureDTO> failures)
      : Code(std::move(code)), BackendFailures(std::move(failures)) {}
  std::string Message() const override { return Code; }

  std::string Code;
  std::vector<transport::SessionBackendFailureDTO> BackendFailures;
};

// A TerminalTargetError with `code` and the failures.
base::Error NewTerminalTargetError(std::string_view code,
                                   std::vector<transport::SessionBackendFailureDTO> failures = {});

// A backend refused a text submission; `Reason` is "empty",
// "control_character", "too_large" or another backend reason.
class TerminalSubmissionRejectedError : public base::ErrorNode {
 public:
  explicit TerminalSubmissionRejectedError(std::string reason) : Reason(std::move(reason)) {}
  std::string Message() const override { return "terminal submission rejected: " + Reason; }

  std::string Reason;
};
base::Error NewTerminalSubmissionRejectedError(std::string reason);

// Shared error values; callers match them with base::Is through any wrapping.
extern const base::Error& ErrTerminalOwnerDisplaced;  // "target_not_owned"
inline const base::Error& ErrTerminalOutputGap = base::Sentinel("terminal output gap");
inline const base::Error& ErrPendingSwitchInputDiscarded = base::Sentinel("pending switch input discarded");
inline const base::Error& ErrTerminalHistorySnapshotTooLarge = base::Sentinel("terminal history snapshot too large");
inline const base::Error& ErrTerminalHistorySnapshotUnsupported = base::Sentinel("terminal history snapshot unsupported");
inline const base::Error& ErrTerminalSubmissionNotWritten = base::Sentinel("terminal submission not written");
inline const base::Error& ErrTerminalSubmissionWriteIndeterminate =
    base::Sentinel("terminal submission write indeterminate");
inline const base::Error& ErrInvalidTerminalMessage = base::Sentinel("invalid terminal message");

// The catalog address of the target's session (its session key in the
// SessionID place).
sessionmux::StringTarget StringSessionTarget(const TerminalTargetV3& target);

// Turns a failure into a failure that carries the backend failures; `err`
// itself when there are none. The result keeps only the code.
base::Error AttachBackendFailures(const base::Error& err,
                                  const std::vector<transport::SessionBackendFailureDTO>& failures);

namespace detail {

// Says another client took the terminal over; its text is "target_not_owned"
// and it unwraps to a TerminalTargetError of that code.
class terminalOwnerDisplacedError : public base::ErrorNode {
 public:
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;
};

// The backend moved its focus but the caller's scope ended before that could
// be confirmed. Reads and unwraps as `err`.
class terminalFocusUncertainError : public base::ErrorNode {
 public:
  explicit terminalFocusUncertainError(base::Error e) : err(std::move(e)) {}
  std::string Message() const override { return err.Message(); }
  std::vector<base::Error> Causes() const override { return {err}; }

  base::Error err;
};

// SpaceID for herdr and luvus targets, SessionID for every other backend.
const std::string& terminalSessionKey(const TerminalTargetV3& target);
sessionmux::StringTarget stringSessionTarget(const TerminalTargetV3& target);

// The wire form; the five naming fields are present only when non-empty.
wire::TerminalTarget terminalTargetToWire(const TerminalTargetV3& target);

// The code a failure is reported with; "backend_unavailable" for an error
// without a known code and for no error.
std::string terminalErrorCode(const base::Error& err);
// The backend failures of the first TerminalTargetError in the chain.
std::vector<transport::SessionBackendFailureDTO> terminalBackendFailures(const base::Error& err);

// Capability table: wire value to name and back; 0 and unknown values have
// no name, unknown names no value.
std::optional<std::string_view> capabilityName(int value);
std::optional<int> capabilityValue(std::string_view name);
// Failure-code table; a code without a value goes out as the value of
// "backend_unavailable".
int failureCodeValue(std::string_view code);

}  // namespace detail
}  // namespace corvanta::wsapi
