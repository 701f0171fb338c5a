#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/sync/task.h"
#include "server/internal/applog/applog.h"
#include "server/internal/applog/capture_for_test.h"

namespace corvanta::applog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CapturedLog;

TEST(ParseLevel, AcceptsTheThreeLevelsAndQuotesTheRejectedTextAsGiven) {
  struct Case {
    std::string in;
    Level want;
  };
  for (const Case& c : std::vector<Case>{{"", kInfo}, {"info", kInfo}, {"DEBUG", kDebug}, {" Verbose\t", kVerbose}}) {
    auto got = ParseLevel(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_EQ(ParseLevel("trace").error().Message(), "invalid log level \"trace\" (use info, debug or verbose)");
  EXPECT_EQ(ParseLevel(" trace\n").error().Message(),
            "invalid log level \" trace\\n\" (use info, debug or verbose)");
  EXPECT_EQ(Level(7).String(), "info");
  EXPECT_EQ(kVerbose.String(), "verbose");
}

TEST(ParseCategories, TrimsUpperCasesDedupsAndSorts) {
  EXPECT_THAT(ParseCategories("ws, Tmux,WS,,"), ElementsAre("TMUX", "WS"));
  EXPECT_THAT(ParseCategories(""), IsEmpty());
  EXPECT_THAT(ParseCategories(" , "), IsEmpty());
}

TEST(CategoryFilter, StarOrNothingAllowsEverything) {
  struct Case {
    std::vector<std::string> items;
    std::string text;
    bool allows_ws, allows_other;
  };
  for (const Case& c : std::vector<Case>{{{}, "*", true, true},
                                         {{" ", ""}, "*", true, true},
                                         {{"ws", "*"}, "*", true, true},
                                         {{"tmux", " ws "}, "TMUX,WS", true, false},
                                         {{"tmux"}, "TMUX", false, false}}) {
    detail::categoryFilter f(c.items);
    EXPECT_EQ(f.String(), c.text);
    EXPECT_EQ(f.allows("ws"), c.allows_ws) << c.text;
    EXPECT_EQ(f.allows("PTY"), c.allows_other) << c.text;
  }
  // The category is upper-cased but not trimmed.
  detail::categoryFilter ws(std::vector<std::string>{"ws"});
  EXPECT_TRUE(ws.allows("Ws"));
  EXPECT_FALSE(ws.allows(" WS"));
}

TEST(Configure, DebugCategoriesLimitDebugAndVerboseEntries) {
  CapturedLog log;
  log.logger.Configure(kDebug, ParseCategories("ws"));
  log.logger.Debug("WS", "upper %d", 1);
  log.logger.Debug("ws", "lower %d", 2);
  log.logger.Debug("TMUX", "other");
  log.logger.Verbose("WS", "verbose");
  EXPECT_THAT(log.Lines(), ElementsAre("Log level debug, debug categories WS", "[DEBUG] [WS] upper 1",
                                       "[DEBUG] [ws] lower 2"));

  CapturedLog all;
  all.logger.Configure(kVerbose, ParseCategories(""));
  all.logger.Verbose("TMUX", "shown");
  EXPECT_THAT(all.Lines(), ElementsAre("Log level verbose, debug categories *", "[VERBOSE] [TMUX] shown"));

  CapturedLog quiet;
  quiet.logger.Debug("WS", "before configure");
  quiet.logger.Configure(kInfo, ParseCategories("ws"));
  quiet.logger.Debug("WS", "after");
  quiet.logger.Verbose("WS", "after");
  quiet.logger.Info("WS", "info");
  EXPECT_THAT(quiet.Lines(), ElementsAre("[INFO] [WS] info"));
}

// Counts how often it is turned into a formatting argument.
struct Counted {
  int* conversions;
  operator std::string_view() const {  // NOLINT(google-explicit-constructor)
    ++*conversions;
    return "counted";
  }
};

TEST(Configure, SuppressedEntriesNeverTouchTheirArguments) {
  CapturedLog log;
  int conversions = 0;
  log.logger.Configure(kDebug, ParseCategories("ws"));
  log.logger.Debug("TMUX", "%s", Counted{&conversions});
  log.logger.Verbose("WS", "%s", Counted{&conversions});
  EXPECT_EQ(conversions, 0);
  log.logger.Debug("WS", "%s", Counted{&conversions});
  EXPECT_EQ(conversions, 1);
  EXPECT_EQ(log.Lines().back(), "[DEBUG] [WS] counted");
}

TEST(Entries, LineLayoutWithoutColours) {
  CapturedLog log;
  log.logger.Configure(kVerbose, {});
  log.logger.Error("SERVER", "bind %s: %v", "addr", base::New("in use"));
  log.logger.Warn("TRAY", "open config: %s", "no config file in use");
  log.logger.Info("RELAY", "%d devices", 3);
  log.logger.Debug("WS", "frame");
  log.logger.Verbose("WS", "bytes");
  std::vector<std::string> lines = log.Lines();
  lines.erase(lines.begin());  // the level announcement
  EXPECT_THAT(lines, ElementsAre("[ERROR] [SERVER] bind addr: in use", "[WARN] [TRAY] open config: no config file in use",
                                 "[INFO] [RELAY] 3 devices", "[DEBUG] [WS] frame", "[VERBOSE] [WS] bytes"));
  for (const std::string& w : log.sink.Writes()) EXPECT_EQ(w.find('\x1b'), std::string::npos) << w;
}

TEST(Entries, LineLayoutWithColours) {
  CapturedLog log(detail::ColorPalette());
  log.logger.Warn("TRAY", "open config: no config file in use");
  log.logger.Info("RELAY", "plain");
  log.logger.Error("SERVER", "failed");
  log.logger.Configure(kDebug, {});
  EXPECT_THAT(log.Lines(),
              ElementsAre("\x1b[33m[WARN]\x1b[0m \x1b[90m[TRAY]\x1b[0m \x1b[33mopen config: no config file in use\x1b[0m",
                          "\x1b[36m[INFO]\x1b[0m \x1b[90m[RELAY]\x1b[0m plain",
                          "\x1b[31m[ERROR]\x1b[0m \x1b[90m[SERVER]\x1b[0m \x1b[31mfailed\x1b[0m",
                          "\x1b[32mLog level debug, debug categories *\x1b[0m"));
}

TEST(Entries, PublishedToTheStreamExceptVerboseAndTheAnnouncement) {
  CapturedLog log;
  Subscription sub = log.stream.subscribe(0);
  log.logger.Configure(kVerbose, ParseCategories("ws"));
  log.logger.Error("A", "e");
  log.logger.Warn("B", "w");
  log.logger.Info("C", "i %s", "x");
  log.logger.Debug("ws", "d");
  log.logger.Debug("TMUX", "suppressed");
  log.logger.Verbose("WS", "v");
  std::vector<std::string> got;
  while (auto e = sub.entries.TryRecv()) got.push_back(e->Level + " " + e->Category + " " + e->Msg);
  EXPECT_THAT(got, ElementsAre("error A e", "warn B w", "info C i x", "debug ws d"));
  sub.cancel();
}

TEST(LineLogger, TimePrefixHasMicrosecondsOnlyWithColours) {
  base::FakeClock clock(base::Time::Unix(1'000'000'000, 120'537'000));
  testing::CaptureSink plain_sink, color_sink;
  LineLogger plain(plain_sink, false, clock);
  LineLogger color(color_sink, true, clock);
  plain.Print("one");
  plain.Print("two\n");
  color.Print("three");
  const std::vector<std::string> p = plain_sink.Writes();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_THAT(p[0], ::testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9] one\n"));
  EXPECT_THAT(p[1], ::testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9] two\n"));
  EXPECT_THAT(color_sink.Writes(),
              ElementsAre(::testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.120537 three\n")));
}

TEST(ProcessLog, EscapedTaskExceptionsAreLoggedAsErrors) {
  Subscription sub = Subscribe(0);
  {
    base::TaskGroup group;
    ASSERT_TRUE(base::Go(group, "thrower", [] { throw std::runtime_error("boom"); }).ok());
  }
  auto e = sub.entries.TryRecv();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Level, "error");
  EXPECT_EQ(e->Category, "TASK");
  EXPECT_EQ(e->Msg, "task thrower: uncaught exception: boom");
  sub.cancel();
}

}  // namespace
}  // namespace corvanta::applog
