#include "server/internal/ptyorch/palette.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/control/commands.h"
#include "server/internal/ptyorch/commands.h"
#include "server/internal/ptyorch/hub.h"

namespace corvanta::ptyorch {

namespace detail {
namespace {

constexpr int kSessionCommandCount = 27;

// Steps that run one control-client command and leave the caches to tmux's
// own notifications.
paletteCommandExec withPaneCommand(
    std::function<base::Error(const base::Context&, control::Session&, const std::string&, uint32_t)> fn) {
  return [fn = std::move(fn)](const SessionService& svc, const base::Context& ctx, const std::string& session_id,
                              const std::string& pane_id, uint32_t pane_index, const paletteValues&) {
    return svc.withControl(ctx, session_id, [&](control::Session& s) { return fn(ctx, s, pane_id, pane_index); });
  };
}

paletteCommandExec moveWindow(int direction) {
  return [direction](const SessionService& svc, const base::Context& ctx, const std::string& session_id,
                     const std::string&, uint32_t, const paletteValues&) {
    return svc.withControl(ctx, session_id,
                           [&](control::Session& s) { return control::MoveWindow(ctx, s, direction); });
  };
}

std::vector<commandRegistryEntry> commandTable() {
  using C = SessionCommand;
  const paletteParamDef name{.Name = "name", .Type = "string", .Required = true, .Options = {}, .Min = {}, .Max = {}};
  return {
      {C::SelectPane, "select_pane", "", false, {}, nullptr},
      {C::ZoomPane, "zoom_pane", "", false, {}, nullptr},
      {C::SelectZoomPane, "select_zoom_pane", "", false, {}, nullptr},
      {C::KillPane, "kill_pane", "", false, {}, nullptr},
      {C::CreateWindow, "create_window", "tmux.new-window", false, {},
       [](const SessionService& svc, const base::Context& ctx, const std::string& session_id, const std::string&,
          uint32_t, const paletteValues&) { return svc.createWindow(ctx, session_id, ""); }},
      {C::SelectWindow, "select_window", "", false, {}, nullptr},
      {C::SelectZoomWindow, "select_zoom_window", "", false, {}, nullptr},
      {C::KillWindow, "kill_window", "", false, {}, nullptr},
      {C::Resize, "resize", "", false, {}, nullptr},
      {C::Attach, "attach", "", false, {}, nullptr},
      {C::Detach, "detach", "", false, {}, nullptr},
      {C::CreateSession, "create_session", "", false, {}, nullptr},
      {C::KillSession, "kill_session", "", false, {}, nullptr},
      {C::RenameSession, "rename_session", "", false, {}, nullptr},
      {C::RenameWindow, "rename_window", "tmux.rename-window", true, {name},
       [](const SessionService& svc, const base::Context& ctx, const std::string& session_id,
          const std::string& pane_id, uint32_t, const paletteValues& args) {
         return svc.renameWindowForPane(ctx, session_id, pane_id, std::get<std::string>(args.at("name")));
       }},
      {C::NextWindow, "next_window", "tmux.next-window", false, {},
       [](const SessionService& svc, const base::Context& ctx, const std::string& session_id, const std::string&,
          uint32_t, const paletteValues&) { return svc.nextWindow(ctx, session_id); }},
      {C::PrevWindow, "prev_window", "tmux.prev-window", false, {},
       [](const SessionService& svc, const base::Context& ctx, const std::string& session_id, const std::string&,
          uint32_t, const paletteValues&) { return svc.prevWindow(ctx, session_id); }},
      {C::MoveWindowLeft, "move_window_left", "tmux.move-window-left", false, {}, moveWindow(0)},
      {C::MoveWindowRight, "move_window_right", "tmux.move-window-right", false, {}, moveWindow(1)},
      {C::SplitPaneH, "split_pane_h", "tmux.split-h", true, {},
       withPaneCommand([](const base::Context& ctx, control::Session& s, const std::string& id, uint32_t i) {
         return control::SplitPane(ctx, s, id, i, true);
       })},
      {C::SplitPaneV, "split_pane_v", "tmux.split-v", true, {},
       withPaneCommand([](const base::Context& ctx, control::Session& s, const std::string& id, uint32_t i) {
         return control::SplitPane(ctx, s, id, i, false);
       })},
      {C::MovePaneUp, "move_pane_up", "tmux.move-pane-up", true, {},
       withPaneCommand([](const base::Context& ctx, control::Session& s, const std::string& id, uint32_t i) {
         return control::MovePane(ctx, s, id, i, 0);
       })},
      {C::MovePaneDown, "move_pane_down", "tmux.move-pane-down", true, {},
       withPaneCommand([](const base::Context& ctx, control::Session& s, const std::string& id, uint32_t i) {
         return control::MovePane(ctx, s, id, i, 1);
       })},
      {C::JoinPanePrev, "join_pane_prev", "tmux.join-pane-prev", true, {},
       withPaneCommand([](const base::Context& ctx, control::Session& s, const std::string& id, uint32_t i) {
         return control::JoinPane(ctx, s, id, i, 0);
       })},
      {C::JoinPaneNext, "join_pane_next", "tmux.join-pane-next", true, {},
       withPaneCommand([](const base::Context& ctx, control::Session& s, const std::string& id, uint32_t i) {
         return control::JoinPane(ctx, s, id, i, 1);
       })},
      {C::BreakPane, "break_pane", "tmux.break-pane", true, {},
       withPaneCommand([](const base::Context& ctx, control::Session& s, const std::string& id, uint32_t i) {
         return control::BreakPane(ctx, s, id, i);
       })},
      {C::ClearHistory, "clear_history", "tmux.clear-history", true, {},
       withPaneCommand([](const base::Context& ctx, control::Session& s, const std::string& id, uint32_t i) {
         return control::ClearHistory(ctx, s, id, i);
       })},
  };
}

const builtRegistry& registry() {
  static const builtRegistry built = buildCommandRegistry(commandTable(), kSessionCommandCount);
  return built;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

base::Error checkCommandRegistry(const std::vector<commandRegistryEntry>& entries, int count) {
  std::set<int> numbers;
  std::set<std::string_view> palette_ids;
  for (const commandRegistryEntry& e : entries) {
    const int n = static_cast<int>(e.cmd);
    if (!numbers.insert(n).second) return base::Errorf("commandRegistry: duplicate SessionCommand %d", n);
    if (e.paletteID.empty()) continue;
    if (!e.exec) return base::Errorf("commandRegistry: paletteID %q requires non-nil exec", e.paletteID);
    if (!palette_ids.insert(e.paletteID).second) {
      return base::Errorf("commandRegistry: duplicate paletteID %q", e.paletteID);
    }
    if (base::Error err = validatePaletteParamDefs(e.paletteID, e.params)) {
      return base::Errorf("commandRegistry: %v", err);
    }
  }
  for (int n = 0; n < count; ++n) {
    if (!numbers.contains(n)) return base::Errorf("commandRegistry: missing entry for SessionCommand %d", n);
  }
  return {};
}

builtRegistry buildCommandRegistry(const std::vector<commandRegistryEntry>& entries, int count) {
  if (base::Error err = checkCommandRegistry(entries, count)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
  builtRegistry out;
  for (const commandRegistryEntry& e : entries) {
    out.texts[static_cast<int>(e.cmd)] = e.text;
    if (!e.paletteID.empty()) {
      out.palette.emplace(std::string(e.paletteID), paletteCommandSpec{e.cmd, e.requiresPane, e.params, e.exec});
    }
  }
  return out;
}

const paletteCommandSpec* lookupPaletteCommand(std::string_view palette_id) {
  auto it = registry().palette.find(palette_id);
  return it == registry().palette.end() ? nullptr : &it->second;
}

base::Error validateParamName(std::string_view name) {
  if (name.empty()) return base::New("empty name");
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = isASCIILetter(c) || (i > 0 && ((c >= '0' && c <= '9') || c == '_'));
    if (!ok) return base::Errorf("invalid name %q", name);
  }
  return {};
}

base::Error validatePaletteParamDefs(std::string_view palette_id, const std::vector<paletteParamDef>& defs) {
  std::set<std::string_view> seen;
  for (const paletteParamDef& d : defs) {
    if (base::Error err = validateParamName(d.Name)) {
      return base::Errorf("command %q param %q: %w", palette_id, d.Name, err);
    }
    if (!seen.insert(d.Name).second) return base::Errorf("command %q: duplicate param %q", palette_id, d.Name);
    if (!d.Required) return base::Errorf("command %q param %q: required=false is not supported in v1", palette_id, d.Name);
    if (d.Type == "int" || d.Type == "float") {
      if (!d.Options.empty()) return base::Errorf("command %q param %q: options only valid for string", palette_id, d.Name);
      if (d.Min && d.Max && *d.Min > *d.Max) return base::Errorf("command %q param %q: min > max", palette_id, d.Name);
    } else if (d.Type == "bool") {
      if (!d.Options.empty() || d.Min || d.Max) {
        return base::Errorf("command %q param %q: bool forbids options/min/max", palette_id, d.Name);
      }
    } else if (d.Type == "string") {
      if (d.Min || d.Max) return base::Errorf("command %q param %q: min/max only valid for int/float", palette_id, d.Name);
      std::set<std::string_view> options;
      for (const std::string& o : d.Options) {
        if (!options.insert(o).second) {
          return base::Errorf("command %q param %q: duplicate option %q", palette_id, d.Name, o);
        }
      }
    } else {
      return base::Errorf("command %q param %q: unsupported type %q", palette_id, d.Name, d.Type);
    }
  }
  return {};
}

base::Error invalidPaletteArguments(std::string_view reason) {
  return base::Errorf("%w: %s", ErrInvalidPaletteArguments, reason);
}

base::Error checkNumericBounds(double number, const paletteParamDef& def) {
  if (def.Min && number < *def.Min) return invalidPaletteArguments(base::Sprintf("argument %q below min", def.Name));
  if (def.Max && number > *def.Max) return invalidPaletteArguments(base::Sprintf("argument %q above max", def.Name));
  return {};
}

base::Result<paletteValue> decodePaletteArgument(const PaletteArgument& arg, const paletteParamDef& def) {
  const auto fail = [&](std::string_view format) { return invalidPaletteArguments(base::Sprintf(format, def.Name)); };
  if (arg.Kind == PaletteArgumentKind::None) return fail("argument %q is null");
  if (def.Type == "int") {
    int64_t value = 0;
    if (arg.Kind == PaletteArgumentKind::Int) {
      value = arg.Int;
    } else if (arg.Kind == PaletteArgumentKind::Float) {
      if (!std::isfinite(arg.Float) || std::trunc(arg.Float) != arg.Float) return fail("argument %q must be int");
      // [-2^63, 2^63): both bounds are exact doubles.
      if (arg.Float < -9223372036854775808.0 || arg.Float >= 9223372036854775808.0) {
        return fail("argument %q out of int64 range");
      }
      value = static_cast<int64_t>(arg.Float);
    } else {
      return fail("argument %q must be int");
    }
    if (base::Error err = checkNumericBounds(static_cast<double>(value), def)) return err;
    return paletteValue(value);
  }
  if (def.Type == "float") {
    double value = 0;
    if (arg.Kind == PaletteArgumentKind::Int) {
      value = static_cast<double>(arg.Int);
    } else if (arg.Kind == PaletteArgumentKind::Float) {
      value = arg.Float;
    } else {
      return fail("argument %q must be float");
    }
    if (!std::isfinite(value)) return fail("argument %q must be finite float");
    if (base::Error err = checkNumericBounds(value, def)) return err;
    return paletteValue(value);
  }
  if (def.Type == "bool") {
    if (arg.Kind != PaletteArgumentKind::Bool) return fail("argument %q must be bool");
    return paletteValue(arg.Bool);
  }
  if (def.Type == "string") {
    if (arg.Kind != PaletteArgumentKind::String) return fail("argument %q must be string");
    if (!def.Options.empty() && std::find(def.Options.begin(), def.Options.end(), arg.String) == def.Options.end()) {
      return fail("argument %q not in options");
    }
    return paletteValue(arg.String);
  }
  return fail("argument %q has unsupported type");
}

base::Result<paletteValues> validatePaletteArguments(const std::vector<paletteParamDef>& defs,
                                                     const std::map<std::string, PaletteArgument>& args) {
  if (defs.empty()) {
    if (args.empty()) return paletteValues{};
    return invalidPaletteArguments("unexpected arguments");
  }
  paletteValues out;
  for (const paletteParamDef& d : defs) {
    auto it = args.find(d.Name);
    if (it == args.end()) return invalidPaletteArguments(base::Sprintf("missing argument %q", d.Name));
    base::Result<paletteValue> value = decodePaletteArgument(it->second, d);
    if (!value) return value.error();
    out.emplace(d.Name, std::move(*value));
  }
  std::string extra;  // the map keeps names sorted
  for (const auto& [name, arg] : args) {
    if (out.contains(name)) continue;
    extra += (extra.empty() ? "" : ", ") + name;
  }
  if (!extra.empty()) return invalidPaletteArguments(base::Sprintf("unexpected arguments: %s", extra));
  return out;
}

}  // namespace detail

std::string_view String(SessionCommand cmd) {
  const auto& texts = detail::registry().texts;
  auto it = texts.find(static_cast<int>(cmd));
  return it == texts.end() ? std::string_view("unknown") : it->second;
}

base::Error SessionService::CmdExecuteSessionCommand(const base::Context& ctx, const std::string& session_id,
                                                     const std::string& palette_id, const std::string& pane_id,
                                                     uint32_t pane_index,
                                                     const std::map<std::string, PaletteArgument>& args) const {
  auto body = [&]() -> base::Error {
    if (!hub) return ErrSessionServiceHubNil;
    const std::string_view id = base::text::TrimSpace(palette_id);
    if (id.empty()) return ErrInvalidRequestBody;
    const detail::paletteCommandSpec* spec = detail::lookupPaletteCommand(id);
    if (spec == nullptr) return ErrUnknownPaletteCommand;
    if (spec->requiresPane && base::text::TrimSpace(pane_id).empty()) return ErrPaneIDRequired;
    base::Result<detail::paletteValues> values = detail::validatePaletteArguments(spec->params, args);
    if (!values) return values.error();
    return spec->exec(*this, ctx, session_id, pane_id, pane_index, *values);
  };
  const std::string detail_text = base::Sprintf("command_id=%q pane_id=%q pane_index=%d args=%d", palette_id, pane_id,
                                                pane_index, args.size());
  return detail::loggedControlAction(*this, session_id, "execute_session_command", detail_text, body);
}

}  // namespace corvanta::ptyorch
