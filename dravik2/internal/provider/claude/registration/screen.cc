#include <re2/re2.h>

#include <charconv>

#include "base/text/text.h"
#include "dravik2/internal/provider/claude/registration/registration.h"

namespace dravik2::provider::claude::registration {

namespace {

const RE2& CursorRow() {
  static const RE2* re = new RE2(R"re(^\s*❯\s+(\d+)\.\s)re");
  return *re;
}

// Cursor rows numbered this high are not the question form's.
constexpr int kCursorRowLimit = 68;
constexpr int kMaxTarget = 66;
// How far above the question line the dialog's top rule may stand.
constexpr size_t kRuleReach = 64;

constexpr std::string_view kBoxVertical = "\u2502";
constexpr std::string_view kRule = "\u2500";

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string_view Trim(std::string_view s) { return base::text::TrimSpace(s); }

}  // namespace

CursorKeys ResolveQuestionCursor(std::string_view screen, int target) {
  int cursor = -1;
  bool hint = false;
  for (std::string_view line : SplitLines(screen)) {
    std::string digits;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), CursorRow(), &digits)) {
      int n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return {};
      if (n < kCursorRowLimit) {
        cursor = n - 1;
        hint = false;
      }
      continue;
    }
    if (cursor >= 0 && line.find("Enter to select") != std::string_view::npos) hint = true;
  }
  if (cursor < 0 || !hint || target < 0 || target > kMaxTarget) return {};
  CursorKeys out{.Found = true};
  for (int i = cursor; i > target; --i) out.Keys.push_back("Up");
  for (int i = cursor; i < target; ++i) out.Keys.push_back("Down");
  return out;
}

namespace detail {

std::optional<OptionLine> approvalOptionLine(std::string_view line) {
  std::string_view s = Trim(line);
  if (s.starts_with(kBoxVertical)) {
    s = Trim(s.substr(kBoxVertical.size()));
    if (s.ends_with(kBoxVertical)) s = Trim(s.substr(0, s.size() - kBoxVertical.size()));
  }
  for (std::string_view marker : {std::string_view("\u276F"), std::string_view("\u203A"), std::string_view(">")}) {
    if (s.starts_with(marker)) s.remove_prefix(marker.size());
    s = Trim(s);
  }
  size_t dot = s.find('.');
  if (dot != 1 && dot != 2) return std::nullopt;
  if (dot + 1 >= s.size() || s[dot + 1] != ' ') return std::nullopt;
  std::string_view digits = s.substr(0, dot);
  if (digits[0] == '+') digits.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > 9) {
    return std::nullopt;
  }
  std::string_view label = Trim(s.substr(dot + 2));
  if (label.empty()) return std::nullopt;
  return OptionLine{.Number = n, .Label = std::string(label)};
}

bool approvalDialogRule(std::string_view line) {
  std::string_view s = Trim(line);
  size_t count = 0;
  while (s.starts_with(kRule)) {
    s.remove_prefix(kRule.size());
    ++count;
  }
  return s.empty() && count >= 3;
}

}  // namespace detail

std::optional<std::string> LocateApprovalKey(std::string_view screen, std::string_view choice,
                                             const DialogTest& dialog) {
  if ((choice != papi::kChoiceAllowOnce && choice != papi::kChoiceReject) || !dialog) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') continue;
    text.push_back(screen[i]);
  }
  std::vector<std::string_view> lines = SplitLines(text);

  size_t first = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    std::optional<detail::OptionLine> o = detail::approvalOptionLine(lines[i]);
    if (o && o->Number == 1) {
      first = i;
      break;
    }
  }
  if (first == lines.size()) return std::nullopt;

  size_t question = first;
  while (question > 0 && Trim(lines[question - 1]).empty()) --question;
  if (question == 0) return std::nullopt;
  --question;
  if (!Trim(lines[question]).starts_with("Do you want to")) return std::nullopt;

  size_t rule = lines.size();
  for (size_t i = question; i-- > 0 && question - i <= kRuleReach;) {
    if (detail::approvalDialogRule(lines[i])) {
      rule = i;
      break;
    }
  }
  if (rule == lines.size()) return std::nullopt;
  std::vector<std::string> header(lines.begin() + rule + 1, lines.begin() + question + 1);
  if (!dialog(header)) return std::nullopt;

  int next = 1;
  int yes = 0, no = 0;
  for (size_t i = first; i < lines.size(); ++i) {
    std::optional<detail::OptionLine> o = detail::approvalOptionLine(lines[i]);
    if (!o || o->Number != next) continue;
    ++next;
    const std::string& label = o->Label;
    if (label == "Yes") {
      if (yes != 0) return std::nullopt;
      yes = o->Number;
    } else if (label == "No" || label.starts_with("No,") || label.starts_with("No ")) {
      if (no != 0) return std::nullopt;
      no = o->Number;
    }
  }
  if (yes == 0 || no == 0) return std::nullopt;
  return std::to_string(choice == papi::kChoiceAllowOnce ? yes : no);
}

}  // namespace dravik2::provider::claude::registration
