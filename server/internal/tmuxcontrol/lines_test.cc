// Notices, subscription lines and pane output fed to a client as its read
// loop would, and the caches and snapshots they leave behind.
#include <map>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "gtest/gtest.h"
#include "server/internal/tmuxcli/tmuxcli.h"
#include "server/internal/tmuxcontrol/session.h"

namespace corvanta::tmuxcontrol {
namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\t" : "") + parts[i];
  return out;
}

struct PaneSpec {
  std::string window;
  int index;
  std::string id;
  std::string command = "bash";
  std::string path = "/home/u";
  bool active = false;
};

std::string paneLine(const PaneSpec& p) {
  return join({p.window, std::to_string(p.index), p.id, p.active ? "1" : "0", "0", "0", "", "10", "", "title",
               p.command, p.path, "0", "0", "80", "24", "4242", "0", "0", "0", "0", "0", "0", "0"});
}

std::string windowLine(int index, const std::string& id, bool active, int panes, const std::string& name = "w") {
  return join({std::to_string(index), id, active ? "1" : "0", std::to_string(panes), "0", name});
}

std::string paneSub(const PaneSpec& p, const std::string& header_window = "") {
  return "%subscription-changed cv_pane $1 " + (header_window.empty() ? p.window : header_window) + " 0 " + p.id +
         " : " + paneLine(p);
}

std::string windowSub(int index, const std::string& id, bool active, int panes, const std::string& name = "w") {
  return "%subscription-changed cv_window $1 " + id + " " + std::to_string(index) + " - : " +
         windowLine(index, id, active, panes, name);
}

std::string status(const std::string& pane, const std::string& payload) { return "%output " + pane + " " + payload; }

// A client with no child, fed lines by hand; records what it delivers.
struct Fixture {
  Fixture() {
    s = Session::newSession("$1", "", &clock, nullptr,
                            [this](std::string_view, std::string_view line) { logged.emplace_back(line); },
                            [this](std::string_view, std::string_view kind, std::string_view line) {
                              malformed.push_back(std::string(kind) + ":" + std::string(line));
                            });
    s->SetNotify([this](const Refresh& r) { refreshes.push_back(r); });
    s->SetBellNotify([this](const BellEvent& e) { bells.push_back(e); });
    s->SetTerminalNotificationNotify([this](const TerminalNotificationEvent& e) { notes.push_back(e); });
    s->SetProgramStatusNotify([this](const ProgramStatusChange& c) { statusChanges.push_back(c); });
  }

  // The refresh delivered for `line`, if any.
  std::optional<Refresh> Feed(const std::string& line) {
    refreshes.clear();
    s->handleReadLoopLineWithOutputState(line, state);
    if (refreshes.empty()) return std::nullopt;
    EXPECT_EQ(refreshes.size(), 1u);
    return refreshes.back();
  }

  base::FakeClock clock;
  std::shared_ptr<Session> s;
  readLoopOutputState state;
  std::vector<std::string> logged, malformed;
  std::vector<Refresh> refreshes;
  std::vector<BellEvent> bells;
  std::vector<TerminalNotificationEvent> notes;
  std::vector<ProgramStatusChange> statusChanges;
};

tmuxcli::Window W(uint32_t index, const std::string& id, bool active, uint32_t panes) {
  tmuxcli::Window w;
  w.Index = index;
  w.ID = id;
  w.Name = "w";
  w.Active = active;
  w.Panes = panes;
  return w;
}

tmuxcli::Pane P(uint32_t index, const std::string& id, const std::string& window = "", const std::string& path = "",
                uint32_t pid = 0) {
  tmuxcli::Pane p;
  p.Index = index;
  p.ID = id;
  p.WindowID = window;
  p.CurrentPath = path;
  p.PanePID = pid;
  return p;
}

Refresh R(std::initializer_list<bool Refresh::*> flags) {
  Refresh r;
  for (bool Refresh::*f : flags) r.*f = true;
  return r;
}

