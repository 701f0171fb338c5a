#include "dravik2/internal/provider/cursor/registration/registration.h"

#include <set>

#include "base/path/path.h"
#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::cursor::registration {

namespace {

constexpr std::string_view kDetailUnattributed = "cursor_dialog_unattributed";

// Built once, shared read-only and never destroyed.
const papi::ToolTable& Tools() {
  static const papi::ToolTable* table = new papi::ToolTable{
      {"read", {"read", ""}},
      {"read_file", {"read", ""}},
      {"glob", {"search", ""}},
      {"grep", {"search", ""}},
      {"grep_search", {"search", ""}},
      {"codebase_search", {"search", ""}},
      {"file_search", {"search", ""}},
      {"list_dir", {"search", ""}},
      {"web_search", {"search", ""}},
      {"shell", {"command", ""}},
      {"run_terminal_cmd", {"command", ""}},
      {"strreplace", {"edit", "strings"}},
      {"search_replace", {"edit", "strings"}},
      {"multiedit", {"edit", "edits"}},
      {"write", {"edit", "write"}},
      {"edit_file", {"edit", ""}},
      {"applypatch", {"edit", "patch"}},
      {"apply_patch", {"edit", "patch"}},
      {"todowrite", {"todo", ""}},
      {"todo_write", {"todo", ""}},
      {"task", {"subagent", ""}},
      {"askquestion", {"question", ""}},
  };
  return *table;
}

const std::set<std::string, std::less<>>& RuntimeNames() {
  static const auto* names = new std::set<std::string, std::less<>>{"cursor-agent", "cursor-agent-sea", "node"};
  return *names;
}

bool workerServer(const papi::ProcessCandidate& c) {
  if (c.Args.size() == 2) return c.Args[1] == "worker-server";
  if (c.Args.size() == 3) {
    const std::string& script = c.Args[1];
    return (script.ends_with(".js") || script.ends_with(".tsx")) && c.Args[2] == "worker-server";
  }
  return false;
}

bool Digits(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

int Number(std::string_view s) {
  int n = 0;
  for (char ch : s) n = n * 10 + (ch - '0');
  return n;
}

struct YearMonth {
  int Year = 0;
  int Month = 0;
};

std::optional<YearMonth> releaseVersion(std::string_view version) {
  size_t dash = version.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view hash = version.substr(dash + 1);
  if (hash.size() < 7 || hash.size() > 40) return std::nullopt;
  for (char ch : hash) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
  }
  std::string_view date = version.substr(0, dash);
  size_t d1 = date.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : date.find('.', d1 + 1);
  if (d2 == std::string_view::npos || date.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  std::string_view year = date.substr(0, d1), month = date.substr(d1 + 1, d2 - d1 - 1), day = date.substr(d2 + 1);
  if (!Digits(year, 4) || !Digits(month, 2) || !Digits(day, 2)) return std::nullopt;
  int m = Number(month), d = Number(day);
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  return YearMonth{Number(year), m};
}

// Why a pending dialog cannot be answered from the phone: it is one to
// answer at the terminal.
void explainScreenDialog(papi::AvailabilityProfile& p, const papi::SessionEvidence& ev) {
  if (!ev.CoverageComplete || ev.Interactions.empty()) return;
  if (ev.Interactions.size() > 1) {
    p.Actions.insert_or_assign("question_answer",
                               papi::TerminalOnlyUnavailable(papi::kDetailMultiplePendingInteractions));
    p.Actions.insert_or_assign("approval_reply",
                               papi::TerminalOnlyUnavailable(papi::kDetailMultiplePendingInteractions));
    return;
  }
  const std::string& kind = ev.Interactions[0].Kind;
  std::string_view action = kind == papi::kInteractionQuestion     ? papi::kActionQuestionAnswer
                            : kind == papi::kInteractionPermission ? papi::kActionApprovalReply
                                                                   : std::string_view();
  if (action.empty()) return;
  auto it = p.Actions.find(action);
  if (it != p.Actions.end() && !it->second.Available) it->second = papi::TerminalOnlyUnavailable(kDetailUnattributed);
}

}  // namespace

namespace detail {

bool matchProcess(const papi::ProcessCandidate& c) {
  if (workerServer(c)) return false;
  return papi::ProcessNamed(c, {"cursor-agent"}) || versionedRuntime(c.ExecutablePath);
}

bool versionedRuntime(std::string_view executable_path) {
  if (!executable_path.starts_with("/")) return false;
  std::string path = base::path::Clean(executable_path);
  if (!RuntimeNames().contains(base::path::Base(path))) return false;
  std::string release_dir = base::path::Dir(path);
  std::string release = base::path::Base(release_dir);
  if (release.empty() || release == "." || release == "/") return false;
  std::string versions_dir = base::path::Dir(release_dir);
  if (base::path::Base(versions_dir) != "versions") return false;
  return base::path::Base(base::path::Dir(versions_dir)) == "cursor-agent";
}

std::string productVersionBucket(std::string_view version) {
  std::optional<YearMonth> v = releaseVersion(version);
  return v && v->Year == 2026 && v->Month == 9 ? "cursor_2026_09" : "unknown";
}

bool questionAnswerable(const papi::PendingInteraction& in) {
  if (in.Plan || in.ScreenAnchors.empty() || in.ScreenAnchors[0].empty()) return false;
  if (in.Questions.empty() || in.Questions.size() > papi::kMaxQuestions) return false;
  for (const papi::PendingQuestion& q : in.Questions) {
    if (q.Ref.empty() || q.Prompt.empty() || !q.CustomAnswer) return false;
    if (q.AnswerMode != papi::kAnswerSingle && q.AnswerMode != papi::kAnswerMultiple) return false;
    if (q.Options.empty() || q.Options.size() > papi::kMaxOptions || !papi::ValidOptions(q.Options)) return false;
    for (const papi::PendingOption& o : q.Options) {
      if (o.ProviderValue.empty()) return false;
    }
  }
  return true;
}

bool approvalAnswerable(const papi::PendingInteraction& in) {
  if (in.Plan || in.ScreenAnchors.size() != 2 || in.ScreenAnchors[1].empty()) return false;
  if (in.ScreenAnchors[0] != "shell" && in.ScreenAnchors[0] != "delete") return false;
  return papi::DecisionOptionsAnswerable(in);
}

}  // namespace detail

std::string Provider::Kind() const { return std::string(kKind); }

papi::ActionDeclaration Provider::ActionDeclaration() const {
  return papi::ActionDeclaration{
      .Actions = {"prompt_input", "model_select", "question_answer", "approval_reply"},
      .Interactions = {"question", "permission"},
      .DetailCodes = {std::string(kDetailUnattributed), std::string(papi::kDetailMultiplePendingInteractions)},
      .PendingDecidesNeedsUser = true,
  };
}

papi::ControlDeclaration Provider::ControlDeclaration() const {
  return papi::ControlDeclaration{.ApprovalRoute = "terminal", .BracketedPaste = true, .ChatLaunchable = true};
}

papi::HookDeclaration Provider::HookDeclaration() const {
  return papi::HookDeclaration{.DefaultSourceVersion = "cursor-hook.v1", .ExitStatusDecides = true};
}

papi::IdentityDeclaration Provider::IdentityDeclaration() const {
  return papi::IdentityDeclaration{
      .PaneBinding = true,
      .MatchProcess = detail::matchProcess,
      .SourceVersionPrefix = "cursor-",
      .SourceVersions = {{"cursor-hook.v1", "cursor_hook_v1"}},
      .ProductVersionBucket = detail::productVersionBucket,
  };
}

papi::InteractionDeclaration Provider::InteractionDeclaration() const {
  return papi::InteractionDeclaration{
      .AnswerableWithoutPayload = [](std::string_view header) { return header == "Permission"; },
  };
}

papi::ReadDeclaration Provider::ReadDeclaration() const { return papi::ReadDeclaration{}; }

papi::SetupDeclaration Provider::SetupDeclaration() const {
  return papi::SetupDeclaration{.Executable = "cursor-agent", .ConfigEnvironment = {"CURSOR_CONFIG_DIR"}};
}

papi::ToolDeclaration Provider::ToolDeclaration() const { return papi::ToolDeclaration{.Tools = &Tools()}; }

papi::AvailabilityProfile Provider::Availability(const papi::AvailabilityRequest& req) const {
  papi::AvailabilityProfile p = papi::NewProfile();
  if (req.Binding != papi::kBindingPane) return p;
  const papi::SessionEvidence& ev = req.Evidence;
  p.Actions.insert_or_assign("prompt_input", papi::PromptWhileNotAwaiting(ev));
  if (req.EvidenceClosed) return p;
  p.Actions.insert_or_assign("question_answer",
                             papi::TerminalAnswer(papi::QuestionReady(ev, kKind, detail::questionAnswerable), ev));
  p.Actions.insert_or_assign("approval_reply",
                             papi::TerminalAnswer(papi::ApprovalReady(kKind, detail::approvalAnswerable, ev), ev));
  explainScreenDialog(p, ev);
  p.AnswersAsInteractions();
  return p;
}

}  // namespace dravik2::provider::cursor::registration
