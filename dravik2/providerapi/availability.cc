#include "dravik2/providerapi/availability.h"

#include <string>

namespace dravik2::providerapi {

Availability Available() { return Availability{.Available = true}; }

Availability Disabled() { return Availability{.ReasonCode = std::string(kReasonActionDisabled)}; }

Availability Unavailable(std::string_view detail_code) {
  return Availability{.ReasonCode = std::string(kReasonUnavailable), .DetailCode = std::string(detail_code)};
}

Availability TerminalOnlyUnavailable(std::string_view detail_code) {
  Availability a = Unavailable(detail_code);
  a.TerminalOnly = true;
  return a;
}

Availability ClosedChannelAnswer(const ChannelState& channel) {
  Availability a = Unavailable(channel.DetailCode);
  a.TerminalOnly = !channel.DetailCode.empty();
  return a;
}

AvailabilityProfile NewProfile() {
  AvailabilityProfile p;
  for (std::string_view action : {kActionPromptInput, kActionQuestionAnswer, kActionApprovalReply, kActionInterrupt,
                                  kActionTerminate, kActionQuestionCancel}) {
    p.Actions.emplace(action, Disabled());
  }
  for (std::string_view kind : {kInteractionQuestion, kInteractionPermission, kInteractionElicitation}) {
    p.Interactions.emplace(kind, Disabled());
  }
  return p;
}

void AvailabilityProfile::AnswersAsInteractions() {
  auto copy = [this](std::string_view action, std::string_view kind) {
    auto it = Actions.find(action);
    Interactions.insert_or_assign(std::string(kind), it == Actions.end() ? Disabled() : it->second);
  };
  copy(kActionQuestionAnswer, kInteractionQuestion);
  copy(kActionApprovalReply, kInteractionPermission);
}

bool AwaitingUser(const SessionEvidence& ev) {
  if (ev.NeedsUser) return true;
  for (const PendingInteraction& in : ev.Interactions) {
    if (in.Kind == kInteractionQuestion || in.Kind == kInteractionPermission || in.Kind == kInteractionElicitation) {
      return true;
    }
  }
  return false;
}

Availability PromptWhileNotAwaiting(const SessionEvidence& ev) { return AwaitingUser(ev) ? Disabled() : Available(); }

Availability TerminalAnswer(bool ready, const SessionEvidence& ev) {
  if (!ev.CoverageComplete) return Unavailable("");
  return ready ? Available() : Disabled();
}

void TerminalTurnActions(AvailabilityProfile& profile, const SessionEvidence& ev) {
  if (ev.Working) profile.Actions.insert_or_assign(std::string(kActionInterrupt), Available());
  profile.Actions.insert_or_assign(std::string(kActionTerminate), Available());
}

bool ChannelOpen(const ChannelMap& channels, std::string_view kind) {
  auto it = channels.find(kind);
  return it != channels.end() && it->second.Open;
}

std::optional<Availability> DialogChannelClosed(const SessionEvidence& ev, const ChannelState& dialog) {
  if (ev.Interactions.size() >= 2) return TerminalOnlyUnavailable(kDetailMultiplePendingInteractions);
  if (!dialog.Open) return ClosedChannelAnswer(dialog);
  return std::nullopt;
}

}  // namespace dravik2::providerapi
