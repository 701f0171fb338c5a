// The numbered session commands and the command palette that offers some of
// them to the phone with typed arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace corvanta::ptyorch {

class SessionService;

// One session command; also the action name of its control-action log lines.
enum class SessionCommand : int {
  SelectPane = 0,
  ZoomPane = 1,
  SelectZoomPane = 2,
  KillPane = 3,
  CreateWindow = 4,
  SelectWindow = 5,
  SelectZoomWindow = 6,
  KillWindow = 7,
  Resize = 8,
  Attach = 9,
  Detach = 10,
  CreateSession = 11,
  KillSession = 12,
  RenameSession = 13,
  RenameWindow = 14,
  NextWindow = 15,
  PrevWindow = 16,
  MoveWindowLeft = 17,
  MoveWindowRight = 18,
  SplitPaneH = 19,
  SplitPaneV = 20,
  MovePaneUp = 21,
  MovePaneDown = 22,
  JoinPanePrev = 23,
  JoinPaneNext = 24,
  BreakPane = 25,
  ClearHistory = 26,
};

// The command's text, or "unknown".
std::string_view String(SessionCommand cmd);

// Errors of a palette request, shared with the HTTP API.
inline const base::Error& ErrInvalidRequestBody = base::Sentinel("invalid request body");
inline const base::Error& ErrUnknownPaletteCommand = base::Sentinel("unknown palette command");
inline const base::Error& ErrPaneIDRequired = base::Sentinel("pane id required");
inline const base::Error& ErrInvalidPaletteArguments = base::Sentinel("invalid palette arguments");

// ListOrObject: a list or object value, which no palette parameter takes.
enum class PaletteArgumentKind : int { None = 0, String = 1, Int = 2, Float = 3, Bool = 4, ListOrObject = 5 };

// One argument as the HTTP API hands it over; Kind says which field holds it.
struct PaletteArgument {
  PaletteArgumentKind Kind = PaletteArgumentKind::None;
  std::string String;
  int64_t Int = 0;
  double Float = 0;
  bool Bool = false;
};

namespace detail {

using paletteValue = std::variant<std::string, int64_t, double, bool>;
using paletteValues = std::map<std::string, paletteValue>;

struct paletteParamDef {
  std::string Name;
  std::string Type;  // "string", "int", "float" or "bool"
  bool Required = false;
  std::vector<std::string> Options;
  std::optional<double> Min;
  std::optional<double> Max;
};

using paletteCommandExec =
    std::function<base::Error(const SessionService& svc, const base::Context& ctx, const std::string& session_id,
                              const std::string& pane_id, uint32_t pane_index, const paletteValues& args)>;

struct paletteCommandSpec {
  SessionCommand cmd;
  bool requiresPane = false;
  std::vector<paletteParamDef> params;
  paletteCommandExec exec;
};

struct commandRegistryEntry {
  SessionCommand cmd;
  std::string_view text;
  std::string_view paletteID;
  bool requiresPane = false;
  std::vector<paletteParamDef> params;
  paletteCommandExec exec;
};

// The palette entry of a (trimmed) palette id, or null.
const paletteCommandSpec* lookupPaletteCommand(std::string_view palette_id);
// The maps built from `entries`; a defect in the table ends the process.
struct builtRegistry {
  std::map<int, std::string_view> texts;
  std::map<std::string, paletteCommandSpec, std::less<>> palette;
};
builtRegistry buildCommandRegistry(const std::vector<commandRegistryEntry>& entries, int count);
// The same checks as error values, for tests of the table rules.
base::Error checkCommandRegistry(const std::vector<commandRegistryEntry>& entries, int count);

base::Error validatePaletteParamDefs(std::string_view palette_id, const std::vector<paletteParamDef>& defs);
base::Error validateParamName(std::string_view name);
base::Result<paletteValues> validatePaletteArguments(const std::vector<paletteParamDef>& defs,
                                                     const std::map<std::string, PaletteArgument>& args);
base::Result<paletteValue> decodePaletteArgument(const PaletteArgument& arg, const paletteParamDef& def);
base::Error checkNumericBounds(double number, const paletteParamDef& def);
base::Error invalidPaletteArguments(std::string_view reason);

}  // namespace detail
}  // namespace corvanta::ptyorch
