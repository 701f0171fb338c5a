#include "server/internal/shellsession/terminal.h"

#include <gtest/gtest.h>

#include "server/internal/wsapi/target.h"
#include "testing/tempdir.h"

namespace corvanta::shellsession {
namespace {

using wsapi::TerminalTargetV3;

wsapi::TerminalInputDataV3 In(std::string kind, void (*fill)(wsapi::TerminalInputDataV3&) = nullptr) {
  wsapi::TerminalInputDataV3 in;
  in.Kind = std::move(kind);
  if (fill) fill(in);
  return in;
}

std::string Code(const base::Error& err) { return err ? wsapi::detail::terminalErrorCode(err) : "ok"; }

struct Shell {
  corvanta::testing::TempDir home;
  std::shared_ptr<Service> service;
  std::shared_ptr<TerminalProvider> provider;
  TerminalTargetV3 target;

  Shell() {
    std::string h = home.path();
    service = NewService("xterm-256color", "C.UTF-8", [h](const std::string& name) -> std::optional<std::string> {
      if (name == "SHELL") return "/bin/sh";
      if (name == "HOME") return h;
      return std::nullopt;
    });
    auto created = service->Create(base::Background(), "", "");
    EXPECT_TRUE(created.ok());
    provider = std::make_shared<TerminalProvider>(service, "srv");
    target = {"srv", "shell", service->BackendInstanceID(), "sh-1", "", "", "", ""};
  }
  // Ends the shell and joins its tasks, also where a test leaves it running.
  ~Shell() { service->Close(); }
  std::shared_ptr<wsapi::TerminalLease> Open() {
    auto r = provider->OpenTerminal(base::Background(), "t1");
    EXPECT_FALSE(r.err);
    return r.lease;
  }
  ptyproc::Size Size() { return service->Lookup("sh-1")->session->Core()->CurrentSize(); }
};

// Reads output until `want` shows up or the queue ends; returns all of it
// and the condition that ended it (null when `want` was found).
std::pair<std::string, base::Error> ReadUntil(const base::Chan<wsapi::TerminalOutput>& out, const std::string& want) {
  std::string got;
  for (;;) {
    auto o = out.Recv();
    if (!o) return {got, base::New("queue closed")};
    if (o->Err) return {got, o->Err};
    got += o->Data;
    if (!want.empty() && got.find(want) != std::string::npos) return {got, base::Error()};
  }
}

TEST(ShellTerminalTest, ShellRunsEndToEnd) {
  Shell sh;
  auto resolved = sh.provider->ResolveOpenTargetInSession(base::Background(),
                                                          {"shell", sh.service->BackendInstanceID(), "sh-1"}, {});
  ASSERT_TRUE(resolved.ok()) << resolved.error().Message();
  EXPECT_EQ(*resolved, sh.target);

  auto lease = sh.Open();
  auto screen = lease->SelectTarget(base::Background(), sh.target, 100, 30, false);
  ASSERT_TRUE(screen.ok()) << screen.error().Message();
  EXPECT_TRUE(screen->Screen.starts_with(FallbackNotice()));
  EXPECT_EQ(sh.Size(), (ptyproc::Size{100, 30}));

  // A second, locked viewer decides the size until it goes to the background.
  auto other = sh.Open();
  ASSERT_TRUE(other->SelectTarget(base::Background(), sh.target, 60, 20, true).ok());
  EXPECT_EQ(sh.Size(), (ptyproc::Size{60, 20}));
  EXPECT_EQ(Code(other->Visibility(base::Background(), sh.target, false)), "ok");
  EXPECT_EQ(sh.Size(), (ptyproc::Size{100, 30}));
  EXPECT_EQ(Code(other->SelectTarget(base::Background(), sh.target, 0, 20, true).error()), "invalid_target");
  EXPECT_EQ(Code(other->Close(base::Background())), "ok");
  EXPECT_EQ(Code(other->Input(base::Background(), sh.target,
                              In("text", [](wsapi::TerminalInputDataV3& i) { i.Text = "x"; }))),
            "target_not_owned");

  wsapi::TerminalInputDataV3 text =
      In("text", [](wsapi::TerminalInputDataV3& i) { i.Text = "echo corvanta-$((40+2))"; });
  ASSERT_EQ(Code(lease->Input(base::Background(), sh.target, text)), "ok");
  ASSERT_EQ(Code(lease->Input(base::Background(), sh.target,
                              In("key", [](wsapi::TerminalInputDataV3& i) { i.Key = "Enter"; }))),
            "ok");
  auto [got, err] = ReadUntil(screen->Output, "corvanta-42");
  EXPECT_FALSE(err) << err.Message() << "\n" << got;

  // Submissions need a pane that can take them; a plain shell cannot.
  EXPECT_EQ(Code(lease->Input(base::Background(), sh.target,
                              In("submission", [](wsapi::TerminalInputDataV3& i) { i.Text = "x"; }))),
            "invalid_target");

  ASSERT_EQ(Code(lease->Input(base::Background(), sh.target,
                              In("paste", [](wsapi::TerminalInputDataV3& i) { i.Text = "exit\r"; }))),
            "ok");
  auto [rest, end] = ReadUntil(screen->Output, "");
  EXPECT_TRUE(base::Is(end, wsapi::ErrEndOfInput)) << end.Message();
  EXPECT_FALSE(screen->Output.Recv());
  EXPECT_EQ(Code(lease->Input(base::Background(), sh.target, text)), "target_not_found");
  EXPECT_EQ(Code(lease->Close(base::Background())), "ok");
}

// Closing a lease lets go of the shell's size and output; the shell runs on.
TEST(ShellTerminalTest, ClosedLeaseLeavesTheShellRunning) {
  Shell sh;
  auto keep = sh.Open();
  ASSERT_TRUE(keep->SelectTarget(base::Background(), sh.target, 100, 30, false).ok());
  auto lease = sh.Open();
  auto screen = lease->SelectTarget(base::Background(), sh.target, 70, 20, true);
  ASSERT_TRUE(screen.ok());
  EXPECT_EQ(sh.Size(), (ptyproc::Size{70, 20}));
  EXPECT_EQ(Code(lease->Close(base::Background())), "ok");
  EXPECT_EQ(sh.Size(), (ptyproc::Size{100, 30}));
  auto [got, err] = ReadUntil(screen->Output, "never");
  EXPECT_EQ(err.Message(), "queue closed");
  auto live = sh.service->Lookup("sh-1");
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->session->Core()->Exited.load());
  EXPECT_EQ(Code(lease->SelectTarget(base::Background(), sh.target, 70, 20, true).error()), "backend_unavailable");
  EXPECT_EQ(Code(keep->Input(base::Background(), sh.target,
                             In("text", [](wsapi::TerminalInputDataV3& i) { i.Text = "true\r"; }))),
            "ok");
}

// Output that piled up in the history while the pump was away reaches the
// channel joined into pieces of at most one output frame, in order.
TEST(ShellTerminalTest, SmallChunksLeaveJoinedAndInOrder) {
  Shell sh;
  auto lease = sh.Open();
  auto screen = lease->SelectTarget(base::Background(), sh.target, 100, 30, false);
  ASSERT_TRUE(screen.ok());
  std::string data;
  for (int i = 0; data.size() < 300000; i++) data += "<" + std::to_string(i) + ">";
  data += "END-OF-PILE";
  // One append of 1,000-byte chunks: the pump finds them all at once.
  sh.service->Lookup("sh-1")->session->Core()->Proc.History->AppendSplit(data, 1000);
  std::string got;
  int pieces = 0;
  while (got.find("END-OF-PILE") == std::string::npos) {
    auto o = screen->Output.Recv();
    ASSERT_TRUE(o && !o->Err);
    EXPECT_LE(o->Data.size(), 65536u);
    got += o->Data;
    ++pieces;
  }
  EXPECT_NE(got.find(data), std::string::npos);
  // 301 chunks; the shell's own prompt may add a few entries.
  EXPECT_LT(pieces, 20);
  EXPECT_EQ(Code(lease->Close(base::Background())), "ok");
}

TEST(ShellTerminalTest, TargetsOfAnotherShapeOrRunAreRefused) {
  Shell sh;
  struct Case {
    const char* name;
    void (*edit)(TerminalTargetV3&);
    const char* code;
  } cases[] = {
      {"pane", [](TerminalTargetV3& t) { t.PaneID = "%1"; }, "invalid_target"},
      {"server", [](TerminalTargetV3& t) { t.ServerID = "other"; }, "invalid_target"},
      {"backend", [](TerminalTargetV3& t) { t.Backend = "tmux"; }, "invalid_target"},
      {"instance", [](TerminalTargetV3& t) { t.BackendInstanceID = "shell:old"; }, "stale_backend_instance"},
      {"missing", [](TerminalTargetV3& t) { t.SessionID = "sh-9"; }, "target_not_found"},
  };
  for (const auto& c : cases) {
    TerminalTargetV3 t = sh.target;
    c.edit(t);
    EXPECT_EQ(Code(sh.provider->ValidateTarget(base::Background(), t)), c.code) << c.name;
  }
  EXPECT_EQ(Code(sh.provider->ValidateTarget(base::Background(), sh.target)), "ok");
}

TEST(ShellTerminalTest, InputEncoding) {
  struct Case {
    wsapi::TerminalInputDataV3 in;
    const char* want;  // null: refused with invalid_target
  } cases[] = {
      {In("mouse",
          [](wsapi::TerminalInputDataV3& i) {
            i.Button = 0;
            i.Col = 0;
            i.Row = 0;
          }),
       "\x1b[<0;1;1M"},
      {In("mouse",
          [](wsapi::TerminalInputDataV3& i) {
            i.Button = 0;
            i.Col = 0;
          }),
       nullptr},
      {In("paste",
          [](wsapi::TerminalInputDataV3& i) {
            i.Text = "a\nb";
            i.Bracketed = true;
          }),
       "a\nb"},
      {In("bytes", [](wsapi::TerminalInputDataV3& i) { i.Data = "\x03"; }), "\x03"},
      {In("bytes"), nullptr},
      {In("key", [](wsapi::TerminalInputDataV3& i) { i.Key = " Return "; }), "\r"},
      {In("key", [](wsapi::TerminalInputDataV3& i) { i.Key = "ctrl+c"; }), "\x03"},
      {In("key", [](wsapi::TerminalInputDataV3& i) { i.Key = "alt+left"; }), "\x1b[1;3D"},
      {In("key", [](wsapi::TerminalInputDataV3& i) { i.Key = "PageUp"; }), "\x1b[5~"},
      {In("key", [](wsapi::TerminalInputDataV3& i) { i.Key = "home"; }), nullptr},
      {In("scroll", [](wsapi::TerminalInputDataV3& i) { i.Direction = "up"; }), nullptr},
      {In("copy_mode", [](wsapi::TerminalInputDataV3& i) { i.Action = "enter"; }), nullptr},
      {In("submission",
          [](wsapi::TerminalInputDataV3& i) {
            i.Text = "hi";
            i.Submit = true;
          }),
       nullptr},
  };
  for (const auto& c : cases) {
    auto got = shellTerminalInput(c.in);
    if (!c.want) {
      EXPECT_EQ(Code(got.error()), "invalid_target") << c.in.Kind << " " << c.in.Key;
    } else {
      ASSERT_TRUE(got.ok()) << c.in.Kind << " " << c.in.Key;
      EXPECT_EQ(*got, c.want) << c.in.Kind << " " << c.in.Key;
    }
  }
}

}  // namespace
}  // namespace corvanta::shellsession
