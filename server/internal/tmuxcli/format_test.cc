#include "server/internal/tmuxcli/format.h"

#include <sys/stat.h>

#include "base/text/text.h"

#include "gtest/gtest.h"
#include "server/internal/tmuxcli/commands.h"
#include "server/internal/tmuxcli/testutil.h"

namespace corvanta::tmuxcli {
namespace {

std::string Tabs(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? "\t" : "") + fields[i];
  return out;
}

// A 24-field pane line; `overrides` replaces fields by 1-based position.
std::string PaneLine(std::map<int, std::string> overrides = {}, size_t count = 24) {
  std::vector<std::string> f = {"@1", "0", "%1", "1", "0", "0", "", "10", "", "t", "bash", "/w",
                                "0",  "0", "80", "24", "42", "0", "0", "0", "0", "0", "0", "0"};
  for (const auto& [pos, v] : overrides) f[pos - 1] = v;
  f.resize(count, "0");
  return Tabs(f);
}

TEST(DecodeFormatTextTest, Escapes) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"plain", "plain", ""},
      {"a\\101", "aA", ""},
      {"\\t\\\\\\$\\n", "\t\\$\n", ""},
      {"a\\400", "", "invalid escape \"\\\\4\" in tmux text field"},
      {"a\\01", "", "invalid octal escape in tmux text field"},
      {"a\\", "", "dangling escape in tmux text field"},
      {"\\e", "", "invalid escape \"\\\\e\" in tmux text field"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = DecodeFormatText(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ParsePaneTest, Lines) {
  base::Result<std::vector<Pane>> got = ParsePaneLines({PaneLine({{10, "\\t\\\\"}, {21, "1"}})});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)[0].Title, "\t\\");
  EXPECT_EQ((*got)[0].ScrollPosition, 0u);
  EXPECT_TRUE((*got)[0].MouseAll);
  EXPECT_EQ((*got)[0].MouseModePreamble(), "\x1b[?1006h\x1b[?1000h\x1b[?1002h\x1b[?1003h");

  got = ParsePaneLines({PaneLine({{19, "1"}}, 18)});
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE((*got)[0].MouseTracking());

  struct Case {
    std::string line, reason;
  } cases[] = {
      {PaneLine({}, 19), "expected 18 or 24 tab fields, got 19"},
      {PaneLine({{8, ""}}), "invalid pane history size \"\""},
      {PaneLine({{4, "true"}}), "invalid pane active flag \"true\""},
      {PaneLine({{4, " 1"}}), "invalid pane active flag \" 1\""},
      {PaneLine({{2, "x"}, {15, "y"}}), "invalid pane index \"x\""},
      {PaneLine({{12, "\\q"}}), "field 12: invalid escape \"\\\\q\" in tmux text field"},
      {"0 %1 1 0 0", "expected 13 space fields, got 5"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Pane>> bad = ParsePaneLines({"", c.line});
    std::string want = "invalid tmux pane output line 2: " + c.reason + ": " + c.line.substr(0, 120);
    if (c.line.size() > 120) want += "...";
    EXPECT_EQ(bad.error().Message(), want);
  }

  auto [panes, rejected] = ParsePaneLinesLenient({PaneLine(), "  ", "junk", PaneLine({{1, "@2"}})});
  ASSERT_EQ(panes.size(), 2u);
  EXPECT_EQ(panes[1].WindowID, "@2");
  EXPECT_EQ(rejected, std::vector<std::string>{"junk"});
}

TEST(ParseWindowTest, TabAndSpaceForms) {
  base::Result<std::vector<Window>> got = ParseWindowLines({"3 1 2 my editor", "1\t@4\t0\t1\t1\ta\\tb"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)[0], (Window{3, "", "my editor", true, 2, false, ""}));
  EXPECT_EQ((*got)[1], (Window{1, "@4", "a\tb", false, 1, true, ""}));
  EXPECT_EQ(ParseWindowLines({"1\t@4"}).error().Message(),
            "invalid tmux window output line 1: expected 6 tab fields, got 2: 1\t@4");
  EXPECT_EQ(ParseWindowLines({"1 2"}).error().Message(),
            "invalid tmux window output line 1: expected 6 fields, got 2: 1 2");
}

