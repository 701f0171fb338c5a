// Writes into one terminal pane: a list of agent-control terminal operations
// becomes tmux commands on the session's control client, or plain byte
// writes for backends that take bytes; and a text submission from the phone
// becomes such a list. Every writer validates the whole list before it
// writes anything, and a failure says whether anything may already have
// reached the pane (agent control's indeterminate-write error) or certainly
// did not.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/agentcontrol/terminal.h"
#include "server/internal/tmuxcontrol/session.h"
#include "server/internal/wsapi/decode.h"

namespace corvanta::app {

// Bytes of one raw hex send-keys command.
inline constexpr size_t kTmuxRawChunk = 4096;
// The wait between the text of a submission and its Enter.
inline constexpr base::Duration kSubmissionEnterPause = 300 * base::Millisecond;
// Between two looks of a screen check.
inline constexpr base::Duration kScreenCheckInterval = 50 * base::Millisecond;

// One step for a byte-oriented terminal.
struct terminalByteWrite {
  std::string Bytes;  // empty for a screen check
  // Only for a screen check: the bytes to write once the screen matches.
  std::function<std::pair<std::string, bool>(std::string_view screen)> Screen;
  base::Duration ScreenWait;
  base::Duration Pause;
};

// The pane an agent-control write goes to; InstanceID only for herdr.
struct agentControlTarget {
  std::string Backend;
  std::string SessionID;
  std::string PaneID;
  std::string InstanceID;
};

// Exactly one of the five fields of the operation is set.
bool validTerminalOperation(const agentcontrol::TerminalOperation& op);

// The byte steps of `ops`; "agentcontrol: invalid request" for an invalid
// operation or a key without a byte sequence.
base::Result<std::vector<terminalByteWrite>> terminalByteWrites(
    const std::vector<agentcontrol::TerminalOperation>& ops);
// The joined byte sequences of plain keys; false when a name is not one.
std::pair<std::string, bool> terminalKeyBytes(const std::vector<std::string>& names);

// Writes `ops` into a pane of the session through its control client, after
// checking that the pane belongs to the session.
base::Error writeTmuxPaneOperations(const base::Context& ctx, tmuxcontrol::Session& client,
                                    const std::string& sessionID, const std::string& paneID,
                                    const std::vector<agentcontrol::TerminalOperation>& ops);
// Sends bytes unchanged, as hex send-keys commands of at most 4,096 bytes.
base::Error sendTmuxRaw(const base::Context& ctx, tmuxcontrol::Session& client, const std::string& paneID,
                        std::string_view raw);

// Looks at the screen through `capture` until the operation's check matches
// or its ScreenWait from the first look has passed (then not matched, no
// error). Capture errors and a cancelled wait are returned.
struct screenCheckResult {
  std::vector<std::string> keys;
  bool matched = false;
};
base::Result<screenCheckResult> resolveScreenCheck(const base::Context& ctx,
                                                   const std::function<base::Result<std::string>()>& capture,
                                                   const agentcontrol::TerminalOperation& op);
// Waits `d` on the context's clock; the context's error when it ends first.
base::Error sleepContext(const base::Context& ctx, base::Duration d);

// Writes operations into the pane a terminal lease is bound to.
using paneTerminalWriter = std::function<base::Error(const std::vector<agentcontrol::TerminalOperation>&)>;

class app;
// The writer of a terminal lease bound to one pane of `backend`: the
// operations go through the app's writePaneTerminal under `ctx`.
paneTerminalWriter paneWriter(app& a, base::Context ctx, std::string backend, std::string sessionID,
                              std::string paneID);

// Writes one phone text submission with `write`: a TerminalSubmissionRejected
// error when the text fails the terminal-text check, else the write's
// outcome as "terminal submission not written" or "terminal submission
// write indeterminate".
base::Error submitPaneTerminalText(const paneTerminalWriter& write, const wsapi::TerminalInputDataV3& input);

}  // namespace corvanta::app
