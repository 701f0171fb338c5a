#include "server/internal/ptyorch/records.h"

#include <gtest/gtest.h>

namespace corvanta::ptyorch {
namespace {

tmuxcli::Pane MakePane(std::string id, std::string window, bool zoomed = false, std::string status = "") {
  tmuxcli::Pane p;
  p.ID = std::move(id);
  p.WindowID = std::move(window);
  p.Zoomed = zoomed;
  p.AgentStatus = std::move(status);
  return p;
}

tmuxcli::Window MakeWindow(std::string id, uint32_t index) {
  tmuxcli::Window w;
  w.ID = std::move(id);
  w.Index = index;
  return w;
}

TEST(PanesToDTO, ZoomNeedsASecondPaneInTheWindow) {
  const std::vector<tmuxcli::Window> windows = {MakeWindow("@1", 0), MakeWindow("@2", 3)};
  const std::vector<tmuxcli::Pane> panes = {MakePane("%1", "@1", true), MakePane("%2", "@1", true),
                                            MakePane("%3", "@2", true)};
  auto dtos = PanesToDTO(panes, windows, 2);
  ASSERT_TRUE(dtos.ok()) << dtos.error().Message();
  ASSERT_EQ(dtos->size(), 3u);
  EXPECT_TRUE((*dtos)[0].Zoomed);
  EXPECT_TRUE((*dtos)[1].Zoomed);
  EXPECT_FALSE((*dtos)[2].Zoomed);
  EXPECT_EQ((*dtos)[2].WindowIndex, 3u);
  EXPECT_EQ((*dtos)[2].WindowID, "@2");
  EXPECT_EQ((*dtos)[2].StatusTopLines, 2u);
}

TEST(PanesToDTO, PaneOfUnknownWindowFailsNamingBoth) {
  auto dtos = PanesToDTO({MakePane("%7", "@9")}, {MakeWindow("@1", 0)}, 0);
  ASSERT_FALSE(dtos.ok());
  EXPECT_TRUE(base::Is(dtos.error(), ErrPaneOwnerMissing));
  EXPECT_EQ(dtos.error().Message(), "ptyorch: pane owner missing from window cache: pane=%7 window=@9");
}

TEST(AgentStatus, NormalisedForPanesAndWindows) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {{"working", "working"}, {"idle", "idle"}, {"done", "done"}, {"error", "error"},
               {"blocked", "blocked"}, {"", std::nullopt}, {"busy", "unknown"}};
  for (const auto& c : cases) {
    tmuxcli::Window w = MakeWindow("@1", 0);
    w.AgentStatus = c.in;
    auto panes = PanesToDTO({MakePane("%1", "@1", false, c.in)}, {w}, 0);
    ASSERT_TRUE(panes.ok());
    EXPECT_EQ((*panes)[0].AgentStatus, c.want) << c.in;
    EXPECT_EQ(WindowsToDTO({w})[0].AgentStatus, c.want) << c.in;
  }
}

TEST(SessionsToDTO, CarriesTmuxBackendAndCapabilities) {
  tmuxcli::Session s{"$1", "main", "/home/me", 2, "1700000000", true, "10:20"};
  const auto dtos = SessionsToDTO({s});
  ASSERT_EQ(dtos.size(), 1u);
  EXPECT_EQ(dtos[0].DefaultCWD, "/home/me");
  EXPECT_EQ(dtos[0].Backend, "tmux");
  EXPECT_TRUE(dtos[0].ServerID.empty());
  ASSERT_TRUE(dtos[0].Capabilities.has_value());
  EXPECT_TRUE(dtos[0].Capabilities->TerminalScroll);
  EXPECT_FALSE(dtos[0].Capabilities->TargetSwitch.has_value());
}

}  // namespace
}  // namespace corvanta::ptyorch