TEST(SubscriptionLines, PatchTheCachesAndAskForWhatChanged) {
  Fixture f;
  const PaneSpec p1{"@1", 0, "%1", "bash", "/home/u", true};
  struct Step {
    std::string line;
    std::optional<Refresh> want;
  };
  const Step steps[] = {
      {windowSub(0, "@1", true, 1), R({&Refresh::Windows, &Refresh::Panes, &Refresh::ControlStateDirty})},
      {paneSub(p1), R({&Refresh::Panes, &Refresh::PanesCacheOnly})},
      {paneSub(p1), std::nullopt},  // identical: nothing changed
      {windowSub(0, "@1", true, 1, "renamed"),
       R({&Refresh::Windows, &Refresh::Panes, &Refresh::PanesCacheOnly, &Refresh::WindowsCacheOnly})},
      // A pane of a window the cache does not know asks for a full listing.
      {paneSub({"@9", 0, "%5"}), R({&Refresh::Panes, &Refresh::Windows, &Refresh::ControlStateDirty})},
      {windowSub(0, "@1", true, 2, "renamed"), R({&Refresh::Windows, &Refresh::Panes, &Refresh::ControlStateDirty})},
      {"%subscription-changed cv_pane $1 @1 0 %1 " + paneLine(p1), std::nullopt},  // no " : "
      {"%subscription-changed cv_other $1 @1 0 %1 : x", std::nullopt},
      {"%subscription-changed cv_session $1 - 0 - : not a session line", std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(f.Feed(step.line), step.want);
  }
  EXPECT_EQ(f.logged.size(), std::size(steps));  // every subscription line is logged

  EXPECT_EQ(f.s->WindowByID("@1")->Name, "renamed");
  EXPECT_EQ(f.s->PaneByID(" %1 ")->Command, "bash");
  EXPECT_EQ(f.s->ActivePane()->ID, "%1");
  // %5 belongs to another window: cached, but not among the active panes.
  ASSERT_EQ(f.s->SnapshotPanes().size(), 1u);
  AllPanesAndWindows all = f.s->SnapshotAllPanesAndWindows();
  ASSERT_EQ(all.Panes.size(), 2u);
  EXPECT_EQ(all.Panes[0].ID, "%1");  // cached windows first
  EXPECT_EQ(all.Panes[1].ID, "%5");
  EXPECT_FALSE(all.Consistent);

  const std::string session = join({"$1", "main", "2", "1700000000", "1", "77", "1699999999", "/home/u"});
  std::optional<Refresh> r = f.Feed("%subscription-changed cv_session $1 - 0 - : " + session);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Sessions);
  ASSERT_TRUE(r->SessionSnapshot);
  EXPECT_EQ(r->SessionSnapshot->Name, "main");
  EXPECT_EQ(r->SessionSnapshot->ServerGeneration, "77:1699999999");
}

TEST(SubscriptionLines, PaneMovingToAnotherIndexFreesItsOldOne) {
  Fixture f;
  f.Feed(windowSub(0, "@1", true, 2));
  f.Feed(paneSub({"@1", 0, "%1"}));
  f.Feed(paneSub({"@1", 1, "%2"}));
  // %2 moves to index 0 on top of %1, then %1 moves to 1: each move deletes
  // whatever sat under the mover's old index.
  f.Feed(paneSub({"@1", 0, "%2"}));
  std::vector<tmuxcli::Pane> panes = f.s->SnapshotPanes();
  ASSERT_EQ(panes.size(), 1u);
  EXPECT_EQ(panes[0].ID, "%2");
  f.Feed(paneSub({"@1", 1, "%1"}));
  panes = f.s->SnapshotPanes();
  ASSERT_EQ(panes.size(), 1u);
  EXPECT_EQ(panes[0].ID, "%1");
  EXPECT_EQ(panes[0].Index, 1u);
  EXPECT_TRUE(f.s->SnapshotAllPanesAndWindows().Consistent);
}

