// Terminal targets, failure codes and the decoding of client messages.
#include <gtest/gtest.h>

#include "base/context/context.h"
#include "server/internal/wirepb/terminal.pb.h"
#include "server/internal/wsapi/decode.h"
#include "server/internal/wsapi/target.h"

namespace corvanta::wsapi::detail {
namespace {

wire::TerminalTarget wireTarget(std::string backend) {
  wire::TerminalTarget t;
  t.set_server_id("srv");
  t.set_backend(std::move(backend));
  t.set_backend_instance_id("inst");
  return t;
}

TEST(Vocabulary, WireTargetAndSessionKey) {
  TerminalTargetV3 tmux{"srv", "tmux", "inst", "$1", "@2", "", "", "%3"};
  auto w = terminalTargetToWire(tmux);
  EXPECT_TRUE(w.has_session_id() && w.has_window_id() && w.has_pane_id());
  EXPECT_FALSE(w.has_space_id() || w.has_tab_id());

  TerminalTargetV3 luvus{"srv", "luvus", "inst", "ignored", "", "sp", "tab", "p"};
  EXPECT_EQ(stringSessionTarget(luvus).SessionID, "sp");
  EXPECT_EQ(StringSessionTarget(tmux).SessionID, "$1");
}

TEST(Vocabulary, ErrorCodes) {
  const base::Error stale = NewTerminalTargetError(kCodeStaleBackendInstance);
  struct Case {
    base::Error err;
    std::string code;
  } cases[] = {
      {base::Error(), "backend_unavailable"},
      {base::New("boom"), "backend_unavailable"},
      {NewTerminalTargetError(kCodeRenderTimeout), "backend_unavailable"},
      {NewTerminalTargetError("made_up"), "backend_unavailable"},
      {base::Errorf("select: %w", stale), "stale_backend_instance"},
      {ErrTerminalOwnerDisplaced, "target_not_owned"},
      {base::Errorf("x: %w", ErrTerminalOwnerDisplaced), "target_not_owned"},
      {base::Error(std::make_shared<terminalFocusUncertainError>(base::ErrCanceled)), "backend_unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalErrorCode(c.err), c.code) << c.err.Message();

  EXPECT_EQ(stale.Message(), "stale_backend_instance");
  EXPECT_EQ(ErrTerminalOwnerDisplaced.Message(), "target_not_owned");
  EXPECT_EQ(failureCodeValue("made_up"), wire::TERMINAL_SWITCH_FAILURE_CODE_BACKEND_UNAVAILABLE);
  EXPECT_EQ(failureCodeValue("recovery_failed"), wire::TERMINAL_SWITCH_FAILURE_CODE_RECOVERY_FAILED);

  const base::Error plain = base::New("plain");
  EXPECT_EQ(AttachBackendFailures(plain, {}), plain);
  transport::SessionBackendFailureDTO f;
  f.Backend = "tmux";
  auto attached = AttachBackendFailures(plain, {f});
  auto* te = base::As<TerminalTargetError>(attached);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Code, "backend_unavailable");
  ASSERT_EQ(te->BackendFailures.size(), 1u);
  auto kept = AttachBackendFailures(NewTerminalTargetError("made_up"), {f});
  EXPECT_EQ(base::As<TerminalTargetError>(kept)->Code, "made_up");
}

TEST(Decode, TargetShapes) {
  struct Case {
    std::string name;
    wire::TerminalTarget target;
    bool partial;
    std::string err;  // "" for success
  };
  auto with = [](wire::TerminalTarget t, auto fn) {
    fn(t);
    return t;
  };
  std::vector<Case> cases = {
      {"tmux session only, in an open", with(wireTarget("tmux"), [](auto& t) { t.set_session_id("$1"); }), true, ""},
      {"tmux session only, in a switch", with(wireTarget("tmux"), [](auto& t) { t.set_session_id("$1"); }), false,
       "target window_id is required\ntarget pane_id is required"},
      {"tmux with an empty space id", with(wireTarget("tmux"),
                                           [](auto& t) {
                                             t.set_session_id("$1");
                                             t.set_space_id("");
                                           }),
       true, "target space_id is not valid for backend tmux"},
      {"herdr needs its space", with(wireTarget("herdr"), [](auto& t) { t.set_session_id("x"); }), true,
       "target space_id is required\ntarget session_id is not valid for backend herdr"},
      {"shell", with(wireTarget("shell"), [](auto& t) { t.set_session_id("sh-1"); }), false, ""},
      {"unknown backend", with(wireTarget("zsh"), [](auto& t) { t.set_session_id("s"); }), true,
       "unsupported target backend \"zsh\""},
      {"empty server id", with(wireTarget("tmux"), [](auto& t) { t.set_server_id(""); }), true,
       "server_id must not be empty"},
      {"control character", with(wireTarget("tmux"), [](auto& t) { t.set_session_id("a\x01"); }), true,
       "session_id contains control characters"},
  };
  for (const auto& c : cases) {
    auto got = decodeTerminalTargetShape(c.target, c.partial);
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.err) << c.name;
  }
}

TEST(Decode, Messages) {
  auto msg = [](auto fill) {
    wire::TerminalClientMessage m;
    m.set_terminal_id("t1");
    m.set_generation(3);
    fill(m);
    return m;
  };
  struct Case {
    std::string name;
    wire::TerminalClientMessage m;
    std::string kind;
    std::string err;
  };
  std::vector<Case> cases = {
      {"no body", msg([](auto&) {}), "", ""},
      {"empty terminal id", msg([](auto& m) { m.set_terminal_id(""); }), "", "terminal_id must not be empty"},
      {"resize 0 cols", msg([](auto& m) { m.mutable_resize()->set_rows(1); }), "req_resize",
       "invalid terminal message: terminal size"},
      {"resize 65536 rows",
       msg([](auto& m) {
         m.mutable_resize()->set_cols(1);
         m.mutable_resize()->set_rows(65536);
       }),
       "req_resize", "invalid terminal message: terminal size"},
      {"resize 1x65535",
       msg([](auto& m) {
         m.mutable_resize()->set_cols(1);
         m.mutable_resize()->set_rows(65535);
       }),
       "req_resize", ""},
      {"bytes 32768", msg([](auto& m) { m.mutable_input()->set_bytes(std::string(32768, 'x')); }), "input", ""},
      {"bytes 32769", msg([](auto& m) { m.mutable_input()->set_bytes(std::string(32769, 'x')); }), "input",
       "invalid terminal message: input"},
      {"bytes empty", msg([](auto& m) { m.mutable_input()->set_bytes(""); }), "input",
       "invalid terminal message: input"},
      {"mouse at origin", msg([](auto& m) { m.mutable_input()->mutable_mouse(); }), "input", ""},
      {"scroll 0 steps",
       msg([](auto& m) { m.mutable_input()->mutable_scroll()->set_direction(wire::TERMINAL_SCROLL_DIRECTION_UP); }),
       "input", "invalid terminal message: input"},
      {"scroll without direction", msg([](auto& m) { m.mutable_input()->mutable_scroll()->set_steps(1); }), "input",
       "invalid terminal message: input"},
      {"empty key", msg([](auto& m) { m.mutable_input()->mutable_key(); }), "input",
       "invalid terminal message: input"},
      {"submission without id", msg([](auto& m) { m.mutable_input()->mutable_submission()->set_text("x"); }),
       "input", "submission_id must not be empty"},
      {"presented phase 0 without target", msg([](auto& m) { m.mutable_screen_presented(); }), "screen_presented",
       "invalid terminal message: screen_presented phase"},
      {"switch without target", msg([](auto& m) { m.mutable_switch_target(); }), "switch_target",
       "invalid terminal message: target is required"},
      {"open identity incomplete",
       msg([](auto& m) {
         auto* o = m.mutable_open();
         o->set_cols(80);
         o->set_rows(24);
         o->set_sid("s");
         o->set_backend("tmux");
       }),
       "open", "terminal open session identity needs sid, backend and backend_instance_id together"},
      {"open identity mismatch",
       msg([](auto& m) {
         auto* o = m.mutable_open();
         o->set_cols(80);
         o->set_rows(24);
         *o->mutable_target() = wireTarget("herdr");
         o->mutable_target()->set_space_id("sp");
         o->set_sid("other");
         o->set_backend("herdr");
         o->set_backend_instance_id("inst");
       }),
       "open", "terminal open session identity does not match target"},
      {"open identity matches herdr space",
       msg([](auto& m) {
         auto* o = m.mutable_open();
         o->set_cols(80);
         o->set_rows(24);
         *o->mutable_target() = wireTarget("herdr");
         o->mutable_target()->set_space_id("sp");
         o->set_sid("sp");
         o->set_backend("herdr");
         o->set_backend_instance_id("inst");
       }),
       "open", ""},
  };
  for (const auto& c : cases) {
    auto d = decodeTerminalClientMessage(c.m);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.err.Message(), c.err) << c.name;
    EXPECT_EQ(d.terminalID, c.m.terminal_id()) << c.name;
    EXPECT_EQ(d.generation, 3u) << c.name;
  }
}

TEST(Decode, OpenCapabilitiesReasonAndAppearance) {
  wire::TerminalOpen o;
  o.set_cols(80);
  o.set_rows(24);
  for (int v : {3, 0, 99, 3}) o.add_caps(static_cast<wire::TerminalCapability>(v));
  o.set_reason(static_cast<wire::TerminalOpenReason>(7));
  auto* p = o.mutable_host_appearance()->mutable_palette();
  p->set_foreground("#ffffff");
  p->set_background("#000000");
  for (int i = 0; i < 15; i++) p->add_ansi("#101010");  // one short: ignored
  o.mutable_host_appearance()->set_ui_appearance(wire::TERMINAL_UI_APPEARANCE_LIGHT);
  auto d = decodeTerminalOpen(o);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->Caps, (std::vector<std::string>{"terminal-input-bytes-v1", "terminal-input-bytes-v1"}));
  EXPECT_EQ(d->Reason, "user_entry");
  EXPECT_EQ(d->HostAppearance.Palette, nullptr);
  EXPECT_EQ(d->HostAppearance.UIAppearance, "light");

  p->add_ansi("#202020");
  o.set_reason(wire::TERMINAL_OPEN_REASON_AUTO_RECONNECT);
  d = decodeTerminalOpen(o);
  ASSERT_TRUE(d.ok());
  EXPECT_NE(d->HostAppearance.Palette, nullptr);
  EXPECT_EQ(d->Reason, "auto_reconnect");
}

}  // namespace
}  // namespace corvanta::wsapi::detail
