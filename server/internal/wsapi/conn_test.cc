// The endpoint and the terminal protocol end to end: a client on a loopback
// socket, the real router over a fake tmux provider.
#include <gtest/gtest.h>

#include <thread>

#include "server/internal/wsapi/testfake.h"

namespace corvanta::wsapi {
namespace {

using namespace testfake;

TEST(Endpoint, RefusesWithoutSubprotocolOrPrincipal) {
  {
    Harness h;
    auto c = h.Dial({"other", "Corvanta.v3"});
    ASSERT_FALSE(c.ok());
    auto* he = base::As<netadapter::HandshakeError>(c.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->status(), 400);
    EXPECT_EQ(he->body(), "websocket subprotocol corvanta.v3 required\n");
  }
  {
    Harness h({.anonymous = true});
    auto c = h.Dial();
    ASSERT_FALSE(c.ok());
    auto* he = base::As<netadapter::HandshakeError>(c.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->status(), 401);
    EXPECT_EQ(he->body(), "Unauthorized\n");
  }
}

TEST(Endpoint, SubprotocolListAndOrigins) {
  EXPECT_TRUE(detail::selectMultiplexAppSubprotocol({"a", "x, \tcorvanta.v3 "}));
  EXPECT_FALSE(detail::selectMultiplexAppSubprotocol({"Corvanta.v3", "corvanta.v3x"}));

  struct Case {
    std::string origin, host;
    bool allowed;
  } cases[] = {
      {"", "example.com", true},
      {"corvanta://app", "example.com", true},
      {"CORVANTA://app", "example.com", true},
      {"http://Example.com", "example.com:80", true},
      {"https://example.com", "example.com:80", false},
      {"https://example.com", "EXAMPLE.com", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://other.com", "example.com", false},
      {"http://exa mple.com", "example.com", false},
      {"null", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::checkOrigin(c.origin, c.host), c.allowed) << c.origin << " vs " << c.host;
  }
}

TEST(Connection, FlowConfigFirstAndUnknownFrameAnswered) {
  Harness h;
  auto c = h.Dial();
  ASSERT_TRUE(c.ok());
  auto first = c->Read();
  ASSERT_TRUE(first.has_flow_config());
  EXPECT_EQ(first.flow_config().initial_window_bytes(), 262144);
  EXPECT_EQ(first.flow_config().initial_window_frames(), 16);
  EXPECT_EQ(first.flow_config().max_window_bytes(), 8388608);
  EXPECT_EQ(first.flow_config().max_window_frames(), 64);
  ASSERT_EQ(first.flow_config().supported_live_modes_size(), 2);
  EXPECT_EQ(first.flow_config().supported_live_modes(0), wire::LIVE_MODE_SAFE_CREDIT);

  c->Send(wire::ClientFrame());  // no case set
  auto err = c->Read();
  ASSERT_TRUE(err.has_control_error());
  EXPECT_EQ(err.control_error().code(), wire::CONTROL_ERROR_CODE_UNKNOWN_TYPE);

  // The connection still serves: a switch for an unknown terminal is answered.
  c->Send(Switch("nope", 7, Pane("s1", "%1")));
  auto t = c->ReadTerminal();
  EXPECT_EQ(t.terminal_id(), "nope");
  EXPECT_EQ(t.generation(), 7u);
  EXPECT_EQ(t.switch_failed().code(), wire::TERMINAL_SWITCH_FAILURE_CODE_UNSUPPORTED);
}

// Opening by session id: resolve, select, screen, presentation, commit; then
// live output, a refused switch, and a second channel beside the first.
TEST(Connection, OpenCommitsTargetThroughTheLease) {
  Harness h;
  auto c = h.Dial();
  ASSERT_TRUE(c.ok());
  (void)c->Read();  // flow config

  c->Send(Open("t1", 1, "s1"));
  auto opened = c->ReadTerminal();
  ASSERT_TRUE(opened.has_opened()) << opened.ShortDebugString();
  EXPECT_EQ(opened.generation(), 1u);
  EXPECT_FALSE(opened.opened().has_target());
  ASSERT_EQ(opened.opened().accepted_caps_size(), 2);
  EXPECT_EQ(opened.opened().accepted_caps(0), wire::TERMINAL_CAPABILITY_TARGET_CAPABILITIES_V1);
  EXPECT_EQ(opened.opened().accepted_caps(1), wire::TERMINAL_CAPABILITY_TARGET_SWITCH_V1);

  const TerminalTargetV3 target = Pane("s1", "%1");
  auto begin = c->ReadTerminal();
  ASSERT_TRUE(begin.has_screen_begin()) << begin.ShortDebugString();
  EXPECT_EQ(begin.screen_begin().base_seq(), 0u);
  EXPECT_EQ(begin.screen_begin().phase(), wire::TERMINAL_SCREEN_PHASE_TARGET);
  EXPECT_TRUE(begin.screen_begin().reset());
  EXPECT_EQ(begin.screen_begin().target().pane_id(), "%1");
  EXPECT_FALSE(begin.screen_begin().target().has_space_id());
  auto out = c->ReadTerminal();
  EXPECT_EQ(out.output().seq(), 1u);
  EXPECT_EQ(out.output().data(), "hello");
  auto end = c->ReadTerminal();
  ASSERT_TRUE(end.has_screen_end());
  EXPECT_EQ(end.screen_end().final_seq(), 1u);

  // A presentation that does not match is ignored; the matching one commits.
  c->Send(Presented("t1", 1, target, 9));
  c->Send(Presented("t1", 1, target, 1));
  auto complete = c->ReadTerminal();
  ASSERT_TRUE(complete.has_switch_complete()) << complete.ShortDebugString();
  EXPECT_EQ(complete.switch_complete().final_seq(), 1u);
  EXPECT_EQ(complete.switch_complete().active_target().session_id(), "s1");
  EXPECT_EQ(complete.switch_complete().accepted_caps_size(), 2);

  auto lease = h.provider->leases.RecvUntil(Within(10 * base::Second));
  ASSERT_TRUE(lease);
  (*lease)->output.Send(TerminalOutput{"live", {}});
  auto live = c->ReadTerminal();
  EXPECT_EQ(live.output().seq(), 2u);
  EXPECT_EQ(live.output().data(), "live");
  EXPECT_EQ(live.generation(), 1u);
  EXPECT_EQ((*lease)->Calls(), (std::vector<std::string>{"select %1 80x24 lock=true", "visible true"}));

  // A switch to a stale backend instance is refused from steady; the target
  // stays committed.
  c->Send(Switch("t1", 2, Pane("s1", "%1", "old-instance")));
  auto failed = c->ReadTerminal();
  ASSERT_TRUE(failed.has_switch_failed()) << failed.ShortDebugString();
  EXPECT_EQ(failed.generation(), 2u);
  EXPECT_EQ(failed.switch_failed().code(), wire::TERMINAL_SWITCH_FAILURE_CODE_STALE_BACKEND_INSTANCE);
  EXPECT_TRUE(failed.switch_failed().recovered());
  EXPECT_TRUE(failed.switch_failed().input_enabled());
  EXPECT_EQ(failed.switch_failed().active_target().session_id(), "s1");
  EXPECT_EQ(failed.switch_failed().failed_target().backend_instance_id(), "old-instance");

  // A second channel opens beside the first; an open for a missing session
  // is answered on its own channel only.
  c->Send(Open("t2", 1, "gone"));
  auto opened2 = c->ReadTerminal();
  EXPECT_EQ(opened2.terminal_id(), "t2");
  auto blocked = c->ReadTerminal();
  EXPECT_EQ(blocked.terminal_id(), "t2");
  EXPECT_EQ(blocked.switch_failed().code(), wire::TERMINAL_SWITCH_FAILURE_CODE_TARGET_NOT_FOUND);
  EXPECT_FALSE(blocked.switch_failed().recovered());
  (*lease)->output.Send(TerminalOutput{"more", {}});
  auto more = c->ReadTerminal();
  EXPECT_EQ(more.terminal_id(), "t1");
  EXPECT_EQ(more.output().seq(), 3u);

  // End of input ends the session on its channel.
  (*lease)->output.Send(TerminalOutput{"", ErrEndOfInput});
  auto ended = c->ReadTerminal();
  EXPECT_EQ(ended.switch_failed().code(), wire::TERMINAL_SWITCH_FAILURE_CODE_TARGET_NOT_FOUND);
  EXPECT_EQ(ended.switch_failed().failed_target().session_id(), "s1");
}

TEST(Connection, BadInputEndsTheConnection) {
  auto frameOf = [](const wire::ClientFrame& f) { return std::string(1, '\0') + f.SerializeAsString(); };
  wire::ClientFrame badShape = Open("t1", 1, "s1");
  {
    auto* o = badShape.mutable_terminal()->mutable_open();
    o->clear_sid();
    o->clear_backend();
    o->clear_backend_instance_id();
    auto* t = o->mutable_target();
    t->set_server_id(kServerID);
    t->set_backend("zsh");
    t->set_backend_instance_id(kInstance);
    t->set_session_id("s1");
  }
  struct Case {
    std::string name;
    std::vector<std::pair<netadapter::MessageType, std::string>> messages;
    int code;
    std::string text;
  } cases[] = {
      {"flags byte 1", {{netadapter::MessageType::kBinary, "\x01"}}, 1008, "invalid frame"},
      {"empty frame", {{netadapter::MessageType::kBinary, ""}}, 1008, "invalid frame"},
      {"text message", {{netadapter::MessageType::kText, std::string(1, '\0')}}, 1008, "invalid frame"},
      {"oversized", {{netadapter::MessageType::kBinary, std::string(65537, '\0')}}, 1009, ""},
      {"unknown target shape", {{netadapter::MessageType::kBinary, frameOf(badShape)}}, 1008,
       "invalid terminal frame"},
      {"reused channel id",
       {{netadapter::MessageType::kBinary, frameOf(Open("t1", 1, "gone"))},
        {netadapter::MessageType::kBinary, frameOf(Open("t1", 1, "gone"))}},
       1008,
       "invalid terminal frame"},
      {"open with generation 2", {{netadapter::MessageType::kBinary, frameOf(Open("t1", 2, "s1"))}}, 1008,
       "invalid terminal frame"},
      {"input for an unknown terminal",
       {{netadapter::MessageType::kBinary, [] {
           wire::ClientFrame f;
           f.mutable_terminal()->set_terminal_id("x");
           f.mutable_terminal()->mutable_input()->set_text("a");
           return std::string(1, '\0') + f.SerializeAsString();
         }()}},
       1008,
       "invalid terminal frame"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    auto c = h.Dial();
    ASSERT_TRUE(c.ok());
    // A write may fail once the server has closed; the close is what counts.
    for (const auto& [type, data] : tc.messages) (void)c->ws->WriteMessage(type, data);
    auto [code, text] = c->ReadClose();
    EXPECT_EQ(code, tc.code);
    EXPECT_EQ(text, tc.text);
    EXPECT_TRUE(h.limits->unregistered.RecvUntil(Within(10 * base::Second)));
  }
}

TEST(Connection, OpenWithoutBackendIsAnsweredUnsupported) {
  Harness h({.noBackend = true});
  auto c = h.Dial();
  ASSERT_TRUE(c.ok());
  (void)c->Read();
  c->Send(Open("t1", 1, "s1"));
  auto t = c->ReadTerminal();
  EXPECT_EQ(t.generation(), 1u);
  EXPECT_EQ(t.switch_failed().code(), wire::TERMINAL_SWITCH_FAILURE_CODE_UNSUPPORTED);
  EXPECT_FALSE(t.switch_failed().recovered());
}

// Credit is off until enabled; with credit on, output waits for the window
// and resumes as credit arrives, and a wait of 60 s ends the connection.
TEST(Connection, CreditWindowAndStarvation) {
  base::FakeClock clock;
  Harness h({.clock = &clock});
  auto c = h.Dial();
  ASSERT_TRUE(c.ok());
  auto mc = h.Accepted();
  ASSERT_TRUE(mc);
  (void)c->Read();
  c->Send(Open("t1", 1, "s1"));
  for (int i = 0; i < 4; i++) (void)c->ReadTerminal();  // opened, begin, output, end
  const TerminalTargetV3 target = Pane("s1", "%1");
  c->Send(Presented("t1", 1, target, 1));
  (void)c->ReadTerminal();
  auto lease = h.provider->leases.RecvUntil(Within(10 * base::Second));
  ASSERT_TRUE(lease);

  auto& flow = mc->writer().flow();
  EXPECT_FALSE(flow.Books().enabled);
  // Window of one frame; what was written before does not count. Full
  // 64 KiB chunks leave without waiting for the batching window.
  flow.ApplyUpdate(0, 0, 1 << 20, 1);
  auto chunk = [](char c) { return std::string(65536, c); };
  for (int i = 0; i < 3; i++) (*lease)->output.Send(TerminalOutput{chunk(char('a' + i)), {}});
  int64_t consumed = 0;
  for (int i = 0; i < 3; i++) {
    auto out = c->ReadTerminal();
    EXPECT_EQ(out.output().data(), chunk(char('a' + i)));
    auto b = flow.Books();
    EXPECT_LE(b.sentFrames - b.consumedFrames, b.windowFrames);
    flow.ApplyUpdate(0, ++consumed, 1 << 20, 1);
  }

  // Nothing is consumed any more: the next frame waits and starves.
  (*lease)->output.Send(TerminalOutput{chunk('x'), {}});
  (void)c->ReadTerminal();
  auto waiting = flow.waitStarted().Observe();
  (*lease)->output.Send(TerminalOutput{chunk('y'), {}});
  ASSERT_TRUE(waiting.changed.WaitFor(10 * base::Second));
  clock.Advance(59 * base::Second);
  c->Send(Switch("other", 3, target));  // still served after 59 s
  EXPECT_EQ(c->ReadTerminal().terminal_id(), "other");
  clock.Advance(base::Second);
  auto [code, text] = c->ReadClose();
  EXPECT_EQ(code, 1013);
  EXPECT_EQ(text, "flow credit starvation");
}

// A client that stops answering is dropped at the read timeout with close
// 1000, not with a bare end of stream.
TEST(Connection, SilentClientIsClosedNormallyAtTheReadTimeout) {
  base::FakeClock clock;
  Harness h({.clock = &clock, .readTimeout = 15 * base::Second});
  auto c = h.Dial();
  ASSERT_TRUE(c.ok());
  (void)c->Read();  // flow config
  // Answered only after the reader set its deadline from the current time.
  c->Send(wire::ClientFrame());
  ASSERT_TRUE(c->Read().has_control_error());
  clock.Advance(15 * base::Second);
  // The reader may queue its deadline's alarm only just after that advance
  // (a fake clock fires what is queued when it moves), so the clock moves on
  // until the server lets the client go. The client reads nothing meanwhile:
  // a silent client answers no keep-alive ping.
  bool released = false;
  for (int i = 0; i < 40 && !released; ++i) {
    released = static_cast<bool>(h.limits->unregistered.RecvUntil(Within(250 * base::Millisecond)));
    if (!released) clock.Advance(15 * base::Second);
  }
  ASSERT_TRUE(released);
  auto [code, text] = c->ReadClose();
  EXPECT_EQ(code, 1000) << text;
}

TEST(Connection, ShutdownClosesEveryConnection) {
  Harness h;
  std::vector<Client> clients;
  std::vector<std::shared_ptr<detail::MultiplexConnection>> conns;
  for (int i = 0; i < 3; i++) {
    auto c = h.Dial();
    ASSERT_TRUE(c.ok());
    (void)c->Read();
    clients.push_back(*c);
    conns.push_back(h.Accepted());
  }
  clients[0].Send(Open("t1", 1, "s1"));
  for (int i = 0; i < 4; i++) (void)clients[0].ReadTerminal();

  std::vector<std::thread> closers;
  for (auto& mc : conns) closers.emplace_back([mc] { mc->CloseForShutdown(); });
  for (auto& c : clients) {
    auto [code, text] = c.ReadClose();
    EXPECT_EQ(code, 1001);
    EXPECT_EQ(text, "Server shutting down");
  }
  for (auto& t : closers) t.join();
  // Handle returns only after every task of the connection has ended.
  for (size_t i = 0; i < conns.size(); i++) EXPECT_TRUE(h.limits->unregistered.RecvUntil(Within(10 * base::Second)));
}

TEST(Connection, FirstFlowUpdateTurnsCreditOn) {
  Harness h;
  auto c = h.Dial();
  ASSERT_TRUE(c.ok());
  auto mc = h.Accepted();
  ASSERT_TRUE(mc);
  (void)c->Read();  // flow config
  auto& flow = mc->writer().flow();
  EXPECT_FALSE(flow.Books().enabled);

  wire::ClientFrame f;
  auto* u = f.mutable_flow_update();
  u->set_consumed_frames(0);
  u->set_window_bytes(1 << 20);
  u->set_window_frames(8);
  c->Send(f);
  // Frames are handled in order: once the open is answered the update was applied.
  c->Send(Open("t1", 1, "s1"));
  ASSERT_TRUE(c->ReadTerminal().has_opened());
  auto b = flow.Books();
  EXPECT_TRUE(b.enabled);
  EXPECT_EQ(b.windowFrames, 8);
  EXPECT_EQ(b.windowBytes, 1 << 20);
}

}  // namespace
}  // namespace corvanta::wsapi
