#include <re2/re2.h>

#include "base/text/text.h"
#include "dravik2/internal/provider/cursor/registration/registration.h"

namespace dravik2::provider::cursor::registration {

namespace {

using Lines = std::vector<std::string_view>;

constexpr std::string_view kTopLeft = "\u250C";
constexpr std::string_view kBottomLeft = "\u2514";
constexpr std::string_view kSide = "\u2502";
constexpr std::string_view kRule = "\u2500";
// A rule is at least this many "─" characters (each three bytes of UTF-8).
constexpr size_t kMinRuleChars = 20;

constexpr std::string_view kFooter = "Enter next/submit";
constexpr std::string_view kOther = "Other:";
constexpr std::string_view kOtherEmpty = "Other: (type to answer)";
constexpr std::string_view kMultiSelect = " (multi-select)";
constexpr std::string_view kFeedbackPrompt = "→ Tell the agent what to do instead";

const RE2& Header() {
  static const RE2* re = new RE2(R"re(^Question (\d+) of (\d+)$)re");
  return *re;
}
const RE2& PromptLine() {
  static const RE2* re = new RE2(R"re(^(\d+)\. (.*)$)re");
  return *re;
}
const RE2& Row() {
  static const RE2* re = new RE2(R"re(^\s*(›\s+)?\[( |x)\] (.*)$)re");
  return *re;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Trimming and blank tests use Unicode white space.
std::string_view Trim(std::string_view s) { return base::text::TrimSpace(s); }
bool Blank(std::string_view s) { return Trim(s).empty(); }

std::string_view cursorBoxInner(std::string_view line) {
  std::string_view s = Trim(line);
  if (s.starts_with(kSide)) s.remove_prefix(kSide.size());
  if (s.ends_with(kSide)) s.remove_suffix(kSide.size());
  s = base::text::TrimRightSpace(s);
  if (s.starts_with(" ")) s.remove_prefix(1);
  return s;
}

std::vector<Lines> cursorBoxes(const Lines& lines) {
  std::vector<Lines> boxes;
  size_t i = 0;
  while (i < lines.size()) {
    if (!Trim(lines[i]).starts_with(kTopLeft)) {
      ++i;
      continue;
    }
    Lines box;
    size_t j = i + 1;
    bool closed = false;
    for (; j < lines.size(); ++j) {
      std::string_view t = Trim(lines[j]);
      if (t.starts_with(kBottomLeft)) {
        closed = true;
        break;
      }
      if (!t.starts_with(kSide)) break;
      box.push_back(cursorBoxInner(lines[j]));
    }
    if (closed) {
      boxes.push_back(std::move(box));
      i = j + 1;
    } else {
      i = i + 1;
    }
  }
  return boxes;
}

std::optional<Lines> cursorBottomBox(const Lines& lines) {
  if (lines.empty() || !Trim(lines.back()).starts_with(kBottomLeft)) return std::nullopt;
  std::vector<Lines> boxes = cursorBoxes(lines);
  if (boxes.empty()) return std::nullopt;
  return boxes.back();
}

bool cursorRule(std::string_view line) {
  std::string_view s = Trim(line);
  size_t chars = 0;
  while (s.starts_with(kRule)) {
    s.remove_prefix(kRule.size());
    ++chars;
  }
  return s.empty() && chars >= kMinRuleChars;
}

std::string cursorDialogText(const Lines& lines) {
  std::string out;
  for (std::string_view line : lines) {
    std::string_view t = Trim(line);
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

// The text with every white space character removed.
std::string cursorCompact(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    base::text::Decoded d = base::text::DecodeRune(text);
    if (!base::text::IsSpace(d.rune)) out.append(text.substr(0, d.size));
    text.remove_prefix(d.size);
  }
  return out;
}

std::optional<questionForm> parseCursorFormBox(const Lines& box) {
  questionForm form;
  int state = 1;
  for (std::string_view line : box) {
    std::string_view t = Trim(line);
    switch (state) {
      case 1:
        if (t.empty()) continue;
        form.Title = std::string(t);
        state = 2;
        continue;
      case 2:
        if (t.empty()) continue;
        if (!RE2::FullMatch(Piece(t), Header(), &form.Index, &form.Count)) return std::nullopt;
        state = 3;
        continue;
      case 3: {
        if (t.empty()) {
          if (!form.Prompt.empty()) state = 4;
          continue;
        }
        if (!form.Prompt.empty()) {
          form.Prompt += ' ';
          form.Prompt += t;
          continue;
        }
        std::string number, prompt;
        if (!RE2::FullMatch(Piece(t), PromptLine(), &number, &prompt) || number != std::to_string(form.Index)) {
          return std::nullopt;
        }
        form.Prompt = prompt;
        continue;
      }
      default: {
        if (t.find(kFooter) != std::string_view::npos) {
          if (form.Index < 1 || form.Count < form.Index || form.Rows.empty() ||
              !form.Rows.back().Label.starts_with(kOther)) {
            return std::nullopt;
          }
          if (form.Prompt.ends_with(kMultiSelect)) {
            form.Prompt.resize(form.Prompt.size() - kMultiSelect.size());
            form.Multiple = true;
          }
          return form;
        }
        if (t.empty()) continue;
        std::string pointer, mark, label;
        if (RE2::FullMatch(Piece(line), Row(), &pointer, &mark, &label)) {
          form.Rows.push_back(formRow{.Label = label, .Selected = mark == "x", .Focused = !pointer.empty()});
          continue;
        }
        if (form.Rows.empty()) return std::nullopt;
        form.Rows.back().Label += ' ';
        form.Rows.back().Label += t;
      }
    }
  }
  return std::nullopt;
}

ParsedScreen None() { return ParsedScreen{.Dialog = "none"}; }

ParsedScreen parseCursorPermission(const Lines& lines) {
  if (Trim(lines.back()).starts_with(kFeedbackPrompt)) {
    Lines rest(lines.begin(), lines.end() - 1);
    while (!rest.empty() && Blank(rest.back())) rest.pop_back();
    std::optional<Lines> box = cursorBottomBox(rest);
    if (!box) return None();
    return ParsedScreen{.Dialog = "permission", .Text = cursorDialogText(*box), .Permission = "shell",
                        .Feedback = true};
  }
  if (std::optional<Lines> box = cursorBottomBox(lines)) {
    for (std::string_view line : *box) {
      if (line.find("Workspace Trust Required") != std::string_view::npos) {
        return ParsedScreen{.Dialog = "permission", .Text = cursorDialogText(*box)};
      }
    }
    return None();
  }
  size_t rule = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (cursorRule(lines[i])) {
      rule = i;
      break;
    }
  }
  if (rule == lines.size()) return None();
  Lines dialog(lines.begin() + rule + 1, lines.end());
  bool question = false, arrow = false;
  std::string permission;
  for (std::string_view line : dialog) {
    std::string_view t = Trim(line);
    if (t.starts_with(kTopLeft) || t.starts_with(kSide) || t.starts_with(kBottomLeft)) return None();
    question = question || t.ends_with("?");
    arrow = arrow || t.starts_with("→ ");
    if (t == "Delete this file?") permission = "delete";
    if (t == "Run this command?") permission = "shell";
  }
  if (!question || !arrow) return None();
  return ParsedScreen{.Dialog = "permission", .Text = cursorDialogText(dialog), .Permission = permission};
}

bool cursorFormMatches(const std::optional<questionForm>& form, const screenStep& step) {
  if (!form || form->Title != step.Title || form->Index != step.Index || form->Count != step.Count ||
      cursorCompact(form->Prompt) != cursorCompact(step.Prompt)) {
    return false;
  }
  if (form->Rows.size() != step.Labels.size() + 1) return false;
  for (size_t i = 0; i < step.Labels.size(); ++i) {
    if (cursorCompact(form->Rows[i].Label) != cursorCompact(step.Labels[i])) return false;
  }
  const formRow& other = form->Rows.back();
  if (step.Check == "question") {
    if (!form->Rows.front().Focused) return false;
    for (const formRow& row : form->Rows) {
      if (row.Selected) return false;
    }
    return other.Label == kOtherEmpty;
  }
  for (size_t i = 0; i < step.Labels.size(); ++i) {
    bool want = std::find(step.Selected.begin(), step.Selected.end(), static_cast<int>(i)) != step.Selected.end();
    if (form->Rows[i].Selected != want) return false;
  }
  if (step.OtherText.empty()) return !other.Selected && other.Label == kOtherEmpty;
  return other.Selected && cursorCompact(other.Label) == cursorCompact(std::string(kOther) + step.OtherText);
}

}  // namespace

ParsedScreen ParseScreen(std::string_view screen) {
  std::string text;
  for (char ch : screen) {
    if (ch != '\r') text.push_back(ch);
  }
  Lines lines;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(base::text::TrimRightSpace(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  while (!lines.empty() && Blank(lines.back())) lines.pop_back();
  if (lines.empty()) return None();
  if (std::optional<Lines> box = cursorBottomBox(lines)) {
    if (std::optional<questionForm> form = parseCursorFormBox(*box)) {
      return ParsedScreen{.Dialog = "question", .Text = cursorDialogText(*box), .Form = std::move(form)};
    }
  }
  return parseCursorPermission(lines);
}

bool screenMatches(std::string_view screen, const screenStep& step) {
  ParsedScreen parsed = ParseScreen(screen);
  if (step.Check == "question" || step.Check == "selection") return cursorFormMatches(parsed.Form, step);
  if (step.Check != "permission" && step.Check != "feedback") return false;
  return parsed.Dialog == "permission" && !step.Anchor.empty() && !step.Permission.empty() &&
         parsed.Permission == step.Permission && parsed.Feedback == (step.Check == "feedback") &&
         cursorCompact(parsed.Text).find(cursorCompact(step.Anchor)) != std::string::npos;
}

}  // namespace dravik2::provider::cursor::registration
