#include "dravik2/internal/provider/grok/registration/registration.h"

#include <algorithm>

#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::grok::registration {

namespace {

constexpr std::string_view kDetailUnattributed = "grok_dialog_unattributed";
constexpr std::string_view kDetailQuestionUnsupported = "grok_question_unsupported";
constexpr std::string_view kDetailLeaderRequestLimit = "grok_leader_request_limit";
// Counted in options: the card has fifteen option keys.
constexpr size_t kMaxCardOptions = 15;

// Built once, shared read-only and never destroyed.
const papi::ToolTable& Tools() {
  static const papi::ToolTable* table = new papi::ToolTable{
      {"read_file", {"read", ""}},
      {"read", {"read", ""}},
      {"grep", {"search", ""}},
      {"list_dir", {"search", ""}},
      {"search_tool", {"search", ""}},
      {"web_fetch", {"search", ""}},
      {"web_search", {"search", ""}},
      {"run_terminal_command", {"command", ""}},
      {"search_replace", {"edit", "strings"}},
      {"write", {"edit", "write"}},
      {"todo_write", {"todo", ""}},
      {"spawn_subagent", {"subagent", ""}},
      {"ask_user_question", {"question", ""}},
  };
  return *table;
}

// The reasons the leader channel state may carry, with "grok_" in front.
std::vector<std::string> LeaderDetailCodes() {
  return {"grok_leader_not_running",      "grok_leader_socket_foreign",   "grok_leader_incompatible",
          "grok_leader_session_detached", "grok_leader_session_unbound",  "grok_leader_session_ambiguous",
          std::string(kDetailLeaderRequestLimit)};
}

void BothAnswers(papi::AvailabilityProfile& p, const papi::Availability& a) {
  p.Actions.insert_or_assign(std::string(papi::kActionQuestionAnswer), a);
  p.Actions.insert_or_assign(std::string(papi::kActionApprovalReply), a);
}

bool AvailableNow(const papi::AvailabilityProfile& p, std::string_view action) {
  auto it = p.Actions.find(action);
  return it != p.Actions.end() && it->second.Available;
}

// Why a pending dialog cannot be answered by keystrokes.
void explainScreenDialog(papi::AvailabilityProfile& p, const papi::SessionEvidence& ev) {
  if (!ev.CoverageComplete || ev.Interactions.empty()) return;
  if (ev.Interactions.size() > 1) {
    BothAnswers(p, papi::TerminalOnlyUnavailable(papi::kDetailMultiplePendingInteractions));
    return;
  }
  const papi::PendingInteraction& in = ev.Interactions[0];
  if (in.Kind == papi::kInteractionQuestion && !AvailableNow(p, papi::kActionQuestionAnswer)) {
    bool unattributed = in.Questions.size() == 1 && in.Questions[0].AnswerMode == "unknown";
    p.Actions.insert_or_assign(std::string(papi::kActionQuestionAnswer),
                               papi::TerminalOnlyUnavailable(unattributed ? kDetailUnattributed
                                                                          : kDetailQuestionUnsupported));
  } else if (in.Kind == papi::kInteractionPermission && !AvailableNow(p, papi::kActionApprovalReply)) {
    p.Actions.insert_or_assign(std::string(papi::kActionApprovalReply),
                               papi::TerminalOnlyUnavailable(kDetailUnattributed));
  }
}

// The open leader channel's judgement, over the terminal's.
void leaderActions(papi::AvailabilityProfile& p, const papi::ChannelState& state, const papi::SessionEvidence& ev) {
  p.Actions.insert_or_assign(std::string(papi::kActionTerminate), papi::Available());
  if (state.TurnActive) p.Actions.insert_or_assign(std::string(papi::kActionInterrupt), papi::Available());
  if (!ev.CoverageComplete) {
    papi::Availability a = papi::Unavailable(state.DetailCode);
    a.TerminalOnly = state.DetailCode == kDetailLeaderRequestLimit;
    BothAnswers(p, a);
    return;
  }
  if (ev.Interactions.empty()) return;
  if (ev.Interactions.size() > 1) {
    BothAnswers(p, papi::TerminalOnlyUnavailable(papi::kDetailMultiplePendingInteractions));
    return;
  }
  const papi::PendingInteraction& in = ev.Interactions[0];
  bool listed = ev.NeedsUser && in.Provider == kKind &&
                std::find(state.Answerable.begin(), state.Answerable.end(), in.ID) != state.Answerable.end();
  if (in.Kind == papi::kInteractionQuestion) {
    p.Actions.insert_or_assign(std::string(papi::kActionQuestionAnswer),
                               listed ? papi::Available() : papi::TerminalOnlyUnavailable(kDetailQuestionUnsupported));
  } else if (in.Kind == papi::kInteractionPermission) {
    papi::Availability a = !listed                             ? papi::TerminalOnlyUnavailable(kDetailUnattributed)
                           : in.Plan && in.Plan->Truncated ? papi::Unavailable("")
                                                               : papi::Available();
    p.Actions.insert_or_assign(std::string(papi::kActionApprovalReply), a);
  }
}

}  // namespace

