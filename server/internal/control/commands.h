// Operations on the windows and panes of one tmux session, sent through its
// control-mode client one command at a time: window-size locking and
// restore, window and pane commands, copy mode and key input, and pane
// targets and client switching.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/tmuxcli/format.h"
#include "server/internal/tmuxcontrol/session.h"

namespace corvanta::control {

using tmuxcontrol::Session;

// ---- window identity of a request ----

// A child of `ctx` naming the tmux window (for example "@3") a request meant.
base::Context WithWindowIdentity(const base::Context& ctx, std::string window_id);
// The window id stored by WithWindowIdentity; "" when there is none.
std::string WindowIdentity(const base::Context& ctx);

// ---- window size ----

inline constexpr std::string_view kWindowMembershipChangedMarker = "corvanta-window-membership-changed";

struct LayoutSizeResult {
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint16_t StatusLines = 0;
  uint16_t StatusTopLines = 0;
};

base::Error LockWindowSizeToClient(const base::Context& ctx, Session& s, uint16_t cols, uint16_t rows);
base::Error LockWindowSizeToClientForWindow(const base::Context& ctx, Session& s, uint16_t cols, uint16_t rows,
                                            const tmuxcli::Window& window);
base::Error RestoreWindowSizeLatest(const base::Context& ctx, Session& s);
base::Result<std::vector<tmuxcli::Window>> ListWindowsForWindowSizeRestore(const base::Context& ctx, Session& s);
base::Error RestoreWindowSizeLatestForWindow(const base::Context& ctx, Session& s, const tmuxcli::Window& window);
// The session's current window: index, id and the active flag.
base::Result<tmuxcli::Window> CurrentWindowForSizePolicy(const base::Context& ctx, Session& s);
// Sets the control client's own size to the content of a cols × rows terminal.
base::Error refreshClientContentSize(const base::Context& ctx, Session& s, uint16_t cols, uint16_t rows);
base::Error refreshClient(const base::Context& ctx, Session& s, uint16_t cols, uint16_t rows);
base::Result<LayoutSizeResult> LayoutSize(const base::Context& ctx, Session& s);
// The status lines at the top of the window as LayoutSize last read them.
uint16_t StatusTopLines(const Session* s);
// Called (with a pane refresh) when LayoutSize finds the top status line
// count changed; stands in for the client's own refresh callback.
void SetStatusTopLinesNotify(const Session& s, tmuxcontrol::RefreshFunc fn);

uint16_t parseStatusLineHeight(std::string_view text);
base::Result<LayoutSizeResult> parseLayoutSize(std::string_view line);
bool isCanonicalWindowID(std::string_view id);

// ---- window commands ----

inline constexpr std::string_view kWindowTargetChangedMarker = "corvanta-window-target-changed";

base::Error CreateWindow(const base::Context& ctx, Session& s, std::string_view cwd);
base::Error SetSessionCWD(const base::Context& ctx, Session& s, std::string_view dir);
base::Error SelectWindow(const base::Context& ctx, Session& s, uint32_t index, uint16_t cols, uint16_t rows);
base::Error SelectAndZoomWindow(const base::Context& ctx, Session& s, uint32_t index, uint16_t cols, uint16_t rows);
base::Error KillWindow(const base::Context& ctx, Session& s, uint32_t index);
base::Error RenameWindow(const base::Context& ctx, Session& s, uint32_t index, std::string_view name);
// Renames only while `index` still holds `window_id`; false without an error
// when it no longer does.
base::Result<bool> RenameWindowIfID(const base::Context& ctx, Session& s, uint32_t index, std::string_view window_id,
                                    std::string_view name);
base::Error NextWindow(const base::Context& ctx, Session& s);
base::Error PrevWindow(const base::Context& ctx, Session& s);
// `direction` 1 is forward (right, down, next); any other value backward.
base::Error MoveWindow(const base::Context& ctx, Session& s, int direction);

// ---- pane commands (a pane by id, or by index when the id is blank) ----

base::Error SelectPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index);
base::Error ZoomPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index);
base::Error SelectAndZoomPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index,
                              bool zoom);
base::Error SplitPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index,
                      bool horizontal);
