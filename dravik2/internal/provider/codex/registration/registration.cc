#include "dravik2/internal/provider/codex/registration/registration.h"

#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::codex::registration {

namespace {

constexpr std::string_view kDetailSessionUnbound = "app_server_session_unbound";

// Built once, shared read-only and never destroyed.
const papi::ToolTable& Tools() {
  static const papi::ToolTable* table = new papi::ToolTable{
      {"command", {"command", ""}},      {"file_change", {"edit", "codex_changes"}},
      {"apply_patch", {"edit", "patch"}}, {"web_search", {"search", ""}},
      {"update_plan", {"todo", ""}},     {"spawn", {"subagent", ""}},
      {"spawn_agent", {"subagent", ""}},
  };
  return *table;
}

// The one pending interaction is Codex's and the app server can answer it;
// whether the user is needed is not asked.
bool questionReady(std::string_view provider, const papi::SessionEvidence& ev) {
  return ev.Interactions.size() == 1 && ev.Interactions[0].Provider == provider &&
         detail::questionAnswerable(ev.Interactions[0]);
}

papi::Availability ChannelAnswer(const papi::AvailabilityRequest& req, std::string_view channel, bool ready) {
  auto it = req.Channels.find(channel);
  if (it == req.Channels.end() || !it->second.Open) {
    return papi::ClosedChannelAnswer(it == req.Channels.end() ? papi::ChannelState{} : it->second);
  }
  return papi::TerminalAnswer(ready, req.Evidence);
}

}  // namespace

namespace detail {

bool questionAnswerable(const papi::PendingInteraction& in) {
  const bool elicitation = in.Kind == papi::kInteractionElicitation;
  if (in.Kind != papi::kInteractionQuestion && !elicitation) return false;
  if (in.Plan || (!elicitation && in.MultiSelect)) return false;
  if (in.Questions.empty() || in.Questions.size() > papi::kMaxQuestions) return false;
  for (const papi::PendingQuestion& q : in.Questions) {
    if (q.Ref.empty() || q.Options.size() > papi::kMaxOptions) return false;
    bool mode = q.AnswerMode == papi::kAnswerSingle ||
                (elicitation && q.AnswerMode == papi::kAnswerMultiple && !q.Options.empty() && !q.CustomAnswer);
    if (!mode) return false;
    if (q.Options.empty() ? !q.CustomAnswer : !papi::ValidOptions(q.Options)) return false;
  }
  return true;
}

bool answerableWithoutPayload(std::string_view header) { return header == "approval" || header == "Permission"; }

std::string productVersionBucket(std::string_view version) {
  if (version.size() >= 10 && version.starts_with("codex-cli ")) version.remove_prefix(10);
  std::optional<papi::Semver> v = papi::ParseSemver(version);
  if (!v || v->Major != 0) return "unknown";
  if (v->Minor == 147) return "codex_0_147";
  if (v->Minor == 154) return "codex_0_154";
  return "unknown";
}

base::Result<papi::PendingInteraction> approvalInteraction(std::string_view provider,
                                                           const papi::DeliveryRequest& req) {
  const papi::SessionEvidence& ev = req.Evidence;
  const papi::PendingInteraction* in =
      ev.NeedsUser && ev.Interactions.size() == 1 ? papi::FindInteraction(ev.Interactions, req.InteractionID) : nullptr;
  if (in == nullptr || in->Provider != provider || in->Kind != papi::kInteractionPermission ||
      in->Questions.size() != 1 || in->CustomAnswer || in->MultiQuestion || in->MultiSelect) {
    return papi::Reject(papi::kReasonInvalidRequest);
  }
  return *in;
}

base::Result<papi::PlanDecision> planDecision(const papi::DeliveryRequest& req, const papi::PendingInteraction& in) {
  if (in.Plan && in.Plan->FeedbackRequired) return papi::FeedbackRequiredPlanReply(req, in);
  return papi::PlanReply(req, in);
}

}  // namespace detail

std::string Provider::Kind() const { return std::string(kKind); }

papi::ActionDeclaration Provider::ActionDeclaration() const {
  return papi::ActionDeclaration{
      .Actions = {"prompt_input", "model_select", "effort_select", "question_answer", "approval_reply", "interrupt",
                  "terminate"},
      .Interactions = {"question", "permission", "elicitation"},
      .NativeChannels = {"approval", "question"},
      .DetailCodes = {"app_server_not_running", "app_server_socket_occupied", "app_server_incompatible",
                      "app_server_session_detached", "codex_question_terminal_only", "codex_mcp_requests_overflow",
                      std::string(kDetailSessionUnbound)},
      .NativeSessions = true,
      .NativeSessionActions = {"question_answer", "approval_reply"},
  };
}

