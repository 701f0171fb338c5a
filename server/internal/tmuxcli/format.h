// tmux list formats for panes, windows and sessions, the escaping of
// free-text fields inside them, and their parsers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::tmuxcli {

// `#{name}` printed with backslash, line feed, TAB and CR escaped, so a field
// never holds a separator; DecodeFormatText restores it.
std::string escapedFormatVariable(std::string_view name);

extern const std::string PaneFormat;     // 24 TAB-separated fields
extern const std::string WindowFormat;   // 6 fields
extern const std::string SessionFormat;  // 8 fields

struct Pane {
  uint32_t Index = 0;
  std::string ID;
  std::string WindowID;
  bool Active = false;
  bool Zoomed = false;
  bool InMode = false;
  std::string Mode;
  uint32_t HistorySize = 0;
  uint32_t ScrollPosition = 0;
  std::string Title;
  std::string Command;
  std::string CurrentPath;
  uint32_t Left = 0, Top = 0, Width = 0, Height = 0;
  uint32_t PanePID = 0;
  bool AlternateOn = false;
  bool MouseStandard = false, MouseButton = false, MouseAll = false, MouseAny = false;
  bool MouseUTF8 = false, MouseSGR = false;
  std::string AgentStatus;  // filled by the control client, never parsed

  bool operator==(const Pane&) const = default;

  bool CanScrollUp() const { return HistorySize > 0 && ScrollPosition < HistorySize; }
  bool MouseTracking() const { return MouseStandard || MouseButton || MouseAll || MouseAny; }
  // The bytes that put a terminal into the pane's mouse mode; empty when the
  // pane tracks no mouse.
  std::string MouseModePreamble() const;
};

struct Window {
  uint32_t Index = 0;
  std::string ID;
  std::string Name;
  bool Active = false;
  uint32_t Panes = 0;
  bool Zoomed = false;
  std::string AgentStatus;

  bool operator==(const Window&) const = default;
};

// The tmux session line record.
struct Session {
  std::string ID;
  std::string Name;
  std::string CWD;
  uint32_t Windows = 0;
  std::string Created;
  bool Attached = false;
  std::string ServerGeneration;  // "pid:start_time" when the line carried both

  bool operator==(const Session&) const = default;
};

base::Result<std::string> DecodeFormatText(std::string_view text);

// Strict parsers fail on the first bad line; lenient ones hand bad lines back.
base::Result<std::vector<Pane>> ParsePaneLines(const std::vector<std::string>& lines);
std::pair<std::vector<Pane>, std::vector<std::string>> ParsePaneLinesLenient(const std::vector<std::string>& lines);
base::Result<std::vector<Window>> ParseWindowLines(const std::vector<std::string>& lines);
std::pair<std::vector<Window>, std::vector<std::string>> ParseWindowLinesLenient(
    const std::vector<std::string>& lines);
base::Result<std::vector<Session>> ParseSessionLines(const std::vector<std::string>& lines);
base::Result<Session> ParseSessionLine(std::string_view line);
base::Result<std::vector<Session>> ParseSessionBytes(std::string_view output);

// All sessions; no server (or no socket) is an empty list.
base::Result<std::vector<Session>> ListSessions(const base::Context& ctx, const CommandRunner& runner);

}  // namespace corvanta::tmuxcli
