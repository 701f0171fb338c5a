// The pure rules: refresh merging, notice and subscription-line parsing,
// failure labels and window style colours.
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/tmuxcontrol/session.h"
#include "server/internal/tmuxcontrol/style.h"

namespace corvanta::tmuxcontrol {
namespace {

Refresh RefreshWith(std::initializer_list<bool Refresh::*> flags) {
  Refresh r;
  for (bool Refresh::*f : flags) r.*f = true;
  return r;
}

TEST(Refresh, MergeKeepsCacheOnlyOnlyWhenEverySideAsksSo) {
  struct Case {
    std::string name;
    Refresh r, o, want;
  };
  Refresh layout;
  layout.TerminalLayout = TerminalLayoutChange{"@2", true};
  Refresh snap;
  snap.SessionSnapshot.emplace();
  snap.SessionSnapshot->ID = "$1";
  Refresh both = RefreshWith({&Refresh::Sessions});
  both.TerminalLayout = layout.TerminalLayout;
  both.SessionSnapshot = snap.SessionSnapshot;
  const Case cases[] = {
      {"cache-only with full", RefreshWith({&Refresh::Panes, &Refresh::PanesCacheOnly}), RefreshWith({&Refresh::Panes}),
       RefreshWith({&Refresh::Panes})},
      {"cache-only with other", RefreshWith({&Refresh::Panes, &Refresh::PanesCacheOnly}), RefreshWith({&Refresh::Windows}),
       RefreshWith({&Refresh::Panes, &Refresh::PanesCacheOnly, &Refresh::Windows})},
      {"full absorbs cache-only", RefreshWith({&Refresh::Panes}), RefreshWith({&Refresh::Panes, &Refresh::PanesCacheOnly}),
       RefreshWith({&Refresh::Panes})},
      {"nothing takes other's", Refresh{}, RefreshWith({&Refresh::Windows, &Refresh::WindowsCacheOnly}),
       RefreshWith({&Refresh::Windows, &Refresh::WindowsCacheOnly})},
      {"flag without ask is cleared", RefreshWith({&Refresh::PanesCacheOnly}), RefreshWith({&Refresh::Sessions}), RefreshWith({&Refresh::Sessions})},
      {"or of plain flags", RefreshWith({&Refresh::ControlStateDirty, &Refresh::SessionsChanged}),
       RefreshWith({&Refresh::TerminalTargetChanged}),
       RefreshWith({&Refresh::ControlStateDirty, &Refresh::SessionsChanged, &Refresh::TerminalTargetChanged})},
      {"layout and snapshot taken over", RefreshWith({&Refresh::Sessions}), [&] {
         Refresh o = layout;
         o.SessionSnapshot = snap.SessionSnapshot;
         return o;
       }(),
       both},
      {"own layout kept", both, RefreshWith({&Refresh::Sessions}), both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Refresh r = c.r;
    r.Merge(c.o);
    EXPECT_EQ(r, c.want);
  }
}

TEST(Notices, RefreshTable) {
  const Refresh structural = RefreshWith({&Refresh::Sessions, &Refresh::Windows, &Refresh::Panes, &Refresh::ControlStateDirty});
  const Refresh session = RefreshWith({&Refresh::Sessions, &Refresh::Windows, &Refresh::Panes, &Refresh::PanesCacheOnly,
                             &Refresh::WindowsCacheOnly});
  Refresh zoomed, plain;
  zoomed.TerminalLayout = TerminalLayoutChange{"@2", true};
  plain.TerminalLayout = TerminalLayoutChange{"@2", false};
  struct Case {
    std::string line;
    std::optional<Refresh> want;  // none: not recognised
  };
  const Case cases[] = {
      {"%window-add @3", structural},
      {"%unlinked-window-close @3", structural},
      {"%window-renamed @3 name", RefreshWith({&Refresh::Windows, &Refresh::WindowsCacheOnly})},
      {"%session-renamed $1 x", session},
      {"%client-session-changed /dev/pts/1 $1 x", session},
      {"%sessions-changed", RefreshWith({&Refresh::SessionsChanged})},
      {"%window-pane-changed @1 %2", RefreshWith({&Refresh::TerminalTargetChanged})},
      {"%session-window-changed $1 @2", RefreshWith({&Refresh::TerminalTargetChanged})},
      {"%layout-change @2 abcd,80x24,0,0,1 abcd,80x24,0,0,1 *Z", zoomed},
      {"%layout-change @2 abcd,80x24,0,0,1 abcd,80x24,0,0,1", plain},
      {"%layout-change @2 a b *Z extra", std::nullopt},
      {"%layout-change @2 a", std::nullopt},
      {"%window-added @3", std::nullopt},
      {"%exit", std::nullopt},
      {"%client-detached c", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [ok, r] = RefreshForNotification(c.line);
    EXPECT_EQ(ok, c.want.has_value());
    EXPECT_EQ(r, c.want.value_or(Refresh{}));
  }
}

TEST(SubscriptionLine, Parse) {
  struct Case {
    std::string line;
    std::optional<SubscriptionLine> want;
  };
  const Case cases[] = {
      {"%subscription-changed cv_pane $1 @2 0 %5 : a\tb", SubscriptionLine{"cv_pane", "%5", "@2", "a\tb"}},
      {"%subscription-changed cv_pane $1 - 0 %5 : v", SubscriptionLine{"cv_pane", "%5", "", "v"}},
      {"%subscription-changed cv_window $1 @2 0 - 1 2 : x : y", SubscriptionLine{"cv_window", "", "@2", "x : y"}},
      {"%subscription-changed cv_session $1 - - - : ", SubscriptionLine{"cv_session", "", "", ""}},
      {"%subscription-changed cv_pane $1 @2 0 %5 v", std::nullopt},
      {"%subscription-changed cv_pane $1 @2 0 : v", std::nullopt},
      {"%subscription-changedx cv_pane $1 @2 0 %5 : v", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<SubscriptionLine> got = ParseSubscriptionChanged(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Name, c.want->Name);
    EXPECT_EQ(got->PaneID, c.want->PaneID);
    EXPECT_EQ(got->WindowID, c.want->WindowID);
    EXPECT_EQ(got->Value, c.want->Value);
  }
}

TEST(ControlActionError, ClassifiedFailuresKeepTheirClass) {
  EXPECT_FALSE(wrapControlActionError("tmux select-window failed", {}));
  const base::Error classed = wrapControlActionError("tmux select-window failed", base::New("can't find window: @9"));
  EXPECT_TRUE(base::Is(classed, tmuxcli::ErrTmuxWindowNotFound));
  EXPECT_EQ(classed.Message(), "tmux select-window failed: tmux window not found: can't find window: @9");
  const base::Error other = base::New("something else");
  const base::Error plain = wrapControlActionError("tmux select-window failed", other);
  EXPECT_TRUE(base::Is(plain, other));
  EXPECT_EQ(plain.Message(), "tmux select-window failed: something else");
}

TEST(WindowStyle, Colours) {
  struct Norm {
    std::string in;
    std::optional<std::string> want;
  };
  for (const Norm& c : std::vector<Norm>{{"#1E1E1E", "#1e1e1e"},
                                         {"  1e1e1e  ", "#1e1e1e"},
                                         {"1e1e1e", "#1e1e1e"},
                                         {"#1e1e1", std::nullopt},
                                         {"##1e1e1e", std::nullopt},
                                         {"#1e1g1e", std::nullopt}}) {
    EXPECT_EQ(NormalizeStyleBgColor(c.in), c.want) << c.in;
  }
  for (const std::string bg : {"#000000", "#1e1e1e"}) EXPECT_EQ(contrastForeground(bg), "#d1d5da") << bg;
  for (const std::string bg : {"#ffffff", "#808080"}) EXPECT_EQ(contrastForeground(bg), "#24292f") << bg;
  EXPECT_EQ(contrastForeground("nonsense"), "#d1d5da");

  EXPECT_EQ(NewWindowStyle("#FFFFFF", "#000000"), (WindowStyle{"#ffffff", "#000000"}));
  EXPECT_EQ(NewWindowStyle("", "#FFFFFF"), (WindowStyle{"#24292f", "#ffffff"}));
  EXPECT_EQ(NewWindowStyle("red", "#000000"), std::nullopt);
  EXPECT_EQ(NewWindowStyle("   ", "#000000"), std::nullopt);
  EXPECT_EQ(NewWindowStyle("", "bad"), std::nullopt);
}

}  // namespace
}  // namespace corvanta::tmuxcontrol