papi::ControlDeclaration Provider::ControlDeclaration() const {
  return papi::ControlDeclaration{.ApprovalRoute = "native",
                                  .PlanRoute = "native",
                                  .BracketedPaste = true,
                                  .ForceTerminalPaste = true,
                                  .ChatLaunchable = true};
}

papi::HookDeclaration Provider::HookDeclaration() const {
  return papi::HookDeclaration{.DefaultSourceVersion = "codex-hook.v1"};
}

papi::IdentityDeclaration Provider::IdentityDeclaration() const {
  return papi::IdentityDeclaration{
      .PaneBinding = true,
      .MatchProcess = [](const papi::ProcessCandidate& c) { return papi::ProcessNamed(c, {"codex"}); },
      .SourceVersionPrefix = "codex-",
      .SourceVersions = {{"codex-hook.v1", "codex_hook_v1"}},
      .ProductVersionBucket = detail::productVersionBucket,
  };
}

papi::InteractionDeclaration Provider::InteractionDeclaration() const {
  return papi::InteractionDeclaration{
      .PlanPromptStaysOpen = true,
      .AnswerableWithoutPayload = detail::answerableWithoutPayload,
      .Produces = {.PlanApprovals = true, .ProviderQuestionID = true},
      .TerminalNoticeCallID = "mcp:overflow",
      .QuestionKeyedByRequest = true,
  };
}

papi::ReadDeclaration Provider::ReadDeclaration() const {
  return papi::ReadDeclaration{.StateVersionLagsStatus = true, .CompletionNeedsTerminalStatus = true};
}

papi::SetupDeclaration Provider::SetupDeclaration() const {
  return papi::SetupDeclaration{
      .Executable = "codex",
      .ExecutableLocations = {"~/.nvm/versions/node/*/bin/codex", "~/.fnm/node-versions/*/installation/bin/codex",
                              "~/.volta/bin/codex", "/opt/homebrew/bin/codex", "~/.local/bin/codex"},
      .ConfigEnvironment = {"CODEX_HOME"},
      .SharedDaemon = true,
      .HookTrust = papi::HookTrust{.AgentName = "Codex", .Command = "/hooks"},
      .Fullscreen =
          papi::FullscreenHint{
              .Name = "Codex",
              .Suggestion = "Codex has alternate_screen = \"never\" in ~/.codex/config.toml, so its output can break "
                            "in the remote terminal. Change it to \"always\" under [tui].",
              .FAQAnchor = "q-agent-fullscreen-codex"},
  };
}

papi::ToolDeclaration Provider::ToolDeclaration() const { return papi::ToolDeclaration{.Tools = &Tools()}; }

papi::AvailabilityProfile Provider::Availability(const papi::AvailabilityRequest& req) const {
  papi::AvailabilityProfile p = papi::NewProfile();
  const papi::SessionEvidence& ev = req.Evidence;
  const bool pane = req.Binding == papi::kBindingPane;
  if (pane) {
    p.Actions.insert_or_assign(std::string(papi::kActionPromptInput), papi::PromptWhileNotAwaiting(ev));
  } else {
    // Not launched in a pane: only the app server can be reached.
    const papi::Availability unbound{.ReasonCode = std::string(papi::kReasonUnsupportedManualLaunch),
                                     .DetailCode = std::string(kDetailSessionUnbound)};
    for (std::string_view action : {papi::kActionPromptInput, papi::kActionInterrupt, papi::kActionTerminate}) {
      p.Actions.insert_or_assign(std::string(action), unbound);
    }
  }
  if (req.EvidenceClosed) return p;
  p.Actions.insert_or_assign(std::string(papi::kActionQuestionAnswer),
                             ChannelAnswer(req, papi::kChannelQuestion, questionReady(kKind, ev)));
  p.Actions.insert_or_assign(
      std::string(papi::kActionApprovalReply),
      ChannelAnswer(req, papi::kChannelApproval, papi::ApprovalReady(kKind, papi::DecisionOptionsAnswerable, ev)));
  if (pane) papi::TerminalTurnActions(p, ev);
  p.AnswersAsInteractions();
  p.Interactions.insert_or_assign(std::string(papi::kInteractionElicitation),
                                  p.Actions.at(std::string(papi::kActionQuestionAnswer)));
  return p;
}

}  // namespace dravik2::provider::codex::registration
