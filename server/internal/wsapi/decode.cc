#include "server/internal/wsapi/decode.h"

#include <limits>
#include <utility>

#include "base/format/format.h"
#include "server/internal/applog/applog.h"
#include "server/internal/multiplexproto/opaque.h"
#include "server/internal/wirepb/terminal.pb.h"
#include "server/internal/wirepb/values.h"

namespace corvanta::wsapi::detail {
namespace {

base::Error checkIdentifier(std::string_view value, std::string_view field) {
  return multiplexproto::ValidateOpaqueString(value, field, kTerminalIdentityBytes);
}

base::Error invalid(std::string_view what) { return base::Errorf("%w: %s", ErrInvalidTerminalMessage, what); }

enum class fieldRule { kRequired, kOptionalOrRequired, kAbsent };

// One of the five naming fields of a target: its name, whether it is
// present, its value and where the decoded value goes.
struct targetField {
  std::string_view name;
  bool present;
  const std::string* value;
  std::string* out;
};

base::Error checkTargetField(const targetField& f, fieldRule rule, bool allowPartial, std::string_view backend) {
  if (rule == fieldRule::kAbsent) {
    if (f.present) return base::Errorf("target %s is not valid for backend %s", f.name, backend);
    return {};
  }
  if (!f.present) {
    if (rule == fieldRule::kOptionalOrRequired && allowPartial) return {};
    return base::Errorf("target %s is required", f.name);
  }
  if (auto err = checkIdentifier(*f.value, f.name)) return err;
  *f.out = *f.value;
  return {};
}

}  // namespace

base::Result<std::pair<uint16_t, uint16_t>> decodeTerminalSize(uint32_t cols, uint32_t rows) {
  constexpr uint32_t kMax = std::numeric_limits<uint16_t>::max();
  if (cols < 1 || cols > kMax || rows < 1 || rows > kMax) return invalid("terminal size");
  return std::pair<uint16_t, uint16_t>(static_cast<uint16_t>(cols), static_cast<uint16_t>(rows));
}

base::Result<TerminalTargetV3> decodeTerminalTargetShape(const wire::TerminalTarget& t, bool allowPartial) {
  if (auto err = checkIdentifier(t.server_id(), "server_id")) return err;
  if (auto err = checkIdentifier(t.backend(), "backend")) return err;
  if (auto err = checkIdentifier(t.backend_instance_id(), "backend_instance_id")) return err;

  TerminalTargetV3 out;
  out.ServerID = t.server_id();
  out.Backend = t.backend();
  out.BackendInstanceID = t.backend_instance_id();
  const targetField session{"session_id", t.has_session_id(), &t.session_id(), &out.SessionID};
  const targetField window{"window_id", t.has_window_id(), &t.window_id(), &out.WindowID};
  const targetField space{"space_id", t.has_space_id(), &t.space_id(), &out.SpaceID};
  const targetField tab{"tab_id", t.has_tab_id(), &t.tab_id(), &out.TabID};
  const targetField pane{"pane_id", t.has_pane_id(), &t.pane_id(), &out.PaneID};

  using R = fieldRule;
  std::vector<std::pair<const targetField*, R>> checks;
  const std::string& b = t.backend();
  if (b == wirepb::kBackendTmux || b == wirepb::kBackendHC) {
    checks = {{&session, R::kRequired},
              {&window, R::kOptionalOrRequired},
              {&pane, R::kOptionalOrRequired},
              {&space, R::kAbsent},
              {&tab, R::kAbsent}};
  } else if (b == wirepb::kBackendHerdr || b == wirepb::kBackendLuvus) {
    checks = {{&space, R::kRequired},
              {&tab, R::kOptionalOrRequired},
              {&pane, R::kOptionalOrRequired},
              {&session, R::kAbsent},
              {&window, R::kAbsent}};
  } else if (b == wirepb::kBackendShell) {
    checks = {{&session, R::kRequired}, {&window, R::kAbsent}, {&space, R::kAbsent}, {&tab, R::kAbsent},
              {&pane, R::kAbsent}};
  } else {
    return base::Errorf("unsupported target backend %q", b);
  }
  std::vector<base::Error> failures;
  for (const auto& [field, rule] : checks) {
    if (auto err = checkTargetField(*field, rule, allowPartial, b)) failures.push_back(err);
  }
  if (!failures.empty()) return base::Join(std::move(failures));
  return out;
}

base::Result<TerminalTargetV3> decodeRequiredTarget(const wire::TerminalTarget* target) {
  if (!target) return invalid("target is required");
  return decodeTerminalTargetShape(*target, false);
}

TerminalHostAppearanceDataV3 decodeTerminalHostAppearance(const wire::TerminalHostAppearance* appearance) {
  TerminalHostAppearanceDataV3 out;
  if (!appearance) return out;
  if (appearance->has_palette()) {
    const auto& p = appearance->palette();
    std::vector<std::string> ansi(p.ansi().begin(), p.ansi().end());
    auto palette = hostcolors::ParsePalette(p.foreground(), p.background(), ansi);
    if (palette.ok()) {
      out.Palette = *palette;
    } else {
      applog::Warn("WS", "host color palette ignored: %v", palette.error());
    }
  }
  switch (appearance->ui_appearance()) {
    case wire::TERMINAL_UI_APPEARANCE_DARK:
      out.UIAppearance = "dark";
      break;
    case wire::TERMINAL_UI_APPEARANCE_LIGHT:
      out.UIAppearance = "light";
      break;
    default:
      break;
  }
  return out;
}

base::Result<TerminalOpenDataV3> decodeTerminalOpen(const wire::TerminalOpen& open) {
  TerminalOpenDataV3 out;
  for (int cap : open.caps()) {
    if (auto name = capabilityName(cap)) out.Caps.emplace_back(*name);
  }
  out.Reason = open.reason() == wire::TERMINAL_OPEN_REASON_AUTO_RECONNECT ? "auto_reconnect" : "user_entry";
  out.HostAppearance = decodeTerminalHostAppearance(open.has_host_appearance() ? &open.host_appearance() : nullptr);
  auto size = decodeTerminalSize(open.cols(), open.rows());
  if (!size.ok()) return size.error();
  out.Cols = size->first;
  out.Rows = size->second;
  if (open.has_target()) {
    auto target = decodeTerminalTargetShape(open.target(), true);
    if (!target.ok()) return target.error();
    out.Target = std::move(*target);
  }

  int present = 0;
  const std::pair<std::string_view, const std::string*> identity[] = {
      {"sid", open.has_sid() ? &open.sid() : nullptr},
      {"backend", open.has_backend() ? &open.backend() : nullptr},
      {"backend_instance_id", open.has_backend_instance_id() ? &open.backend_instance_id() : nullptr},
  };
  for (const auto& [name, value] : identity) {
    if (!value) continue;
    ++present;
    if (auto err = checkIdentifier(*value, name)) return err;
  }
  if (present == 0) return out;
  if (present < 3) return base::New("terminal open session identity needs sid, backend and backend_instance_id together");
  out.SID = open.sid();
  out.Backend = open.backend();
  out.BackendInstanceID = open.backend_instance_id();
  if (out.Target && (out.Target->Backend != out.Backend || out.Target->BackendInstanceID != out.BackendInstanceID ||
                     terminalSessionKey(*out.Target) != out.SID)) {
    return base::New("terminal open session identity does not match target");
  }
  return out;
}

base::Result<TerminalInputDataV3> decodeTerminalInput(const wire::TerminalInput& input) {
  TerminalInputDataV3 out;
  switch (input.kind_case()) {
    case wire::TerminalInput::kText:
      out.Kind = "text";
      out.Text = input.text();
      return out;
    case wire::TerminalInput::kPaste:
      out.Kind = "paste";
      out.Text = input.paste();
      return out;
    case wire::TerminalInput::kKey:
      if (input.key().key().empty()) break;
      out.Kind = "key";
      out.Key = input.key().key();
      return out;
    case wire::TerminalInput::kBytes:
      if (input.bytes().empty() || input.bytes().size() > kTerminalInputBytes) break;
      out.Kind = "bytes";
      out.Data = input.bytes();
      return out;
    case wire::TerminalInput::kMouse: {
      const auto& m = input.mouse();
      if (m.button() > 255 || m.col() > 65535 || m.row() > 65535) break;
      out.Kind = "mouse";
      out.Button = static_cast<uint8_t>(m.button());
      out.Col = static_cast<uint16_t>(m.col());
      out.Row = static_cast<uint16_t>(m.row());
      return out;
    }
    case wire::TerminalInput::kScroll: {
      const auto& s = input.scroll();
      if (s.steps() < 1) break;
      if (s.direction() == wire::TERMINAL_SCROLL_DIRECTION_UP) {
        out.Direction = "up";
      } else if (s.direction() == wire::TERMINAL_SCROLL_DIRECTION_DOWN) {
        out.Direction = "down";
      } else {
        break;
      }
      out.Kind = "scroll";
      out.Steps = s.steps();
      return out;
    }
    case wire::TerminalInput::kCopyMode:
      switch (input.copy_mode()) {
        case wire::TERMINAL_COPY_MODE_ACTION_ENTER:
          out.Action = "enter";
          break;
        case wire::TERMINAL_COPY_MODE_ACTION_EXIT:
          out.Action = "exit";
          break;
        case wire::TERMINAL_COPY_MODE_ACTION_HALFPAGE_UP:
          out.Action = "halfpage-up";
          break;
        case wire::TERMINAL_COPY_MODE_ACTION_HALFPAGE_DOWN:
          out.Action = "halfpage-down";
          break;
        default:
          return invalid("input");
      }
      out.Kind = "copy_mode";
      return out;
    case wire::TerminalInput::kSubmission: {
      const auto& s = input.submission();
      if (auto err = checkIdentifier(s.submission_id(), "submission_id")) return err;
      out.Kind = "submission";
      out.SubmissionID = s.submission_id();
      out.Text = s.text();
      out.Bracketed = s.bracketed();
      out.Submit = s.submit();
      return out;
    }
    default:
      break;
  }
  return invalid("input");
}

decodedTerminalMessage decodeTerminalClientMessage(const wire::TerminalClientMessage& msg) {
  decodedTerminalMessage out;
  out.terminalID = msg.terminal_id();
  out.generation = msg.generation();
  if (auto err = checkIdentifier(msg.terminal_id(), "terminal_id")) {
    out.err = err;
    return out;
  }
  auto fail = [&out](base::Error err) -> decodedTerminalMessage& {
    out.err = std::move(err);
    return out;
  };
  switch (msg.body_case()) {
    case wire::TerminalClientMessage::kOpen: {
      out.kind = "open";
      auto open = decodeTerminalOpen(msg.open());
      if (!open.ok()) return fail(open.error());
      out.data = std::move(*open);
      return out;
    }
    case wire::TerminalClientMessage::kSwitchTarget: {
      out.kind = "switch_target";
      auto target = decodeRequiredTarget(msg.switch_target().has_target() ? &msg.switch_target().target() : nullptr);
      if (!target.ok()) return fail(target.error());
      out.data = TerminalSwitchTargetDataV3{std::move(*target)};
      return out;
    }
    case wire::TerminalClientMessage::kScreenPresented: {
      out.kind = "screen_presented";
      const auto& sp = msg.screen_presented();
      TerminalScreenPresentedDataV3 rec;
      if (sp.phase() == wire::TERMINAL_SCREEN_PHASE_TARGET) {
        rec.Phase = "target";
      } else if (sp.phase() == wire::TERMINAL_SCREEN_PHASE_RECOVERY) {
        rec.Phase = "recovery";
      } else {
        return fail(invalid("screen_presented phase"));
      }
      auto target = decodeRequiredTarget(sp.has_target() ? &sp.target() : nullptr);
      if (!target.ok()) return fail(target.error());
      rec.Target = std::move(*target);
      rec.FinalSeq = sp.final_seq();
      out.data = std::move(rec);
      return out;
    }
    case wire::TerminalClientMessage::kInput: {
      out.kind = "input";
      auto input = decodeTerminalInput(msg.input());
      if (!input.ok()) return fail(input.error());
      out.data = std::move(*input);
      return out;
    }
    case wire::TerminalClientMessage::kCancel:
      out.kind = "cancel";
      out.data = TerminalCancelDataV3{msg.cancel().reason()};
      return out;
    case wire::TerminalClientMessage::kResize: {
      out.kind = "req_resize";
      const auto& r = msg.resize();
      auto size = decodeTerminalSize(r.cols(), r.rows());
      if (!size.ok()) return fail(size.error());
      TerminalResizeDataV3 rec{size->first, size->second, std::nullopt, r.seq()};
      if (r.has_lock_tty_size()) rec.LockTTYSize = r.lock_tty_size();
      out.data = rec;
      return out;
    }
    case wire::TerminalClientMessage::kVisibility:
      out.kind = "visibility";
      out.data = TerminalVisibilityDataV3{msg.visibility().visible()};
      return out;
    case wire::TerminalClientMessage::kSetBg:
      out.kind = "set_bg";
      out.data = TerminalSetBgDataV3{msg.set_bg().bg()};
      return out;
    case wire::TerminalClientMessage::kPageEntered:
      out.kind = "page_entered";
      out.data = TerminalPageEnteredDataV3{};
      return out;
    case wire::TerminalClientMessage::kHistorySnapshot: {
      out.kind = "history_snapshot";
      const std::string& id = msg.history_snapshot().request_id();
      if (auto err = checkIdentifier(id, "request_id")) return fail(err);
      out.data = TerminalHistorySnapshotDataV3{id};
      return out;
    }
    case wire::TerminalClientMessage::kHostAppearance:
      out.kind = "host_appearance";
      out.data = decodeTerminalHostAppearance(&msg.host_appearance());
      return out;
    default:
      return out;
  }
}

}  // namespace corvanta::wsapi::detail
