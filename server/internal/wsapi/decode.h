// Terminal client messages decoded into plain records, with every identifier
// and number checked against the protocol's limits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/sync/signal.h"
#include "server/internal/hostcolors/hostcolors.h"
#include "server/internal/wsapi/target.h"

namespace corvanta::wire {
class TerminalClientMessage;
class TerminalOpen;
class TerminalInput;
class TerminalTarget;
class TerminalHostAppearance;
}  // namespace corvanta::wire

namespace corvanta::wsapi {

inline constexpr size_t kTerminalIdentityBytes = 1024;
inline constexpr size_t kTerminalInputBytes = 32768;

struct TerminalHostAppearanceDataV3 {
  std::shared_ptr<const hostcolors::Palette> Palette;  // null: none
  std::string UIAppearance;                            // "dark", "light" or ""
};

struct TerminalOpenDataV3 {
  std::optional<TerminalTargetV3> Target;
  std::string SID;
  std::string Backend;
  std::string BackendInstanceID;
  uint16_t Cols = 0;
  uint16_t Rows = 0;
  std::vector<std::string> Caps;
  std::string Reason;  // "user_entry" or "auto_reconnect"
  TerminalHostAppearanceDataV3 HostAppearance;
};

// The part of an open that chooses the target.
struct TerminalOpenRequestV3 {
  std::optional<TerminalTargetV3> Target;
  std::string SID;
  std::string Backend;
  std::string BackendInstanceID;
};

struct TerminalSwitchTargetDataV3 {
  TerminalTargetV3 Target;
};

struct TerminalScreenPresentedDataV3 {
  TerminalTargetV3 Target;
  std::string Phase;  // "target" or "recovery"
  uint64_t FinalSeq = 0;
};

// Only the fields of its Kind are set.
struct TerminalInputDataV3 {
  std::string Kind;
  std::string Text;
  std::string Key;
  std::optional<uint8_t> Button;
  std::optional<uint16_t> Col;
  std::optional<uint16_t> Row;
  std::string Direction;
  std::optional<uint32_t> Steps;
  std::string Data;
  std::string Action;
  std::string SubmissionID;
  bool Bracketed = false;
  bool Submit = false;
};

struct TerminalCancelDataV3 {
  std::string Reason;
};

struct TerminalResizeDataV3 {
  uint16_t Cols = 0;
  uint16_t Rows = 0;
  std::optional<bool> LockTTYSize;
  uint64_t Seq = 0;
};

struct TerminalVisibilityDataV3 {
  bool Visible = false;
};

struct TerminalSetBgDataV3 {
  std::string Bg;
};

struct TerminalPageEnteredDataV3 {};

struct TerminalHistorySnapshotDataV3 {
  std::string RequestID;
};

namespace detail {

// What the connection's overload recovery hands every channel.
struct terminalLiveRecovery {
  base::Signal done;
  bool capRepaint = false;
};

}  // namespace detail

// One decoded message; monostate when the message had no known body.
using TerminalCommandData =
    std::variant<std::monostate, TerminalOpenDataV3, TerminalSwitchTargetDataV3, TerminalScreenPresentedDataV3,
                 TerminalInputDataV3, TerminalCancelDataV3, TerminalResizeDataV3, TerminalVisibilityDataV3,
                 TerminalSetBgDataV3, TerminalPageEnteredDataV3, TerminalHistorySnapshotDataV3,
                 TerminalHostAppearanceDataV3, detail::terminalLiveRecovery>;

namespace detail {

struct decodedTerminalMessage {
  std::string kind;  // "" when no record
  std::string terminalID;
  uint64_t generation = 0;
  TerminalCommandData data;
  base::Error err;
};

decodedTerminalMessage decodeTerminalClientMessage(const wire::TerminalClientMessage& msg);
base::Result<TerminalOpenDataV3> decodeTerminalOpen(const wire::TerminalOpen& open);
base::Result<TerminalInputDataV3> decodeTerminalInput(const wire::TerminalInput& input);
base::Result<std::pair<uint16_t, uint16_t>> decodeTerminalSize(uint32_t cols, uint32_t rows);
base::Result<TerminalTargetV3> decodeRequiredTarget(const wire::TerminalTarget* target);
base::Result<TerminalTargetV3> decodeTerminalTargetShape(const wire::TerminalTarget& target, bool allowPartial);
TerminalHostAppearanceDataV3 decodeTerminalHostAppearance(const wire::TerminalHostAppearance* appearance);

}  // namespace detail
}  // namespace corvanta::wsapi
