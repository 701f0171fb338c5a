#include "server/internal/wirepb/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/wirepb/http_common.pb.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wirepb/protolog.h"

namespace corvanta::wirepb {
namespace {

const std::string kBad = "ok\xff";

TEST(CheckUTF8, FindsInvalidTextAnywhereInTheTree) {
  struct Case {
    const char* name;
    std::function<void(wire::ServerFrame&)> fill;
    const char* field;  // "" when the frame is valid
  };
  const Case cases[] = {
      {"nested optional",
       [](wire::ServerFrame& f) { f.mutable_terminal()->mutable_opened()->mutable_target()->set_pane_id(kBad); },
       "corvanta.wire.TerminalTarget.pane_id"},
      {"repeated",
       [](wire::ServerFrame& f) {
         auto* ready = f.mutable_agent_ready();
         ready->add_resync_scopes("catalog");
         ready->add_resync_scopes(kBad);
       },
       "corvanta.wire.AgentReady.resync_scopes"},
      {"repeated message",
       [](wire::ServerFrame& f) { f.mutable_sessions_state()->add_sessions()->set_name(kBad); },
       "corvanta.wire.SessionSummary.name"},
      {"bytes are not text",
       [](wire::ServerFrame& f) { f.mutable_terminal()->mutable_output()->set_data("\xff\xfe"); }, ""},
      {"valid multi-byte text",
       [](wire::ServerFrame& f) { f.mutable_tui_hint()->set_suggestion("h\xc3\xa9 \xe2\x82\xac"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::ServerFrame frame;
    c.fill(frame);
    base::Error err = CheckUTF8(frame);
    if (*c.field == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), std::string("string field ") + c.field + " contains invalid UTF-8");
    }
  }
}

TEST(CheckUTF8, WalksMapKeysAndValues) {
  wire::ParamObject obj;
  (*obj.mutable_fields())["name"].set_string_value(kBad);
  EXPECT_EQ(CheckUTF8(obj).Message(), "string field corvanta.wire.ParamValue.string_value contains invalid UTF-8");

  wire::ParamObject keyed;
  (*keyed.mutable_fields())[kBad].set_bool_value(true);
  EXPECT_TRUE(CheckUTF8(keyed));
}

TEST(Marshal, RefusesInvalidTextAndRoundTrips) {
  wire::ServerFrame bad;
  bad.mutable_pane_state()->set_sid(kBad);
  EXPECT_TRUE(Marshal(bad).error());

  wire::ServerFrame frame;
  frame.mutable_pane_state()->set_sid("s1");
  frame.mutable_pane_state()->add_panes()->set_title("t\xc3\xa9");
  base::Result<std::string> bytes = Marshal(frame);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  wire::ServerFrame back;
  ASSERT_FALSE(Unmarshal(*bytes, &back));
  EXPECT_EQ(back.pane_state().panes(0).title(), "t\xc3\xa9");
}

TEST(Unmarshal, RefusesMalformedInput) {
  wire::ClientFrame frame;
  // A length-delimited field 1 that claims more bytes than follow.
  EXPECT_EQ(Unmarshal(std::string("\x0a\x05\x01", 3), &frame).Message(), "invalid corvanta.wire.ClientFrame encoding");
  // A string field carrying invalid UTF-8 does not decode either.
  wire::TerminalClientMessage msg;
  const std::string invalid_text = std::string("\x0a\x01", 2) + "\xff";
  EXPECT_TRUE(Unmarshal(invalid_text, &msg));
}

TEST(OneofMemberName, NamesTheSetMember) {
  wire::ServerFrame frame;
  EXPECT_EQ(OneofMemberName(frame, "message"), "unset");
  frame.mutable_flow_config()->set_initial_window_frames(16);
  EXPECT_EQ(OneofMemberName(frame, "message"), "flow_config");
  frame.mutable_agent_resync_required();
  EXPECT_EQ(OneofMemberName(frame, "message"), "agent_resync_required");
  EXPECT_EQ(OneofMemberName(frame, "no_such_oneof"), "unset");
}

TEST(ProtobufLog, ReachesTheSink) {
  struct Entry {
    ProtobufLogLevel level;
    std::string message;
  };
  std::mutex mu;
  std::vector<Entry> got;
  SetProtobufLogSink([&](ProtobufLogLevel level, std::string_view, int, std::string_view message) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back({level, std::string(message)});
  });
  // The library reports invalid UTF-8 in a decoded string through its log.
  wire::TerminalClientMessage msg;
  EXPECT_TRUE(Unmarshal(std::string("\x0a\x01\xff", 3), &msg));
  SetProtobufLogSink(nullptr);

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].level, ProtobufLogLevel::kError);
  EXPECT_NE(got[0].message.find("corvanta.wire.TerminalClientMessage.terminal_id"), std::string::npos)
      << got[0].message;
}

}  // namespace
}  // namespace corvanta::wirepb
