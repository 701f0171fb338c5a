// A real login shell behind the router, driven by a client over the wire.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "server/internal/shellsession/terminal.h"
#include "server/internal/wsapi/testfake.h"
#include "testing/tempdir.h"

namespace corvanta::wsapi {
namespace {

using namespace testfake;

wire::ClientFrame Input(const std::string& id, uint64_t gen, const std::function<void(wire::TerminalInput*)>& fill) {
  wire::ClientFrame f;
  auto* t = f.mutable_terminal();
  t->set_terminal_id(id);
  t->set_generation(gen);
  fill(t->mutable_input());
  return f;
}

class ShellOverWire : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string h = home.path();
    service = shellsession::NewService("xterm-256color", "C.UTF-8",
                                       [h](const std::string& name) -> std::optional<std::string> {
                                         if (name == "SHELL") return "/bin/sh";
                                         if (name == "HOME") return h;
                                         return std::nullopt;
                                       });
    ASSERT_TRUE(service->Create(base::Background(), "", "").ok());
    auto provider = std::make_shared<shellsession::TerminalProvider>(service, kServerID);
    hs = std::make_unique<Harness>(
        HarnessOptions{.backend = NewTerminalBackendRouter(kServerID, {{"shell", provider}}, nullptr)});
    target = {kServerID, "shell", service->BackendInstanceID(), "sh-1", "", "", "", ""};
  }

  // Opens the shell and presents its opening screen; returns the screen.
  std::string OpenShell(const Client& c, const std::vector<wire::TerminalCapability>& caps = {}) {
    wire::ClientFrame open = Open("t1", 1, "sh-1", service->BackendInstanceID());
    open.mutable_terminal()->mutable_open()->set_backend("shell");
    for (auto cap : caps) open.mutable_terminal()->mutable_open()->add_caps(cap);
    c.Send(open);
    auto opened = c.ReadTerminal();
    EXPECT_TRUE(opened.has_opened());
    accepted = {opened.opened().accepted_caps().begin(), opened.opened().accepted_caps().end()};
    auto begin = c.ReadTerminal();
    EXPECT_TRUE(begin.has_screen_begin()) << begin.ShortDebugString();
    seq = begin.screen_begin().base_seq();
    std::string screen;
    for (;;) {
      auto m = c.ReadTerminal();
      if (m.has_screen_end()) {
        EXPECT_EQ(m.screen_end().final_seq(), seq);
        c.Send(Presented("t1", 1, target, seq));
        EXPECT_TRUE(c.ReadTerminal().has_switch_complete());
        return screen;
      }
      EXPECT_EQ(m.output().seq(), ++seq);
      screen += m.output().data();
    }
  }

  // Live output until `want` shows up; frames must be numbered one by one.
  std::string ReadUntil(const Client& c, const std::string& want) {
    std::string live;
    while (live.find(want) == std::string::npos) {
      auto m = c.ReadTerminal();
      EXPECT_TRUE(m.has_output()) << m.ShortDebugString();
      if (!m.has_output()) break;
      EXPECT_EQ(m.output().seq(), ++seq);
      EXPECT_LE(m.output().data().size(), 65536u);
      live += m.output().data();
    }
    return live;
  }

  void Type(const Client& c, const std::string& text) {
    c.Send(Input("t1", 1, [&](wire::TerminalInput* i) { i->set_text(text); }));
    c.Send(Input("t1", 1, [](wire::TerminalInput* i) { i->mutable_key()->set_key("enter"); }));
  }

  corvanta::testing::TempDir home;
  std::shared_ptr<shellsession::Service> service;
  std::unique_ptr<Harness> hs;
  TerminalTargetV3 target;
  std::vector<int> accepted;
  uint64_t seq = 0;
};

