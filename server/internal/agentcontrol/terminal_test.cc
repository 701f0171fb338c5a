#include "server/internal/agentcontrol/terminal.h"

#include <gtest/gtest.h>

#include "base/format/format.h"

namespace corvanta::agentcontrol {
namespace {

TEST(ResolveScreenCheck, OnlyAProviderCheckWithAMatcherDecides) {
  TerminalOperation op;
  op.ScreenCheck = "provider";
  EXPECT_FALSE(ResolveScreenCheck("Allow?", op).second) << "no matcher";
  op.ScreenMatch = [](std::string_view screen) -> std::pair<std::vector<std::string>, bool> {
    if (screen != "Allow?") return {{"Escape"}, false};
    return {{"Down", "Enter"}, true};
  };
  EXPECT_EQ(ResolveScreenCheck("Allow?", op), std::make_pair(std::vector<std::string>{"Down", "Enter"}, true));
  EXPECT_FALSE(ResolveScreenCheck("busy", op).second);
  op.ScreenCheck = "text";
  EXPECT_EQ(ResolveScreenCheck("Allow?", op), std::make_pair(std::vector<std::string>{}, false));
}

TEST(BindingServerGeneration, TrimmedOrEmpty) {
  EXPECT_EQ(BindingServerGeneration(base::Background()), "");
  EXPECT_EQ(BindingServerGeneration(WithBindingServerGeneration(base::Background(), " 12:34\n")), "12:34");
}

TEST(IndeterminateTerminalWriteError, ReadsAndUnwrapsAsItsCause) {
  base::Error err = NewIndeterminateTerminalWriteError(ErrProviderDialogNotVisible);
  EXPECT_EQ(err.Message(),
            "agentcontrol terminal write outcome is indeterminate: agentcontrol provider dialog not visible");
  EXPECT_TRUE(base::Is(err, ErrProviderDialogNotVisible));
  EXPECT_TRUE(IsIndeterminateTerminalWrite(base::Errorf("x: %w", err)));
  EXPECT_FALSE(IsIndeterminateTerminalWrite(ErrProviderDialogNotVisible));
}

}  // namespace
}  // namespace corvanta::agentcontrol
