// Grok's permission and question cards: a block of lines that begin with a
// heavy vertical bar, the title just over it and the key hints at the
// bottom of the screen.
#include <string>

#include "base/text/text.h"
#include "dravik2/internal/provider/grok/registration/registration.h"
#include "dravik2/providerapi/delivery.h"

namespace dravik2::provider::grok::registration::detail {

namespace {

constexpr std::string_view kCardBar = "\u2503";
constexpr std::string_view kCursorBlock = "\u2588";
constexpr std::string_view kFreeAnswerKey = "z";
constexpr std::string_view kFreeAnswerLabel = "Type your answer here";
// Counted in lines.
constexpr size_t kMaxCardLines = 96;
// Counted in option keys.
constexpr int kOptionKeys = 15;
// Counted in bytes: the reject row's label is at least "No, reject".
constexpr size_t kMinRejectLabelBytes = 10;

constexpr std::string_view kOpenCircle = "(\u25cb)";
constexpr std::string_view kFilledCircle = "(\u25cf)";
constexpr std::string_view kOpenBox = "[ ]";
constexpr std::string_view kTickedBox = "[x]";

std::vector<std::string_view> Lines(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view rest = text;
  while (true) {
    size_t nl = rest.find('\n');
    out.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

bool Blank(std::string_view line) { return base::text::TrimSpace(line).empty(); }

bool Unchosen(std::string_view marker) { return marker == kOpenCircle || marker == kOpenBox; }

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The compacted text of the rows over the first numbered option: where the
// card shows its prompt or command.
std::string Preamble(const std::vector<std::string>& rows, size_t first) {
  std::string out;
  for (size_t i = 0; i < first && i < rows.size(); ++i) out += compactText(rows[i]);
  return out;
}

}  // namespace

std::string compactText(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    base::text::Decoded d = base::text::DecodeRune(text);
    size_t n = d.size == 0 ? 1 : d.size;
    if (!base::text::IsSpace(d.rune)) out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string grokOptionKey(int position) {
  if (position < 0 || position >= kOptionKeys) return "";
  if (position < 9) return std::string(1, static_cast<char>('1' + position));
  return std::string(1, static_cast<char>('a' + position - 9));
}

std::optional<std::string> grokCardLine(std::string_view line) {
  std::string_view trimmed = base::text::TrimSpace(line);
  if (!trimmed.starts_with(kCardBar)) return std::nullopt;
  return std::string(base::text::TrimSpace(trimmed.substr(kCardBar.size())));
}

std::optional<grokCard> findGrokCard(std::string_view screen) {
  std::string text;
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') continue;
    text.push_back(screen[i]);
  }
  std::vector<std::string_view> lines = Lines(text);
  size_t footer = lines.size();
  while (footer > 0 && Blank(lines[footer - 1])) --footer;
  if (footer == 0) return std::nullopt;  // all blank
  --footer;
  if (footer == 0) return std::nullopt;  // nothing over the footer
  size_t at = footer;  // one past the line looked at next
  while (at > 0 && Blank(lines[at - 1])) --at;
  std::vector<std::string> contents;
  while (at > 0 && contents.size() < kMaxCardLines) {
    std::optional<std::string> content = grokCardLine(lines[at - 1]);
    if (!content) break;
    contents.insert(contents.begin(), std::move(*content));
    --at;
  }
  if (contents.empty()) return std::nullopt;
  grokCard card;
  card.title = at > 0 ? std::string(base::text::TrimSpace(lines[at - 1])) : "";
  card.rows = std::move(contents);
  card.footer = std::string(base::text::TrimSpace(lines[footer]));
  return card;
}

std::optional<grokRow> grokOptionRow(std::string_view row) {
  size_t blank = row.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view key = row.substr(0, blank);
  if (key.size() != 1) return std::nullopt;
  char k = key[0];
  if (!((k >= '1' && k <= '9') || (k >= 'a' && k <= 'f') || k == 'z')) return std::nullopt;
  std::string_view rest = row.substr(blank + 1);
  for (std::string_view marker : {kOpenCircle, kFilledCircle, kOpenBox, kTickedBox}) {
    if (!rest.starts_with(marker) || rest.substr(marker.size(), 1) != " ") continue;
    std::string_view label = rest.substr(marker.size() + 1);
    while (true) {
      std::string_view before = label;
      label = base::text::TrimRightSpace(label);
      while (label.ends_with(kCursorBlock)) label.remove_suffix(kCursorBlock.size());
      if (label == before) break;
    }
    return grokRow{std::string(key), std::string(marker), std::string(base::text::TrimSpace(label))};
  }
  return std::nullopt;
}

std::optional<grokOptions> grokOptionRows(const std::vector<std::string>& rows) {
  grokOptions out;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::optional<grokRow> row = grokOptionRow(rows[i]);
    if (!row) continue;
    if (row->key == kFreeAnswerKey) {
      if (out.free || out.numbered.empty()) return std::nullopt;
      out.free = std::move(*row);
      continue;
    }
    int n = static_cast<int>(out.numbered.size());
    if (out.free || n >= kOptionKeys || row->key != grokOptionKey(n)) return std::nullopt;
    if (n == 0) out.first = i;
    out.numbered.push_back(std::move(*row));
  }
  if (out.numbered.empty()) return std::nullopt;
  return out;
}

bool grokQuestionShown(const grokCard& card, int questions, const std::vector<std::string>& anchors) {
  if (anchors.size() < 2 || questions < 1) return false;
  if (!Contains(card.title, "Waiting on answers")) return false;
  if (!Contains(card.footer, "Esc:scrollback") || !Contains(card.footer, "Shift+x:dismiss")) return false;
  std::optional<grokOptions> options = grokOptionRows(card.rows);
  if (!options || !options->free || options->numbered.size() != anchors.size() - 1) return false;
  if (!Unchosen(options->free->marker) || options->free->label != kFreeAnswerLabel) return false;
  for (size_t i = 0; i < options->numbered.size(); ++i) {
    const grokRow& row = options->numbered[i];
    if (!Unchosen(row.marker) || !compactText(row.label).starts_with(compactText(anchors[i + 1]))) return false;
  }
  if (!Contains(Preamble(card.rows, options->first), compactText(anchors[0]))) return false;
  const std::string pager = "[1/" + std::to_string(questions) + "]";
  bool any_pager = false, this_pager = false;
  for (const std::string& row : card.rows) {
    any_pager = any_pager || row.starts_with("[1/");
    this_pager = this_pager || row.starts_with(pager);
  }
  return questions == 1 ? !any_pager : this_pager;
}

std::pair<std::vector<std::string>, bool> grokApprovalKeys(const grokCard& card, std::string_view choice,
                                                           const std::vector<std::string>& anchors) {
  const std::pair<std::vector<std::string>, bool> refused{{}, false};
  if (anchors.empty()) return refused;
  if (!Contains(card.footer, "Ctrl+c:cancel") || !Contains(card.footer, "Esc:scrollback")) return refused;
  std::optional<grokOptions> options = grokOptionRows(card.rows);
  if (!options || options->free) return refused;
  const std::string preamble = Preamble(card.rows, options->first);
  for (const std::string& anchor : anchors) {
    std::string compact = compactText(anchor);
    if (compact.empty() || !Contains(preamble, compact)) return refused;
  }
  std::optional<size_t> highlighted, allow, reject;
  auto once = [](std::optional<size_t>& slot, size_t at) {
    if (slot) return false;
    slot = at;
    return true;
  };
  for (size_t i = 0; i < options->numbered.size(); ++i) {
    const grokRow& row = options->numbered[i];
    if (row.marker != kFilledCircle && row.marker != kOpenCircle) return refused;
    if (row.marker == kFilledCircle && !once(highlighted, i)) return refused;
    if ((row.label == "Yes, proceed" || row.label == "Yes") && !once(allow, i)) return refused;
    if (row.label.size() >= kMinRejectLabelBytes && row.label.starts_with("No, reject") && !once(reject, i)) {
      return refused;
    }
  }
  if (!highlighted || !allow || !reject) return refused;
  if (choice == papi::kChoiceCancel) return {{std::string(papi::kKeyInterrupt)}, true};
  std::optional<size_t> target = choice == papi::kChoiceAllowOnce ? allow
                                 : choice == papi::kChoiceReject  ? reject
                                                                  : std::nullopt;
  if (!target) return refused;
  std::string move = *highlighted + 1 == options->numbered.size() ? "Up" : "Down";
  return {{move, std::to_string(*target + 1)}, true};
}

std::pair<std::vector<std::string>, bool> screenCheck::keys(std::string_view screen) const {
  std::optional<grokCard> card = findGrokCard(screen);
  if (!card) return {{}, false};
  if (Questions > 0) return {{}, grokQuestionShown(*card, Questions, Anchors)};
  return grokApprovalKeys(*card, Choice, Anchors);
}

}  // namespace dravik2::provider::grok::registration::detail