TEST(ParseSessionTest, Forms) {
  struct Case {
    std::string line;
    Session want;
    std::string reason;
  } cases[] = {
      {"$1\tw\\tx\t2\t1700\t1\t81\t170\t/p\\\\q", {"$1", "w\tx", "/p\\q", 2, "1700", true, "81:170"}, ""},
      {"$1\tw\t2\t1700\t0\t \t170\t/p", {"$1", "w", "/p", 2, "1700", false, ""}, ""},
      {"$1\tw\t2\t1700\t0\t/six", {"$1", "w", "/six", 2, "1700", false, ""}, ""},
      {"$3_my_proj_2_1700000000_1_/Users/me/my_dir", {"$3", "my_proj", "/Users/me/my_dir", 2, "1700000000", true, ""}, ""},
      {"$2 3 1700 0 my session", {"$2", "my session", "", 3, "1700", false, ""}, ""},
      {"$1\tw\t2\t1700\t0\t81\t170\t/p\tx", {}, "expected at most 8 tab fields, got 9"},
      {"work_2_17_0", {}, "expected 5 fields, got 4"},
      {"$1\t\t2\t1700\t0\t/p", {}, "session id/name must be non-empty"},
      {"$1\tw\tx\t1700\t0", {}, "invalid session window count \"x\""},
  };
  for (const Case& c : cases) {
    base::Result<Session> got = ParseSessionLine(c.line);
    if (c.reason.empty()) {
      ASSERT_TRUE(got.ok()) << c.line << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.line;
    } else {
      EXPECT_EQ(got.error().Message(), "invalid tmux session output line 1: " + c.reason + ": " + c.line);
    }
  }
  EXPECT_EQ(ParseSessionLine(" ").error().Message(), "empty session output");
  base::Result<std::vector<Session>> bytes = ParseSessionBytes("\n$1 1 2 0 a\n\n$2 x 2 0 b\n\n");
  EXPECT_EQ(bytes.error().Message(), "invalid tmux session output line 2: invalid session window count \"x\": $2 x 2 0 b");
}

TEST(FormatRoundTripTest, RealTmuxKeepsBackslashesAndTabsInPaths) {
  corvanta::testing::TmuxServer server;
  const CommandRunner runner = ServerRunner(server);
  // No server yet: an empty list, not an error.
  base::Result<std::vector<Session>> none = ListSessions(base::Background(), runner);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  const std::string dir = server.dir().Join("a\\b\tc");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  CreatedSession created;
  ASSERT_FALSE(CreateSessionWithGeneration(base::Background(), runner, "w", dir, &created));

  base::Result<std::vector<Session>> sessions = ListSessions(base::Background(), runner);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Message();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].CWD, dir);
  EXPECT_EQ((*sessions)[0].Name, "w");
  EXPECT_EQ((*sessions)[0].ServerGeneration, created.ServerGeneration);

  const CommandResult listed = runner(base::Background(), {"list-panes", "-t", created.ID, "-F", PaneFormat});
  ASSERT_FALSE(listed.Err) << listed.Output;
  base::Result<std::vector<Pane>> panes = ParsePaneLines({std::string(base::text::TrimSpace(listed.Output))});
  ASSERT_TRUE(panes.ok()) << panes.error().Message();
  EXPECT_EQ((*panes)[0].CurrentPath, dir);

  const CommandResult windows = runner(base::Background(), {"list-windows", "-t", created.ID, "-F", WindowFormat});
  ASSERT_TRUE(ParseWindowLines({std::string(base::text::TrimSpace(windows.Output))}).ok()) << windows.Output;
}

}  // namespace
}  // namespace corvanta::tmuxcli