TEST(Notices, WindowCloseDropsItsPanesAndTheirScanners) {
  Fixture f;
  f.s->setWindowCache({W(0, "@1", true, 2), W(1, "@7", false, 1)});
  f.s->setPaneCache({P(0, "%1", "@1"),
                     P(1, "%2", "@1"),
                     P(0, "%3", "@7")});
  f.Feed(status("%3", "\\033]9;half"));  // leaves a partial sequence
  ASSERT_TRUE(f.state.notification.contains("%3"));

  for (const std::string line : {"%window-close 7", "%window-close @99"}) {
    EXPECT_EQ(f.Feed(line), R({&Refresh::Sessions, &Refresh::Windows, &Refresh::Panes, &Refresh::ControlStateDirty}));
  }
  EXPECT_TRUE(f.s->PaneByID("%3"));

  EXPECT_EQ(f.Feed("%window-close @7"),
            R({&Refresh::Sessions, &Refresh::Windows, &Refresh::Panes, &Refresh::ControlStateDirty}));
  EXPECT_FALSE(f.s->PaneByID("%3"));
  EXPECT_FALSE(f.s->WindowByID("@7"));
  EXPECT_FALSE(f.state.notification.contains("%3"));
  EXPECT_TRUE(f.s->SnapshotAllPanesAndWindows().Consistent);

  // Unrecognised notices are logged and ask for nothing.
  f.logged.clear();
  EXPECT_EQ(f.Feed("%exit"), std::nullopt);
  EXPECT_EQ(f.logged, std::vector<std::string>{"%exit"});
}

TEST(Output, BellsAndNotificationsPerPane) {
  Fixture f;
  f.Feed(status("%3", "ding\\007"));
  EXPECT_EQ(f.bells, (std::vector<BellEvent>{{"$1", "%3", "tmux_output", true, ""}}));

  // An OSC 9 split across two lines of one pane is found by the second;
  // the same halves on two panes are nothing.
  f.Feed(status("%3", "\\033]9;hel"));
  EXPECT_TRUE(f.notes.empty());
  f.Feed(status("%4", "lo\\007"));
  EXPECT_TRUE(f.notes.empty());
  f.Feed(status("%3", "lo\\007"));
  ASSERT_EQ(f.notes.size(), 1u);
  EXPECT_EQ(f.notes[0].PaneID, "%3");
  EXPECT_EQ(f.notes[0].Title, "hello");
  EXPECT_TRUE(f.notes[0].Exact);

  // Lines that do not split are ignored; an empty payload is scanned.
  for (const std::string line : {"%output %5", "%output x \\007", "%extended-output %5 : \\007"}) {
    f.Feed(line);
  }
  f.Feed("%extended-output %6 12 : \\007");
  f.Feed("%output %7 ");
  ASSERT_EQ(f.bells.size(), 3u);  // %3's "ding", the bare BEL on %4, and %6
  EXPECT_EQ(f.bells.back().PaneID, "%6");
  EXPECT_TRUE(f.state.bell.contains("%7"));
}

TEST(Output, ScannersMakeRoomByIdleness) {
  Fixture f;
  for (size_t i = 0; i < kMaxScannedPanes; ++i) f.Feed(status("%" + std::to_string(i), "x"));
  f.Feed(status("%0", "\\033]9;partial"));
  f.Feed(status("%new", "x"));
  EXPECT_EQ(f.state.bell.size(), 2u);  // the busy %0 and the new pane
  EXPECT_TRUE(f.state.notification.contains("%0"));

  Fixture g;
  for (size_t i = 0; i < kMaxScannedPanes; ++i) g.Feed(status("%" + std::to_string(i), "\\033]9;partial"));
  g.Feed(status("%new", "x"));
  EXPECT_EQ(g.state.bell.size(), 1u);  // all busy: everything was dropped
}

constexpr const char* kWorking = "\\033]7501;state=working:app=x\\007";
constexpr const char* kDone = "\\033]7501;state=done:id=d:app=x\\007";
constexpr const char* kError = "\\033]7501;state=error:app=x\\007";
constexpr const char* kIdle = "\\033]7501;state=idle:app=x\\007";
constexpr const char* kPrompt = "\\033]133;A\\007";

