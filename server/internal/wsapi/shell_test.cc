// A real login shell behind the router, driven by a client over the wire.
#include <gtest/gtest.h>

#include "server/internal/shellsession/terminal.h"
#include "server/internal/wsapi/testfake.h"
#include "testing/tempdir.h"

namespace corvanta::wsapi {
namespace {

using namespace testfake;

wire::ClientFrame Input(const std::string& id, uint64_t gen, void (*fill)(wire::TerminalInput*)) {
  wire::ClientFrame f;
  auto* t = f.mutable_terminal();
  t->set_terminal_id(id);
  t->set_generation(gen);
  fill(t->mutable_input());
  return f;
}

TEST(ShellTerminal, TypedCommandRunsInTheShell) {
  corvanta::testing::TempDir home;
  std::string h = home.path();
  auto service =
      shellsession::NewService("xterm-256color", "C.UTF-8", [h](const std::string& name) -> std::optional<std::string> {
        if (name == "SHELL") return "/bin/sh";
        if (name == "HOME") return h;
        return std::nullopt;
      });
  ASSERT_TRUE(service->Create(base::Background(), "", "").ok());
  auto provider = std::make_shared<shellsession::TerminalProvider>(service, kServerID);
  HarnessOptions o;
  o.backend = NewTerminalBackendRouter(kServerID, {{"shell", provider}}, nullptr);
  Harness hs(o);
  auto c = hs.Dial();
  ASSERT_TRUE(c.ok());
  (void)c->Read();  // flow config

  wire::ClientFrame open = Open("t1", 1, "sh-1", service->BackendInstanceID());
  open.mutable_terminal()->mutable_open()->set_backend("shell");
  c->Send(open);
  ASSERT_TRUE(c->ReadTerminal().has_opened());
  auto begin = c->ReadTerminal();
  ASSERT_TRUE(begin.has_screen_begin()) << begin.ShortDebugString();
  const TerminalTargetV3 target{kServerID, "shell", service->BackendInstanceID(), "sh-1", "", "", "", ""};
  EXPECT_EQ(begin.screen_begin().target().session_id(), "sh-1");
  std::string screen;
  uint64_t final_seq = 0;
  for (;;) {
    auto m = c->ReadTerminal();
    if (m.has_screen_end()) {
      final_seq = m.screen_end().final_seq();
      break;
    }
    screen += m.output().data();
  }
  EXPECT_TRUE(screen.starts_with(shellsession::FallbackNotice()));
  c->Send(Presented("t1", 1, target, final_seq));

  c->Send(Input("t1", 1, [](wire::TerminalInput* i) { i->set_text("echo corvanta-$((40+2))"); }));
  c->Send(Input("t1", 1, [](wire::TerminalInput* i) { i->mutable_key()->set_key("enter"); }));
  std::string live;
  while (live.find("corvanta-42") == std::string::npos) {
    auto m = c->ReadTerminal();
    if (m.has_output()) live += m.output().data();
    ASSERT_FALSE(m.has_switch_failed()) << m.ShortDebugString();
  }
  c->ws->Close();
}

}  // namespace
}  // namespace corvanta::wsapi
