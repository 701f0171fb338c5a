#include "dravik2/internal/provider/opencode/registration/registration.h"

#include <algorithm>

#include "dravik2/internal/provider/claude/registration/registration.h"
#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::opencode::registration {

namespace {

// Built once, shared read-only and never destroyed.
const papi::ToolTable& Tools() {
  static const papi::ToolTable* table = new papi::ToolTable{
      {"read", {"read", ""}},         {"grep", {"search", ""}},        {"glob", {"search", ""}},
      {"list", {"search", ""}},       {"webfetch", {"search", ""}},    {"websearch", {"search", ""}},
      {"codesearch", {"search", ""}}, {"bash", {"command", ""}},       {"shell", {"command", ""}},
      {"edit", {"edit", "strings"}},  {"multiedit", {"edit", "edits"}}, {"write", {"edit", "write"}},
      {"patch", {"edit", "patch"}},   {"apply_patch", {"edit", "patch"}}, {"todowrite", {"todo", ""}},
      {"task", {"subagent", ""}},     {"question", {"question", ""}},
  };
  return *table;
}

papi::ChannelState Channel(const papi::ChannelMap& channels, std::string_view kind) {
  auto it = channels.find(kind);
  return it == channels.end() ? papi::ChannelState{} : it->second;
}

void nativeTurnActions(papi::AvailabilityProfile& p, const papi::AvailabilityRequest& req) {
  const bool open = papi::ChannelOpen(req.Channels, papi::kChannelInterrupt);
  if (!open || !req.Host.NativeInterrupt) {
    p.Actions.insert_or_assign(std::string(papi::kActionInterrupt), papi::Unavailable(""));
  } else if (req.Evidence.Working) {
    p.Actions.insert_or_assign(std::string(papi::kActionInterrupt), papi::Available());
  }
  p.Actions.insert_or_assign(std::string(papi::kActionTerminate),
                             open && req.Host.NativeTerminate && req.Host.TerminateRecorded ? papi::Available()
                                                                                           : papi::Unavailable(""));
}

papi::Availability serviceAnswer(const papi::AvailabilityRequest& req, std::string_view channel,
                                 std::string_view kind) {
  const papi::ChannelState state = Channel(req.Channels, channel);
  if (!state.Open) return papi::ClosedChannelAnswer(state);
  if (!req.Evidence.CoverageComplete) return papi::Unavailable("");
  const auto& ins = req.Evidence.Interactions;
  bool any = std::any_of(ins.begin(), ins.end(), [&](const papi::PendingInteraction& in) {
    return in.Kind == kind && detail::serviceAnswerable(kKind, in);
  });
  return any ? papi::Available() : papi::Disabled();
}

papi::Availability cancelAvailability(const papi::AvailabilityRequest& req) {
  if (!papi::ChannelOpen(req.Channels, papi::kChannelQuestion)) return papi::Unavailable("opencode_service_unavailable");
  const papi::SessionEvidence& ev = req.Evidence;
  if (!ev.CoverageComplete) return papi::Unavailable(ev.CoverageDetail == "structure_pending" ? "structure_pending" : "");
  bool any = std::any_of(ev.Interactions.begin(), ev.Interactions.end(), [](const papi::PendingInteraction& in) {
    return in.Provider == kKind && in.NativeChannel && in.Kind == papi::kInteractionQuestion && !in.Plan;
  });
  return any ? papi::Available() : papi::Disabled();
}

papi::Availability TerminalChannelAnswer(const papi::AvailabilityRequest& req, std::string_view channel, bool ready) {
  const papi::ChannelState state = Channel(req.Channels, channel);
  return state.Open ? papi::TerminalAnswer(ready, req.Evidence) : papi::ClosedChannelAnswer(state);
}

bool HexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

namespace detail {

bool service(const papi::ProcessCandidate& c) {
  if (c.Args.size() < 2) return false;
  auto rest_has = [&](std::string_view arg) { return std::find(c.Args.begin() + 1, c.Args.end(), arg) != c.Args.end(); };
  return rest_has("serve") && rest_has("--service");
}

papi::VersionBucket pluginSourceVersion(std::string_view v) {
  std::string_view rest;
  if (v.size() > 18 && v.starts_with("opencode-plugin.v4.")) {
    rest = v.substr(19);
  } else if (v.starts_with("opencode-plugin.v3.")) {
    rest = v.substr(19);
  } else {
    return {};
  }
  return HexDigest(rest) ? papi::VersionBucket{"opencode_plugin", true} : papi::VersionBucket{};
}

std::string productVersionBucket(std::string_view version) {
  std::optional<papi::Semver> v = papi::ParseSemver(version);
  return v && v->Major == 1 && v->Minor == 18 ? "opencode_1_18" : "unknown";
}

bool serviceSession(const papi::SessionEvidence& ev) {
  return std::any_of(ev.Interactions.begin(), ev.Interactions.end(),
                     [](const papi::PendingInteraction& in) { return in.NativeChannel; });
}

bool serviceAnswerable(std::string_view provider, const papi::PendingInteraction& in) {
  if (in.Provider != provider || !in.NativeChannel) return false;
  if (in.Kind == papi::kInteractionQuestion) return papi::QuestionSheetAnswerable(in);
  if (in.Kind == papi::kInteractionPermission) {
    return !in.Plan && in.Questions.size() == 1 && in.Questions[0].AnswerMode == papi::kAnswerSingle &&
           papi::ValidApprovalOptions(in.Questions[0].Options);
  }
  return false;
}

}  // namespace detail

std::string Provider::Kind() const { return std::string(kKind); }

papi::ActionDeclaration Provider::ActionDeclaration() const {
  return papi::ActionDeclaration{
      .Actions = {"prompt_input", "question_answer", "approval_reply", "interrupt", "terminate", "question_cancel"},
      .Interactions = {"question", "permission"},
      .NativeChannels = {"approval", "question", "interrupt"},
      .DetailCodes = {"opencode_service_unavailable", "opencode_session_not_running", "structure_pending"},
      .NativeSessions = true,
      .NativeSessionActions = {"question_answer", "approval_reply", "prompt_input", "interrupt", "terminate",
                               "question_cancel"},
  };
}

papi::ControlDeclaration Provider::ControlDeclaration() const {
  return papi::ControlDeclaration{.ApprovalRoute = "native", .BracketedPaste = true, .ChatLaunchable = true};
}

papi::HookDeclaration Provider::HookDeclaration() const {
  return papi::HookDeclaration{.DefaultSourceVersion = "opencode-hook.v1", .TopLevelNeedsHierarchyEvidence = true};
}

papi::IdentityDeclaration Provider::IdentityDeclaration() const {
  return papi::IdentityDeclaration{
      .PaneBinding = true,
      .MatchProcess = [](const papi::ProcessCandidate& c) { return papi::ProcessNamed(c, {"opencode"}); },
      .SourceVersionPrefix = "opencode-",
      .SourceVersions = {{"opencode-hook.v1", "opencode_hook_v1"}},
      .MatchSourceVersion = detail::pluginSourceVersion,
      .ProductVersionBucket = detail::productVersionBucket,
      .SharedService = detail::service,
  };
}

papi::InteractionDeclaration Provider::InteractionDeclaration() const {
  return papi::InteractionDeclaration{
      .CustomAnswerWithOptions = true,
      .NativeRuntimeID = "opencode-service",
      .PendingFromOwnSource = true,
  };
}

papi::ReadDeclaration Provider::ReadDeclaration() const { return papi::ReadDeclaration{}; }

papi::SetupDeclaration Provider::SetupDeclaration() const {
  return papi::SetupDeclaration{
      .Executable = "opencode",
      .ExecutableLocations = {"~/.opencode/bin/opencode", "~/.local/bin/opencode", "~/.nvm/versions/node/*/bin/opencode",
                              "~/.fnm/node-versions/*/installation/bin/opencode", "~/.volta/bin/opencode",
                              "~/go/bin/opencode"},
      .ConfigEnvironment = {"OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME"},
      .RestartAfterHookChange = true,
  };
}

papi::ToolDeclaration Provider::ToolDeclaration() const {
  return papi::ToolDeclaration{.Tools = &Tools(), .Answers = claude::registration::QuotedAnswers};
}

papi::AvailabilityProfile Provider::Availability(const papi::AvailabilityRequest& req) const {
  papi::AvailabilityProfile p = papi::NewProfile();
  const papi::SessionEvidence& ev = req.Evidence;
  const bool native = req.Binding == papi::kBindingNative;
  p.Actions.insert_or_assign(std::string(papi::kActionPromptInput),
                             !native || req.Host.NativePrompt ? papi::PromptWhileNotAwaiting(ev)
                                                              : papi::Unavailable(""));
  if (req.EvidenceClosed) return p;
  p.Actions.insert_or_assign(std::string(papi::kActionQuestionCancel), cancelAvailability(req));
  if (!detail::serviceSession(ev)) {
    p.Actions.insert_or_assign(
        std::string(papi::kActionQuestionAnswer),
        TerminalChannelAnswer(req, papi::kChannelQuestion,
                              papi::QuestionReady(ev, kKind, [](const papi::PendingInteraction& in) {
                                return papi::OneSingleChoiceQuestion(in);
                              })));
    p.Actions.insert_or_assign(
        std::string(papi::kActionApprovalReply),
        TerminalChannelAnswer(req, papi::kChannelApproval,
                              papi::ApprovalReady(kKind, papi::DecisionOptionsAnswerable, ev)));
  } else {
    p.Actions.insert_or_assign(std::string(papi::kActionQuestionAnswer),
                               serviceAnswer(req, papi::kChannelQuestion, papi::kInteractionQuestion));
    p.Actions.insert_or_assign(std::string(papi::kActionApprovalReply),
                               serviceAnswer(req, papi::kChannelApproval, papi::kInteractionPermission));
  }
  if (native) {
    nativeTurnActions(p, req);
  } else {
    papi::TerminalTurnActions(p, ev);
  }
  p.AnswersAsInteractions();
  return p;
}

papi::Observation Provider::Observe(const base::Context& ctx, const papi::RuntimeContext& rt,
                                    const papi::DeliveryRequest& req) const {
  if (req.Action != papi::kActionPromptInput || req.Binding != papi::kBindingNative) return {};
  Channels* channels = rt.NativeAs<Channels>();
  if (channels == nullptr) return {.Supported = true, .Err = papi::ErrHostTerminalUnavailable};
  base::Result<bool> seen = channels->PromptObserved(ctx, req.SessionRef, req.ActionKey);
  if (!seen.ok()) return {.Supported = true, .Err = seen.error()};
  return {.Observed = *seen, .Supported = true};
}

}  // namespace dravik2::provider::opencode::registration
