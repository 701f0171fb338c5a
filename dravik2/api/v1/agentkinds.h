// The eight agent kinds the bridge watches, with the traits that decide how the
// bridge reads and keeps their sessions. The spellings are the texts records
// carry; compare them byte for byte.
#pragma once

#include <array>
#include <string_view>

namespace dravik2::api::v1 {

inline constexpr std::string_view kAgentKindClaude = "claude";
inline constexpr std::string_view kAgentKindCodex = "codex";
inline constexpr std::string_view kAgentKindOpenCode = "opencode";
inline constexpr std::string_view kAgentKindGrok = "grok";
inline constexpr std::string_view kAgentKindPi = "pi";
inline constexpr std::string_view kAgentKindCursor = "cursor";
inline constexpr std::string_view kAgentKindOmp = "omp";
inline constexpr std::string_view kAgentKindDsh = "dsh";

// How a session without content yet is told apart from a real one.
inline constexpr std::string_view kEmptySessionPolicyNone = "none";
inline constexpr std::string_view kEmptySessionPolicyContentGate = "content_gate";
inline constexpr std::string_view kEmptySessionPolicySourceFlag = "source_flag";
inline constexpr std::string_view kEmptySessionPolicyRootClassification = "root_classification";

// Whether a turn end keeps or resets the session's live state.
inline constexpr std::string_view kTurnEndPolicyKeepState = "keep_state";
inline constexpr std::string_view kTurnEndPolicyResetState = "reset_state";

// Whether a session end ends the session or only marks a boundary.
inline constexpr std::string_view kSessionEndPolicyEndSession = "end_session";
inline constexpr std::string_view kSessionEndPolicyBoundaryOnly = "boundary_only";

// Which read surfaces and hook facilities exist for a kind.
struct Capabilities {
  bool Catalog = false;
  bool State = false;
  bool Detail = false;
  bool Transcript = false;
  bool Pending = false;
  bool Hook = false;
  bool Install = false;
  bool Control = false;
};

// Which storage paths serve a kind.
struct StorageSupport {
  bool MainProjection = false;
  bool LiveCollection = false;
  bool DirectQuery = false;
};

struct Traits {
  v1::Capabilities Capabilities;
  StorageSupport Storage;
  bool HierarchyManaged = false;
  bool CatalogHidesChildren = false;
  bool EvictionPrefersHiddenChildren = false;
  bool LivePendingProjection = false;
  std::string_view EmptySessionPolicy;
  std::string_view TurnEndPolicy;
  std::string_view SessionEndPolicy;
};

struct AgentKindTraits {
  std::string_view Kind;
  v1::Traits Traits;
};

namespace detail {

// Every kind offers every read surface and storage path; what differs is
// installation, the session hierarchy and the policies.
constexpr Traits MakeTraits(bool install, bool hierarchy, bool live_pending, std::string_view empty_session,
                            std::string_view turn_end) {
  return Traits{
      .Capabilities = {.Catalog = true,
                       .State = true,
                       .Detail = true,
                       .Transcript = true,
                       .Pending = true,
                       .Hook = true,
                       .Install = install,
                       .Control = false},
      .Storage = {.MainProjection = true, .LiveCollection = true, .DirectQuery = true},
      .HierarchyManaged = hierarchy,
      .CatalogHidesChildren = hierarchy,
      .EvictionPrefersHiddenChildren = hierarchy,
      .LivePendingProjection = live_pending,
      .EmptySessionPolicy = empty_session,
      .TurnEndPolicy = turn_end,
      .SessionEndPolicy = kSessionEndPolicyEndSession,
  };
}

}  // namespace detail

// The kinds in the bridge's provider order.
inline constexpr std::array<AgentKindTraits, 8> kAgentKinds = {{
    {kAgentKindClaude, detail::MakeTraits(true, true, false, kEmptySessionPolicyContentGate, kTurnEndPolicyKeepState)},
    {kAgentKindCodex,
     detail::MakeTraits(true, true, true, kEmptySessionPolicyRootClassification, kTurnEndPolicyResetState)},
    {kAgentKindGrok, detail::MakeTraits(true, true, false, kEmptySessionPolicyContentGate, kTurnEndPolicyResetState)},
    {kAgentKindOpenCode,
     detail::MakeTraits(true, true, false, kEmptySessionPolicyContentGate, kTurnEndPolicyKeepState)},
    {kAgentKindPi, detail::MakeTraits(true, true, true, kEmptySessionPolicyContentGate, kTurnEndPolicyKeepState)},
    {kAgentKindCursor, detail::MakeTraits(true, true, false, kEmptySessionPolicySourceFlag, kTurnEndPolicyResetState)},
    {kAgentKindOmp, detail::MakeTraits(true, true, true, kEmptySessionPolicyContentGate, kTurnEndPolicyKeepState)},
    {kAgentKindDsh, detail::MakeTraits(false, false, true, kEmptySessionPolicyContentGate, kTurnEndPolicyKeepState)},
}};

}  // namespace dravik2::api::v1