TEST(ProgramStatus, ReportsPromptsAndWindowStatus) {
  Fixture f;
  f.s->setWindowCache({W(0, "@1", true, 2), W(1, "@2", false, 2), W(2, "@3", false, 1)});
  f.s->setPaneCache({P(0, "%1", "@1"),
                     P(1, "%2", "@1"),
                     P(0, "%3", "@2"),
                     P(1, "%4", "@2"),
                     P(0, "%5", "@3")});

  // A report and a prompt in one line: the transient record goes, "done"
  // stays in the aggregate but no longer counts as the running program's.
  std::optional<Refresh> r = f.Feed(status("%1", std::string(kDone) + kWorking + kPrompt));
  EXPECT_EQ(r, R({&Refresh::Windows, &Refresh::Panes, &Refresh::PanesCacheOnly, &Refresh::WindowsCacheOnly}));
  EXPECT_EQ(f.statusChanges, (std::vector<ProgramStatusChange>{{"$1", "%1"}}));
  EXPECT_FALSE(f.s->ProgramStatusSummary("%1").Present);

  f.Feed(status("%2", kWorking));
  f.Feed(status("%3", kIdle));
  f.Feed(status("%4", kDone));
  std::map<std::string, std::string> by_window;
  for (const tmuxcli::Window& w : f.s->SnapshotWindows()) by_window[w.ID] = w.AgentStatus;
  EXPECT_EQ(by_window, (std::map<std::string, std::string>{{"@1", "done"}, {"@2", "done"}, {"@3", ""}}));
  f.Feed(status("%1", kError));
  EXPECT_EQ(f.s->SnapshotWindows()[0].AgentStatus, "error");
  EXPECT_TRUE(f.s->ProgramStatusSummary("%2").Present);
  EXPECT_EQ(f.s->SnapshotPanes()[1].AgentStatus, "working");

  // A full listing without a pane forgets its records.
  f.s->setPaneCache({P(0, "%1", "@1")});
  EXPECT_FALSE(f.s->ProgramStatusSummary("%2").Present);
}

