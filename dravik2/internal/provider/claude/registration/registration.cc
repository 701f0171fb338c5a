#include "dravik2/internal/provider/claude/registration/registration.h"

#include <re2/re2.h>

#include "base/text/text.h"
#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::claude::registration {

namespace {

// Built once, shared read-only and never destroyed.
const papi::ToolTable& Tools() {
  static const papi::ToolTable* table = new papi::ToolTable{
      {"read", {"read", ""}},          {"grep", {"search", ""}},       {"glob", {"search", ""}},
      {"ls", {"search", ""}},          {"websearch", {"search", ""}},  {"webfetch", {"search", ""}},
      {"edit", {"edit", "strings"}},   {"multiedit", {"edit", "edits"}}, {"write", {"edit", "write"}},
      {"notebookedit", {"edit", ""}},  {"bash", {"command", ""}},      {"todowrite", {"todo", ""}},
      {"task", {"subagent", ""}},      {"agent", {"subagent", ""}},    {"askuserquestion", {"question", ""}},
  };
  return *table;
}

const RE2& AnswerPair() {
  static const RE2* re = new RE2(R"re("((?:[^"\\]|\\.)*)"="((?:[^"\\]|\\.)*)")re");
  return *re;
}

constexpr std::string_view kAnswerPreambles[] = {
    "Your questions have been answered:",
    "The user answered:",
    "User has answered your questions:",
};

constexpr std::string_view kVersionSuffix = " (Claude Code)";

}  // namespace

std::string Provider::Kind() const { return std::string(kKind); }

papi::ActionDeclaration Provider::ActionDeclaration() const {
  return papi::ActionDeclaration{
      .Actions = {"prompt_input", "model_select", "effort_select", "question_answer", "approval_reply", "interrupt",
                  "terminate"},
      .Interactions = {"question", "permission"},
      .NativeChannels = {"prompt"},
  };
}

papi::ControlDeclaration Provider::ControlDeclaration() const {
  return papi::ControlDeclaration{
      .ApprovalRoute = "native_first",
      .PlanRoute = "native",
      .ApprovalWait = "blocking",
      .BracketedPaste = true,
      .ForceTerminalPaste = true,
      .ChatLaunchable = true,
  };
}

papi::HookDeclaration Provider::HookDeclaration() const {
  return papi::HookDeclaration{.DefaultSourceVersion = "claude-hook.v1", .DetachedDelivery = true};
}

papi::IdentityDeclaration Provider::IdentityDeclaration() const {
  return papi::IdentityDeclaration{
      .PaneBinding = true,
      .MatchProcess = [](const papi::ProcessCandidate& c) { return papi::ProcessNamed(c, {"claude", "claude-code"}); },
      .SourceVersionPrefix = "claude-",
      .SourceVersions = {{"claude-hook.v1", "claude_hook_v1"}},
      .ProductVersionBucket = detail::productVersionBucket,
  };
}

papi::InteractionDeclaration Provider::InteractionDeclaration() const {
  return papi::InteractionDeclaration{
      .CustomAnswerWithOptions = true,
      .AnswerableWithoutPayload = detail::answerableWithoutPayload,
      .Produces = {.PlanApprovals = true},
      .PendingFromOwnSource = true,
      .QuestionKeyedByCall = true,
  };
}

papi::ReadDeclaration Provider::ReadDeclaration() const { return papi::ReadDeclaration{}; }

papi::SetupDeclaration Provider::SetupDeclaration() const {
  return papi::SetupDeclaration{
      .Executable = "claude",
      .ExecutableLocations = {"~/.local/bin/claude", "~/.claude/bin/claude", "~/.nvm/versions/node/*/bin/claude",
                              "~/.fnm/node-versions/*/installation/bin/claude", "~/.volta/bin/claude",
                              "/opt/homebrew/bin/claude"},
      .ConfigEnvironment = {"CLAUDE_CONFIG_DIR"},
      .Fullscreen =
          papi::FullscreenHint{
              .Name = "Claude Code",
              .Suggestion = "Claude Code isn't set to fullscreen, so its output can break in the remote terminal. "
                            "Run /tui fullscreen in Claude Code, or set \"tui\": \"fullscreen\" in "
                            "~/.claude/settings.json.",
              .FAQAnchor = "q-agent-fullscreen-claude",
          },
  };
}

papi::ToolDeclaration Provider::ToolDeclaration() const {
  return papi::ToolDeclaration{.Tools = &Tools(), .Answers = QuotedAnswers};
}

papi::AvailabilityProfile Provider::Availability(const papi::AvailabilityRequest& req) const {
  papi::AvailabilityProfile p = papi::NewProfile();
  if (req.Binding != papi::kBindingPane) return p;
  const papi::SessionEvidence& ev = req.Evidence;
  p.Actions.insert_or_assign("prompt_input", papi::PromptWhileNotAwaiting(ev));
  if (req.EvidenceClosed) return p;
  p.Actions.insert_or_assign("question_answer",
                             papi::TerminalAnswer(papi::QuestionReady(ev, kKind, detail::questionAnswerable), ev));
  p.Actions.insert_or_assign(
      "approval_reply", papi::TerminalAnswer(papi::ApprovalReady(kKind, papi::DecisionOptionsAnswerable, ev), ev));
  papi::TerminalTurnActions(p, ev);
  p.AnswersAsInteractions();
  return p;
}

papi::RecordedAnswers QuotedAnswers(std::string_view result) {
  std::string_view text = base::text::TrimSpace(result);
  bool found = false;
  for (std::string_view preamble : kAnswerPreambles) {
    if (text.substr(0, preamble.size()) == preamble) {
      text.remove_prefix(preamble.size());
      found = true;
      break;
    }
  }
  papi::RecordedAnswers out;
  if (!found) return out;
  re2::StringPiece rest(text.data(), text.size());
  std::string question, answer;
  while (RE2::FindAndConsume(&rest, AnswerPair(), &question, &answer)) {
    out.Answers.push_back(papi::RecordedAnswer{.Question = question, .Answer = answer});
  }
  out.Found = !out.Answers.empty();
  return out;
}

namespace detail {

std::string productVersionBucket(std::string_view version) {
  if (version.ends_with(kVersionSuffix)) version.remove_suffix(kVersionSuffix.size());
  std::optional<papi::Semver> v = papi::ParseSemver(version);
  return v && v->Major == 2 && v->Minor == 1 ? "claude_2_1" : "unknown";
}

bool answerableWithoutPayload(std::string_view header) { return header == "Permission"; }

bool questionAnswerable(const papi::PendingInteraction& in) {
  if (in.Plan || in.Questions.empty() || in.Questions.size() > papi::kMaxQuestions) return false;
  for (const papi::PendingQuestion& q : in.Questions) {
    if (q.Ref.empty() || (q.AnswerMode != papi::kAnswerSingle && q.AnswerMode != papi::kAnswerMultiple)) return false;
    if (q.Options.empty() || q.Options.size() > papi::kMaxOptions || !papi::ValidOptions(q.Options)) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace dravik2::provider::claude::registration