TEST_F(ShellOverWire, TypedCommandRunsInTheShell) {
  auto c = hs->Dial();
  ASSERT_TRUE(c.ok());
  (void)c->Read();  // flow config
  EXPECT_TRUE(OpenShell(*c).starts_with(shellsession::FallbackNotice()));
  Type(*c, "echo corvanta-ok");
  ReadUntil(*c, "corvanta-ok\r\n");
  // A large burst arrives whole and in order.
  Type(*c, "seq 1 20000; echo end-$((6*7))");
  std::string burst = ReadUntil(*c, "end-42");
  EXPECT_NE(burst.find("\r\n19999\r\n20000\r\n"), std::string::npos);
  c->ws->Close();
}

// Text, pastes, bytes and keys reach the shell byte for byte: the server
// adds no paste brackets and changes nothing.
TEST_F(ShellOverWire, InputReachesTheShellExactly) {
  auto c = hs->Dial();
  ASSERT_TRUE(c.ok());
  (void)c->Read();
  OpenShell(*c, {wire::TERMINAL_CAPABILITY_INPUT_BYTES_V1});
  const std::string file = home.path() + "/got";
  Type(*c, "stty raw -echo; echo ready-$((2+3)); head -c 12 > " + file + "; stty sane; echo done-$((1+1))");
  ReadUntil(*c, "ready-5");
  c->Send(Input("t1", 1, [](wire::TerminalInput* i) { i->set_text("ab"); }));
  c->Send(Input("t1", 1, [](wire::TerminalInput* i) { i->set_paste("c\nd"); }));
  c->Send(Input("t1", 1, [](wire::TerminalInput* i) { i->set_bytes(std::string("\x01\x02\r", 3)); }));
  c->Send(Input("t1", 1, [](wire::TerminalInput* i) { i->mutable_key()->set_key("tab"); }));
  c->Send(Input("t1", 1, [](wire::TerminalInput* i) { i->mutable_key()->set_key("up"); }));
  ReadUntil(*c, "done-2");
  std::ifstream in(file, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), std::string("abc\nd\x01\x02\r\t\x1b[A", 12));
  c->ws->Close();
}

// The phone's colours reach the shell; the shell offers no history, so a
// snapshot request is a protocol error.
TEST_F(ShellOverWire, HostAppearanceReachesTheShellAndHistoryIsRefused) {
  auto c = hs->Dial();
  ASSERT_TRUE(c.ok());
  (void)c->Read();
  OpenShell(*c, {wire::TERMINAL_CAPABILITY_HISTORY_SNAPSHOT_V1, wire::TERMINAL_CAPABILITY_HOST_COLOR_REPLIES_V1});
  EXPECT_EQ(accepted, (std::vector<int>{wire::TERMINAL_CAPABILITY_TARGET_CAPABILITIES_V1,
                                        wire::TERMINAL_CAPABILITY_TARGET_SWITCH_V1,
                                        wire::TERMINAL_CAPABILITY_HOST_COLOR_REPLIES_V1}));
  wire::ClientFrame f;
  auto* t = f.mutable_terminal();
  t->set_terminal_id("t1");
  t->set_generation(1);
  auto* p = t->mutable_host_appearance()->mutable_palette();
  p->set_foreground("#102030");
  p->set_background("#fefefe");
  for (int i = 0; i < 16; i++) p->add_ansi(base::Sprintf("#0000%02x", i));
  t->mutable_host_appearance()->set_ui_appearance(wire::TERMINAL_UI_APPEARANCE_LIGHT);
  c->Send(f);
  auto session = service->Lookup("sh-1")->session;
  auto limit = Within(10 * base::Second);
  while (!session->HostPalette() && !limit.Fired()) std::this_thread::yield();
  ASSERT_TRUE(session->HostPalette());

  wire::ClientFrame h;
  h.mutable_terminal()->set_terminal_id("t1");
  h.mutable_terminal()->set_generation(1);
  h.mutable_terminal()->mutable_history_snapshot()->set_request_id("r1");
  c->Send(h);
  auto [code, text] = c->ReadClose();
  EXPECT_EQ(code, 1008);
  EXPECT_EQ(text, "invalid terminal frame");
}

}  // namespace
}  // namespace corvanta::wsapi
