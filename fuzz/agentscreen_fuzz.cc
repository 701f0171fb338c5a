// What the agent registrations read from agents' terminals and tool results:
// Grok's cards, Cursor's question forms and permission dialogs, Claude Code's
// question cursor and permission digits, and the answers recorded in
// question-tool results. Keys read off a screen are only ever the few that
// answer a dialog, and a parsed dialog names one of the known kinds.
#include <string>

#include "dravik2/internal/provider/claude/registration/registration.h"
#include "dravik2/internal/provider/cursor/registration/registration.h"
#include "dravik2/internal/provider/dsh/registration/registration.h"
#include "dravik2/internal/provider/grok/registration/registration.h"
#include "fuzz/fuzz.h"

namespace claude = dravik2::provider::claude::registration;
namespace cursor = dravik2::provider::cursor::registration;
namespace dsh = dravik2::provider::dsh::registration;
namespace grok = dravik2::provider::grok::registration;

namespace {

bool Number(const std::string& s, int lo, int hi) {
  if (s.empty() || s.size() > 2) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= lo && n <= hi;
}

void Grok(std::string_view screen) {
  if (std::optional<grok::detail::grokCard> card = grok::detail::findGrokCard(screen)) {
    FUZZ_CHECK(!card->rows.empty() && card->rows.size() <= 96);
    FUZZ_CHECK(card->title.find('\n') == std::string::npos && card->footer.find('\n') == std::string::npos);
  }
  for (const char* choice : {"allow_once", "reject", "cancel"}) {
    auto [keys, matched] = grok::detail::screenCheck{.Choice = choice, .Anchors = {"Run", "npm test"}}.keys(screen);
    if (!matched) {
      FUZZ_CHECK(keys.empty());
    } else if (std::string_view(choice) == "cancel") {
      FUZZ_CHECK(keys.size() == 1 && keys[0] == "C-c");
    } else {
      FUZZ_CHECK(keys.size() == 2 && (keys[0] == "Up" || keys[0] == "Down") && Number(keys[1], 1, 15));
    }
  }
  auto [keys, shown] = grok::detail::screenCheck{.Questions = 2, .Anchors = {"Which?", "a", "b"}}.keys(screen);
  FUZZ_CHECK(keys.empty());
  (void)shown;
}

void Cursor(std::string_view screen) {
  cursor::ParsedScreen p = cursor::ParseScreen(screen);
  FUZZ_CHECK(p.Dialog == "none" || p.Dialog == "question" || p.Dialog == "permission");
  if (p.Dialog == "none") FUZZ_CHECK(p.Text.empty() && !p.Form);
  if (p.Form) FUZZ_CHECK(p.Dialog == "question" && p.Form->Index >= 1 && p.Form->Index <= p.Form->Count);
}

void Claude(std::string_view screen) {
  for (int target : {0, 2, 40}) {
    claude::CursorKeys k = claude::ResolveQuestionCursor(screen, target);
    if (!k.Found) continue;
    for (const std::string& key : k.Keys) FUZZ_CHECK(key == k.Keys[0] && (key == "Up" || key == "Down"));
  }
  for (const char* choice : {"allow_once", "reject"}) {
    std::optional<std::string> key =
        claude::LocateApprovalKey(screen, choice, [](const std::vector<std::string>&) { return true; });
    if (key) FUZZ_CHECK(Number(*key, 1, 9));
  }
}

void Answers(std::string_view text) {
  dravik2::providerapi::RecordedAnswers quoted = claude::QuotedAnswers(text);
  if (!quoted.Found) FUZZ_CHECK(quoted.Answers.empty());
  dravik2::providerapi::RecordedAnswers recorded = dsh::answers(text);
  if (recorded.Found) {
    FUZZ_CHECK(!recorded.Answers.empty());
  } else {
    FUZZ_CHECK(recorded.Answers.empty());
  }
}

}  // namespace

// The first byte picks the reader; the rest is the screen or text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = corvanta::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      Grok(text);
      break;
    case 1:
      Cursor(text);
      break;
    case 2:
      Claude(text);
      break;
    default:
      Answers(text);
      break;
  }
  return 0;
}
