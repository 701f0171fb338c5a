// The pieces every registration builds its availability profile from, so
// the same evidence gives the same answer for every agent unless its
// registration says otherwise.
#pragma once

#include <optional>
#include <string_view>

#include "dravik2/providerapi/providerapi.h"

namespace dravik2::providerapi {

inline constexpr std::string_view kDetailMultiplePendingInteractions = "multiple_pending_interactions";

Availability Available();
Availability Disabled();
Availability Unavailable(std::string_view detail_code);
Availability TerminalOnlyUnavailable(std::string_view detail_code);
// "unavailable" with the channel's detail, terminal-only when there is one.
Availability ClosedChannelAnswer(const ChannelState& channel);

// Six actions and three interaction kinds, all disabled.
AvailabilityProfile NewProfile();
// The session needs the user or has a pending question, permission or
// elicitation.
bool AwaitingUser(const SessionEvidence& ev);
// "prompt_input": refused while the agent waits for an answer.
Availability PromptWhileNotAwaiting(const SessionEvidence& ev);
// An answer typed at the terminal; "unavailable" while coverage is incomplete.
Availability TerminalAnswer(bool ready, const SessionEvidence& ev);
// "interrupt" while working; "terminate" always.
void TerminalTurnActions(AvailabilityProfile& profile, const SessionEvidence& ev);
bool ChannelOpen(const ChannelMap& channels, std::string_view kind);
// The availability of both answers when the dialog channel cannot take
// them; empty when it can.
std::optional<Availability> DialogChannelClosed(const SessionEvidence& ev, const ChannelState& dialog);

}  // namespace dravik2::providerapi
