#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/internal/applog/capture_for_test.h"
#include "server/internal/applog/redact.h"

namespace corvanta::applog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CapturedLog;

TEST(TruncateString, CutsAtACharacterBoundary) {
  const std::string head(199, 'a');
  const std::string text = head + "\xE2\x82\xAC" + std::string(48, 'b');  // byte 200 is inside the euro sign
  ASSERT_EQ(text.size(), 250u);
  EXPECT_EQ(detail::truncateString(text, 200), head + "...");
  EXPECT_EQ(detail::truncateString("short", 200), "short");
  EXPECT_EQ(detail::truncateString("exact", 5), "exact");
}

TEST(Redaction, SecretStringMembersOfPayloads) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"token":"abc","n":1})", R"({"token":"***","n":1})"},
           {R"({"Password" : "a\"b", "x":"y"})", R"({"Password" : "***", "x":"y"})"},
           {R"({"token":123,"tokens":"keep","text":"typed keys"})", R"({"token":123,"tokens":"keep","text":"***"})"},
           {R"({"AUTH":"x","bearer":"","secret":"s","authorization":"Bearer q"})",
            R"({"AUTH":"***","bearer":"***","secret":"***","authorization":"***"})"},
           {"no quotes token: abc", "no quotes token: abc"},
       }) {
    EXPECT_EQ(detail::redactPayload(c.in), c.want) << c.in;
  }
}

TEST(Redaction, LaunchBindingValue) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"env CORVANTA_DV2_LAUNCH_BINDING='a b' claude", "env CORVANTA_DV2_LAUNCH_BINDING='[redacted]' claude"},
           {"CORVANTA_DV2_LAUNCH_BINDING=abc x CORVANTA_DV2_LAUNCH_BINDING=d",
            "CORVANTA_DV2_LAUNCH_BINDING='[redacted]' x CORVANTA_DV2_LAUNCH_BINDING='[redacted]'"},
           {"OTHER=abc", "OTHER=abc"},
       }) {
    EXPECT_EQ(detail::redactLaunchBinding(c.in), c.want) << c.in;
  }
}

TEST(TypedEntries, LayoutsWithoutColours) {
  CapturedLog log;
  log.logger.Configure(kVerbose, {});
  const std::vector<std::string> args = {"new-window", "-e", "CORVANTA_DV2_LAUNCH_BINDING=secret"};
  log.logger.TmuxCommand("tmux", args, "  @1\n", base::Error());
  log.logger.TmuxCommand("tmux", args, "ignored", base::New("exit status 1"));
  log.logger.TmuxCommand("tmux", {}, " \n ", base::Error());
  log.logger.WSMessage("recv", "c1", "input", R"({"text":"ls -la"})");
  log.logger.WSMessage("send", "", "output", "raw");
  log.logger.HTTPRequest("GET", "/v3/api/sessions", 302, -1, base::Millisecond * 5 / 4);
  log.logger.HTTPRequest("POST", "/v3/api/x", 200, 512, base::Second);
  log.logger.PTYActivity("s1", "attachClient", "80x24");
  log.logger.ControlNotification("s1", "%window-add @3");
  log.logger.ControlCommand("s1", "list-windows", "ok");
  log.logger.ControlAction("s1", "rename", "  ", "start", base::Error());
  log.logger.ControlAction("s1", "rename", "to x", "start", base::Error());
  log.logger.ControlAction("s1", "rename", "to x", "done", base::Error());
  log.logger.ControlAction("s1", "rename", "to x", "done", base::New("no window"));
  std::vector<std::string> lines = log.Lines();
  lines.erase(lines.begin());
  EXPECT_THAT(lines, ElementsAre("[TMUX] tmux new-window -e CORVANTA_DV2_LAUNCH_BINDING='[redacted]' → @1",
                                 "[TMUX] tmux new-window -e CORVANTA_DV2_LAUNCH_BINDING='[redacted]' (error: exit status 1)",
                                 "[TMUX] tmux", "[WS] [c1] ← input: {\"text\":\"***\"}", "[WS] [] → output: raw",
                                 "[HTTP] GET /v3/api/sessions 302 len=unknown (1.25ms)",
                                 "[HTTP] POST /v3/api/x 200 len=512B (1s)", "[PTY] [s1] attachClient: 80x24",
                                 "[TMUX_NOTI] [s1] %window-add @3", "[CONTROL] [s1] > list-windows < ok",
                                 "[CONTROL] [s1] > rename", "[CONTROL] [s1] > rename to x", "[CONTROL] [s1] < rename OK",
                                 "[CONTROL] [s1] < rename ERROR: no window"));
}

TEST(TypedEntries, ColoursOfStatusAndArrows) {
  CapturedLog log(detail::ColorPalette());
  log.logger.Configure(kDebug, ParseCategories("http,ws"));
  log.logger.HTTPRequest("GET", "/p", 302, 0, base::Duration(0));
  log.logger.WSMessage("recv", "c", "t", "p");
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(lines[1],
            "\x1b[34m[HTTP]\x1b[0m \x1b[97mGET\x1b[0m \x1b[36m/p\x1b[0m \x1b[33m302\x1b[0m \x1b[33mlen=0B\x1b[0m "
            "\x1b[90m(0s)\x1b[0m");
  EXPECT_EQ(lines[2],
            "\x1b[36m[WS]\x1b[0m \x1b[90m[c]\x1b[0m \x1b[36m←\x1b[0m \x1b[97mt\x1b[0m: \x1b[33mp\x1b[0m");
}

TEST(TypedEntries, WrittenOnlyForEnabledCategories) {
  CapturedLog log;
  log.logger.Configure(kDebug, ParseCategories("tmux_noti"));
  log.logger.ControlNotification("s", "%subscription-changed x");
  log.logger.ControlNotification("s", "%output %1 x");
  log.logger.ControlCommand("s", "c", "r");
  log.logger.PTYActivity("s", "e", "d");
  EXPECT_THAT(log.Lines(), ElementsAre("Log level debug, debug categories TMUX_NOTI", "[TMUX_NOTI] [s] %output %1 x"));

  CapturedLog verbose;
  verbose.logger.Configure(kVerbose, ParseCategories("TMUX_NOTI"));
  verbose.logger.ControlNotification("s", "%subscription-changed x");
  EXPECT_EQ(verbose.Lines().back(), "[TMUX_NOTI] [s] %subscription-changed x");

  // Typed entries never reach the recent-entry stream.
  Subscription sub = verbose.stream.subscribe(10);
  EXPECT_FALSE(sub.entries.TryRecv().has_value());
  sub.cancel();

  CapturedLog info;
  info.logger.HTTPRequest("GET", "/", 200, 0, base::Duration(0));
  EXPECT_THAT(info.Lines(), IsEmpty());
}

TEST(TypedEntries, LongTextsAreCut) {
  CapturedLog log;
  log.logger.Configure(kDebug, {});
  log.logger.ControlCommand("s", "c", std::string(151, 'r'));
  log.logger.WSMessage("send", "c", "t", std::string(501, 'p'));
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(lines[1], "[CONTROL] [s] > c < " + std::string(150, 'r') + "...");
  EXPECT_EQ(lines[2], "[WS] [c] → t: " + std::string(500, 'p') + "...");
}

}  // namespace
}  // namespace corvanta::applog