base::Error MovePane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index, int direction);
base::Error JoinPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index, int direction);
base::Error BreakPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index);
base::Error ClearHistory(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index);
base::Error KillPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index);

// ---- copy mode, scrolling and key input ----

inline constexpr base::Duration kSendKeysCopyModeExitSettle = 80 * base::Millisecond;
inline constexpr size_t kLiteralSendKeyChunk = 1024;
inline constexpr size_t kPaneInputChunk = 4096;

base::Error ScrollPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index,
                       std::string_view direction, uint32_t lines);
base::Error EnterCopyMode(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index);
base::Error ExitCopyMode(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index);
base::Error CopyModeAction(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index,
                           std::string_view action);
// Key names (validated), or literal text when `literal`.
base::Error SendKeys(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index, bool literal,
                     const std::vector<std::string>& keys);
base::Error SendHexKeys(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index,
                        std::string_view bytes);
// Raw input for a target as given, in chunks; copy mode is left alone.
base::Error SendPaneInput(const base::Context& ctx, Session& s, std::string_view target, std::string_view input);
// The visible text, after leaving copy mode.
base::Result<std::string> CapturePaneText(const base::Context& ctx, Session& s, std::string_view pane_id,
                                          uint32_t index);
// The visible text, copy mode left as it is.
base::Result<std::string> ReadPaneText(const base::Context& ctx, Session& s, std::string_view pane_id,
                                       uint32_t index);

struct literalSendKeyPart {
  bool literal = false;
  std::string text;
  bool operator==(const literalSendKeyPart&) const = default;
};
std::vector<literalSendKeyPart> splitLiteralSendKey(std::string_view text, int chunk_size);
bool validTmuxKeyName(std::string_view key);

// ---- pane targets and client switching ----

inline const base::Error& ErrTmuxPaneTargetNotOwned =
    base::Sentinel("tmux pane target is not owned by requested session/window");

struct PaneTarget {
  std::string SessionID;
  std::string WindowID;
  std::string PaneID;
  bool Active = false;
  bool Zoomed = false;
  uint32_t PaneCount = 0;
  bool operator==(const PaneTarget&) const = default;
};

struct ClientInfo {
  int Pid = 0;
  std::string Name;
  uint16_t Cols = 0;
  uint16_t Rows = 0;
  bool operator==(const ClientInfo&) const = default;
};

extern const std::string kPaneTargetFormat;

base::Result<PaneTarget> InspectPaneTarget(const base::Context& ctx, Session& s, std::string_view pane_id);
base::Result<PaneTarget> InspectSessionActiveTarget(const base::Context& ctx, Session& s,
                                                    std::string_view session_id);
base::Result<PaneTarget> FindPaneTarget(const base::Context& ctx, Session& s, std::string_view pane_id);
base::Result<std::vector<ClientInfo>> ListClients(const base::Context& ctx, Session& s);
base::Result<std::vector<ClientInfo>> ListClientsForSession(const base::Context& ctx, Session& s,
                                                            std::string_view session);
base::Error SwitchClient(const base::Context& ctx, Session& s, std::string_view client, std::string_view target);
// Moves `client` onto the pane and makes the pane fill it (zoomed when the
// window has several panes).
base::Result<PaneTarget> SwitchClientToPaneTarget(const base::Context& ctx, Session& s, std::string_view client,
                                                  std::string_view session_id, std::string_view window_id,
                                                  std::string_view pane_id);

base::Result<PaneTarget> parsePaneTarget(std::string_view line);
std::vector<ClientInfo> parseClientInfos(const std::vector<std::string>& lines);

namespace detail {
// Decimal digits only, at most `max`.
bool parseUnsigned(std::string_view text, uint64_t max, uint64_t* out);
// `s` cut at `sep` into at most `n` fields (all when n < 1); the last keeps
// any further separators.
std::vector<std::string> splitN(std::string_view s, char sep, int n = 0);
// `v` quoted as one word of a tmux command.
std::string q(std::string_view v);
// Sends one command; a failure comes back under `label`.
base::Error runAction(const base::Context& ctx, Session& s, std::string_view label, const std::string& command);
}  // namespace detail

}  // namespace corvanta::control
