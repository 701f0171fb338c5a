#include "server/internal/ptyorch/layout.h"

#include "gtest/gtest.h"

namespace corvanta::ptyorch::detail {
namespace {

TEST(TerminalLayout, FitRuleEffectiveSizeAndOwners) {
  const control::LayoutSizeResult bottom{.Width = 120, .Height = 39, .StatusLines = 1, .StatusTopLines = 0};
  struct Case {
    uint16_t cols, rows;
    bool fits;
  };
  for (const Case& c : std::vector<Case>{{120, 40, true}, {120, 39, false}, {119, 40, false}, {120, 1, false}}) {
    EXPECT_EQ(fitsLayout(c.cols, c.rows, bottom), c.fits) << c.cols << "x" << c.rows;
  }
  // A terminal no taller than the status line is compared whole.
  EXPECT_TRUE(fitsLayout(10, 1, {.Width = 10, .Height = 1, .StatusLines = 1, .StatusTopLines = 0}));

  const sessionclient::Size owner{120, 40}, other{80, 24};
  EXPECT_EQ(effectiveLayoutSize(bottom, &owner), owner);
  EXPECT_EQ(effectiveLayoutSize(bottom, &other), (sessionclient::Size{120, 40}));
  EXPECT_EQ(effectiveLayoutSize(bottom, nullptr), (sessionclient::Size{120, 40}));
  EXPECT_EQ(effectiveLayoutSize({.Width = 5, .Height = 65535, .StatusLines = 2, .StatusTopLines = 0}, nullptr),
            (sessionclient::Size{5, 65535}));

  const std::vector<control::ClientInfo> clients = {
      {.Pid = 10, .Name = "/dev/pts/1", .Cols = 120, .Rows = 40},
      {.Pid = 11, .Name = "control", .Cols = 120, .Rows = 40},
      {.Pid = 12, .Name = "/dev/pts/2", .Cols = 80, .Rows = 24},
      {.Pid = 13, .Name = "/dev/pts/3", .Cols = 120, .Rows = 40},
  };
  EXPECT_EQ(layoutOwnerPIDs(clients, bottom, 11), (std::vector<int>{10, 13}));
}

}  // namespace
}  // namespace corvanta::ptyorch::detail