TEST(ProgramStatus, CommandChangeKeepsFreshReportsAttributed) {
  struct Case {
    base::Duration after;
    bool kept;
  };
  for (const Case c : {Case{base::Second, true}, Case{3 * base::Second, false}}) {
    SCOPED_TRACE(c.after.String());
    Fixture f;
    f.Feed(windowSub(0, "@1", true, 1));
    f.Feed(paneSub({"@1", 0, "%1", "bash"}));
    f.Feed(status("%1", kWorking));
    f.statusChanges.clear();
    f.clock.Advance(c.after);
    std::optional<Refresh> r = f.Feed(paneSub({"@1", 0, "%1", "agent"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(f.s->ProgramStatusSummary("%1").Present, c.kept);
    if (c.kept) {
      EXPECT_TRUE(f.statusChanges.empty());
      EXPECT_EQ(r, R({&Refresh::Panes, &Refresh::PanesCacheOnly}));
    } else {
      EXPECT_EQ(f.statusChanges, (std::vector<ProgramStatusChange>{{"$1", "%1"}}));
      EXPECT_EQ(r, R({&Refresh::Panes, &Refresh::PanesCacheOnly, &Refresh::Windows, &Refresh::WindowsCacheOnly}));
    }
  }
}

TEST(ProgramStatus, PaneLimitDropsEventsOfNewPanes) {
  Fixture f;
  for (size_t i = 0; i < kMaxProgramStatusPanes; ++i) f.Feed(status("%" + std::to_string(i), kIdle));
  f.statusChanges.clear();
  EXPECT_EQ(f.Feed(status("%new", kWorking)), std::nullopt);
  EXPECT_EQ(f.statusChanges, (std::vector<ProgramStatusChange>{{"$1", "%new"}}));
  EXPECT_FALSE(f.s->ProgramStatusSummary("%new").Present);
}

// Replies scripted per call, in place of tmux.
struct ScriptedChannel {
  explicit ScriptedChannel(std::vector<Reply> r) : replies(std::move(r)) {}
  CommandFunc Func() {
    return [this](const base::Context&, const std::string& command) {
      commands.push_back(command);
      Reply r = replies.front();
      replies.erase(replies.begin());
      return r;
    };
  }
  std::vector<Reply> replies;
  std::vector<std::string> commands;
};

TEST(Listing, RetriesOnceAndFallsBackToTheCache) {
  const std::string good1 = paneLine({"@1", 0, "%1", "bash", "/home/u", true});
  const std::string good2 = paneLine({"@1", 1, "%2"});
  const std::string bad = "garbage";
  {
    Fixture f;
    ScriptedChannel ch({{{good1, bad}, {}}, {{good1, good2}, {}}});
    f.s->executeRawCommand = ch.Func();
    base::Result<std::vector<tmuxcli::Pane>> panes = f.s->ListPanes(base::Background());
    ASSERT_TRUE(panes.ok());
    EXPECT_EQ(panes->size(), 2u);
    EXPECT_EQ(f.malformed, std::vector<std::string>{"pane:garbage"});
    EXPECT_EQ(ch.commands[0], "list-panes -s -t '$1' -F " + tmuxcli::Quote(tmuxcli::PaneFormat));
    EXPECT_EQ(f.s->SnapshotPanes().size(), 2u);
  }
  {
    Fixture f;
    ScriptedChannel ch({{{good1, bad}, {}}, {{bad}, {}}});
    f.s->executeRawCommand = ch.Func();
    base::Result<std::vector<tmuxcli::Pane>> panes = f.s->ListPanes(base::Background());
    ASSERT_FALSE(panes.ok());
    EXPECT_EQ(panes.error().Message(), "tmux list-panes: 1 unparseable line(s), no cached state");
  }
  {
    Fixture f;
    f.s->setPaneCache({P(0, "%1", "@1"), P(0, "%9", "@2")});
    f.s->setWindowCache({W(0, "@1", true, 1), W(1, "@2", false, 1)});
    ScriptedChannel ch({{{bad}, {}}, {{bad}, {}}});
    f.s->executeRawCommand = ch.Func();
    base::Result<std::vector<tmuxcli::Pane>> panes = f.s->ListPanes(base::Background());
    ASSERT_TRUE(panes.ok());
    ASSERT_EQ(panes->size(), 1u);  // the active window's panes
    EXPECT_EQ((*panes)[0].ID, "%1");
  }
  {
    Fixture f;
    const base::Error failed = base::New("boom");
    ScriptedChannel ch({{{}, failed}});
    f.s->executeRawCommand = ch.Func();
    EXPECT_EQ(f.s->ListWindows(base::Background()).error(), failed);
  }
}

TEST(Cache, LookupsWriteBacksAndTargets) {
  Fixture f;
  // No window known and two panes on one index: no active index at all.
  f.s->setPaneCache({P(0, "%1"), P(0, "%2")});
  EXPECT_TRUE(f.s->SnapshotPanes().empty());

  f.s->setWindowCache({W(0, "@1", true, 2)});
  f.s->setPaneCache({P(0, "%1", "@1", "   ", 7),
                     P(1, "%2", "@1", "/src", 8)});
  EXPECT_FALSE(f.s->PaneCurrentPath("%1"));
  EXPECT_EQ(f.s->PaneCurrentPath("%2")->PID, 8);

  f.s->setPaneModeFor(1, "%2", true, "copy-mode");
  f.s->setPaneScrollPositionFor(1, "", 5);
  EXPECT_EQ(f.s->PaneByID("%2")->ScrollPosition, 5u);
  f.s->setPaneModeFor(1, "%2", false, "");
  std::optional<tmuxcli::Pane> p = f.s->paneState(base::Background(), "", 1);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->InMode);
  EXPECT_EQ(p->ScrollPosition, 0u);
  f.s->setPaneModeFor(0, "%404", true, "copy-mode");  // logged, changes nothing
  EXPECT_FALSE(f.s->PaneByID("%404"));

  EXPECT_EQ(f.s->paneCommandTarget(P(1, "")), "$1:.1");
  EXPECT_EQ(f.s->paneCommandTarget(P(1, "%2")), "%2");
}

}  // namespace
}  // namespace corvanta::tmuxcontrol