namespace detail {

bool questionAnswerable(const papi::PendingInteraction& in) {
  if (in.Plan || in.Questions.empty() || in.Questions.size() > papi::kMaxQuestions) return false;
  for (const papi::PendingQuestion& q : in.Questions) {
    if (q.Ref.empty() || q.Prompt.empty()) return false;
    if (q.AnswerMode != papi::kAnswerSingle && q.AnswerMode != papi::kAnswerMultiple) return false;
    if (q.Options.empty() || q.Options.size() > kMaxCardOptions || !papi::ValidOptions(q.Options)) return false;
    for (const papi::PendingOption& o : q.Options) {
      if (o.ProviderValue.empty()) return false;
    }
  }
  return true;
}

bool approvalAnswerable(const papi::PendingInteraction& in) {
  if (in.Plan || in.ScreenAnchors.empty() || in.Questions.empty()) return false;
  const std::vector<papi::PendingOption>& options = in.Questions[0].Options;
  if (options.size() != 3 || !papi::ValidOptions(options)) return false;
  return options[0].ProviderValue == "Allow once" && options[1].ProviderValue == "Deny" &&
         options[2].ProviderValue == "Cancel";
}

bool answerableWithoutPayload(std::string_view header) { return header == "Permission"; }

std::string productVersionBucket(std::string_view version) {
  if (version.size() >= 5 && version.starts_with("grok ")) version.remove_prefix(5);
  std::optional<papi::Semver> v = papi::ParseSemver(version);
  return v && v->Major == 1 && v->Minor == 0 ? "grok_1_0" : "unknown";
}

}  // namespace detail

std::string Provider::Kind() const { return std::string(kKind); }

papi::ActionDeclaration Provider::ActionDeclaration() const {
  std::vector<std::string> codes = {std::string(kDetailUnattributed), std::string(kDetailQuestionUnsupported),
                                    std::string(papi::kDetailMultiplePendingInteractions)};
  for (std::string& code : LeaderDetailCodes()) codes.push_back(std::move(code));
  return papi::ActionDeclaration{
      .Actions = {"prompt_input", "model_select", "question_answer", "approval_reply"},
      .Interactions = {"question", "permission"},
      .NativeChannels = {"session"},
      .DetailCodes = std::move(codes),
      .PendingDecidesNeedsUser = true,
  };
}

papi::ControlDeclaration Provider::ControlDeclaration() const {
  return papi::ControlDeclaration{
      .ApprovalRoute = "native_first", .PlanRoute = "native", .BracketedPaste = true, .ChatLaunchable = true};
}

papi::HookDeclaration Provider::HookDeclaration() const {
  return papi::HookDeclaration{
      .DefaultSourceVersion = "grok-hook.v1",
      .TopLevelNeedsHierarchyEvidence = true,
      .CompactionToolName = "compaction",
      .TurnFailedMarker = "StopFailure",
      .UnmarkedSubagentPermission = true,
  };
}

papi::IdentityDeclaration Provider::IdentityDeclaration() const {
  return papi::IdentityDeclaration{
      .PaneBinding = true,
      .MatchProcess = [](const papi::ProcessCandidate& c) { return papi::ProcessNamed(c, {"grok"}); },
      .SourceVersionPrefix = "grok-",
      .SourceVersions = {{"grok-hook.v1", "grok_hook_v1"}},
      .ProductVersionBucket = detail::productVersionBucket,
  };
}

papi::InteractionDeclaration Provider::InteractionDeclaration() const {
  return papi::InteractionDeclaration{
      .AnswerableWithoutPayload = detail::answerableWithoutPayload,
      .Produces = {.PlanApprovals = true},
      .PendingFromOwnSource = true,
  };
}

papi::ReadDeclaration Provider::ReadDeclaration() const { return papi::ReadDeclaration{}; }

papi::SetupDeclaration Provider::SetupDeclaration() const {
  return papi::SetupDeclaration{
      .Executable = "grok",
      .ExecutableLocations = {"~/.grok/bin/grok", "~/.local/bin/grok", "~/.nvm/versions/node/*/bin/grok",
                              "~/.fnm/node-versions/*/installation/bin/grok", "~/.volta/bin/grok"},
      .ConfigEnvironment = {"GROK_HOME"},
  };
}

papi::ToolDeclaration Provider::ToolDeclaration() const { return papi::ToolDeclaration{.Tools = &Tools()}; }

papi::AvailabilityProfile Provider::Availability(const papi::AvailabilityRequest& req) const {
  papi::AvailabilityProfile p = papi::NewProfile();
  if (req.Binding != papi::kBindingPane) return p;
  const papi::SessionEvidence& ev = req.Evidence;
  p.Actions.insert_or_assign(std::string(papi::kActionPromptInput), papi::PromptWhileNotAwaiting(ev));
  if (req.EvidenceClosed) return p;
  p.Actions.insert_or_assign(std::string(papi::kActionQuestionAnswer),
                             papi::TerminalAnswer(papi::QuestionReady(ev, kKind, detail::questionAnswerable), ev));
  p.Actions.insert_or_assign(std::string(papi::kActionApprovalReply),
                             papi::TerminalAnswer(papi::ApprovalReady(kKind, detail::approvalAnswerable, ev), ev));
  explainScreenDialog(p, ev);
  papi::ChannelState session;
  if (auto it = req.Channels.find(papi::kChannelSession); it != req.Channels.end()) session = it->second;
  if (session.Open) {
    leaderActions(p, session, ev);
  } else if (!session.DetailCode.empty()) {
    p.Actions.insert_or_assign(std::string(papi::kActionInterrupt), papi::Unavailable(session.DetailCode));
    p.Actions.insert_or_assign(std::string(papi::kActionTerminate), papi::Unavailable(session.DetailCode));
  }
  p.AnswersAsInteractions();
  return p;
}

}  // namespace dravik2::provider::grok::registration
