#include "dravik2/providerapi/availability.h"

#include <gtest/gtest.h>

namespace dravik2::providerapi {
namespace {

TEST(Availability, FreshProfile) {
  AvailabilityProfile p = NewProfile();
  std::vector<std::string> actions, kinds;
  for (const auto& [action, a] : p.Actions) {
    actions.push_back(action);
    EXPECT_EQ(a, Disabled()) << action;
    EXPECT_EQ(a.ReasonCode, "action_disabled");
  }
  for (const auto& [kind, a] : p.Interactions) {
    kinds.push_back(kind);
    EXPECT_EQ(a, Disabled()) << kind;
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"approval_reply", "interrupt", "prompt_input", "question_answer",
                                               "question_cancel", "terminate"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"elicitation", "permission", "question"}));
  EXPECT_FALSE(p.Actions.contains("model_select"));
}

TEST(Availability, PromptAnswersAndTurns) {
  SessionEvidence elicitation{.Interactions = {{.ID = "e", .Kind = "elicitation"}}};
  EXPECT_EQ(PromptWhileNotAwaiting(elicitation), Disabled());
  EXPECT_EQ(PromptWhileNotAwaiting(SessionEvidence{.Interactions = {{.ID = "x", .Kind = "other"}}}), Available());
  EXPECT_EQ(PromptWhileNotAwaiting(SessionEvidence{.NeedsUser = true}), Disabled());

  EXPECT_EQ(TerminalAnswer(true, SessionEvidence{}), (Availability{.ReasonCode = "unavailable"}));
  EXPECT_EQ(TerminalAnswer(true, SessionEvidence{.CoverageComplete = true}), Available());
  EXPECT_EQ(TerminalAnswer(false, SessionEvidence{.CoverageComplete = true}), Disabled());

  AvailabilityProfile idle = NewProfile();
  TerminalTurnActions(idle, SessionEvidence{});
  EXPECT_EQ(idle.Actions["interrupt"], Disabled());
  EXPECT_EQ(idle.Actions["terminate"], Available());
  AvailabilityProfile working = NewProfile();
  TerminalTurnActions(working, SessionEvidence{.Working = true});
  EXPECT_EQ(working.Actions["interrupt"], Available());
}

TEST(Availability, ChannelsAndDialogs) {
  ChannelMap channels{{"dialog", {.Open = true}}, {"command", {.Open = false}}};
  EXPECT_TRUE(ChannelOpen(channels, "dialog"));
  EXPECT_FALSE(ChannelOpen(channels, "command"));
  EXPECT_FALSE(ChannelOpen(channels, "session"));
  EXPECT_FALSE(ChannelOpen({}, "dialog"));

  SessionEvidence two{.Interactions = {{.ID = "a"}, {.ID = "b"}}};
  EXPECT_EQ(DialogChannelClosed(two, {.Open = true}),
            (Availability{.ReasonCode = "unavailable", .DetailCode = "multiple_pending_interactions",
                          .TerminalOnly = true}));
  SessionEvidence one{.Interactions = {{.ID = "a"}}};
  EXPECT_FALSE(DialogChannelClosed(one, {.Open = true}));
  EXPECT_EQ(DialogChannelClosed(one, {}), (Availability{.ReasonCode = "unavailable"}));
  EXPECT_EQ(DialogChannelClosed(one, {.DetailCode = "pi_dialog_terminal_only"}),
            (Availability{.ReasonCode = "unavailable", .DetailCode = "pi_dialog_terminal_only", .TerminalOnly = true}));
}

TEST(Availability, AnswersAsInteractionsCopies) {
  AvailabilityProfile p = NewProfile();
  p.Actions["question_answer"] = Available();
  p.Actions["approval_reply"] = Unavailable("d");
  p.Interactions["elicitation"] = Available();
  p.AnswersAsInteractions();
  p.Actions["question_answer"] = Disabled();
  p.Actions["approval_reply"] = Available();
  EXPECT_EQ(p.Interactions["question"], Available());
  EXPECT_EQ(p.Interactions["permission"], Unavailable("d"));
  EXPECT_EQ(p.Interactions["elicitation"], Available());
}

}  // namespace
}  // namespace dravik2::providerapi
