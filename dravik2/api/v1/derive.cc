// The display fields derived for the phone. Pure: they read their inputs and
// return texts of at most 512 bytes of valid UTF-8 without control
// characters, which the session summary's rules accept.
#include <algorithm>

#include "base/text/text.h"
#include "dravik2/api/v1/session.h"

namespace dravik2::api::v1 {
namespace {

constexpr size_t kFoldOutputBytes = 512;
constexpr size_t kFoldInputBytes = 4096;

bool isControl(base::text::Rune r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool conversational(const TranscriptItem& item) {
  if (item.Kind != "user" && item.Kind != "assistant") return false;
  return !detail::oneOf(item.MessageSource,
                        {"system_prompt", "meta", "task_notification", "tool_result", "agent_peer"});
}

// Folds text to one line: runs of white space become one space (none at the
// ends), control characters are dropped, output stops whole characters short
// of the limit. `examined` (may be null) counts the decoded bytes read and
// stops the fold past kFoldInputBytes; `pending` carries a space between calls.
struct folder {
  std::string out;
  bool pending = false;
  size_t examined = 0;
  bool budget = false;  // whether the input budget applies
  bool stopped = false;

  void add(std::string_view text) {
    for (size_t i = 0; i < text.size() && !stopped;) {
      const base::text::Decoded d = base::text::DecodeRune(text.substr(i));
      i += d.size;
      const std::string enc = base::text::EncodeRune(d.rune);  // invalid bytes: U+FFFD
      if (budget) {
        if (out.size() > kFoldOutputBytes - 1) {
          stopped = true;
          break;
        }
        examined += enc.size();
        if (examined > kFoldInputBytes) {
          stopped = true;
          break;
        }
      }
      if (base::text::IsSpace(d.rune)) {
        if (!out.empty()) pending = true;
        continue;
      }
      if (isControl(d.rune)) continue;
      if (out.size() + (pending ? 1 : 0) + enc.size() > kFoldOutputBytes) {
        stopped = true;
        break;
      }
      if (pending) out += ' ';
      pending = false;
      out += enc;
    }
  }
};

std::string foldBlocks(const std::vector<TranscriptContentBlock>& blocks, bool with_errors) {
  folder f;
  f.budget = true;
  for (const TranscriptContentBlock& b : blocks) {
    if (f.stopped) break;
    if (b.Text.empty() || !(b.Type == "text" || (with_errors && b.Type == "error"))) continue;
    if (!f.out.empty()) f.pending = true;
    f.add(b.Text);
  }
  return f.out;
}

const std::vector<TranscriptContentBlock>& blocksOf(const TranscriptItem& item) {
  static const auto* none = new std::vector<TranscriptContentBlock>;
  return item.ContentBlocks ? *item.ContentBlocks : *none;
}

std::string cut(std::string s) {
  if (s.size() > kFoldOutputBytes) s = std::string(base::text::CutAtRuneBoundary(s, kFoldOutputBytes));
  return s;
}

std::string currentActiveToolName(const std::vector<ToolCall>& calls) {
  if (calls.empty()) return "";
  const ToolCall* chosen = &calls.front();
  for (const ToolCall& c : calls) {
    if (c.StartedAt.After(chosen->StartedAt) || (c.StartedAt.Equal(chosen->StartedAt) && c.CallID > chosen->CallID)) {
      chosen = &c;
    }
  }
  return std::string(base::text::TrimSpace(chosen->Name));
}

std::string pendingActivityText(const std::vector<PendingInteractionItem>& pending, std::string_view kind) {
  for (const PendingInteractionItem& item : pending) {
    if (item.Kind != kind || !item.Questions || item.Questions->empty()) continue;
    const PendingInteractionQuestion* first = &item.Questions->front();
    for (const PendingInteractionQuestion& q : *item.Questions) {
      if (q.Ordinal < first->Ordinal) first = &q;
    }
    if (std::string_view p = base::text::TrimSpace(first->Prompt); !p.empty()) return std::string(p);
    if (std::string_view h = base::text::TrimSpace(first->Header); !h.empty()) return std::string(h);
  }
  return "";
}

}  // namespace

namespace detail {

std::string foldActivityPlain(std::string_view text) {
  folder f;
  f.add(base::text::TrimSpace(text));
  return f.out;
}

std::string foldErrorText(const std::vector<TranscriptContentBlock>& blocks) { return foldBlocks(blocks, true); }
std::string foldPreviewText(const std::vector<TranscriptContentBlock>& blocks) { return foldBlocks(blocks, false); }

}  // namespace detail

std::string DeriveUIStatus(const SessionState& s) {
  if (s.NeedsUser) {
    const std::vector<std::string> none;
    const std::vector<std::string>& reasons = s.WaitReasons ? *s.WaitReasons : none;
    const bool permission = std::find(reasons.begin(), reasons.end(), "permission") != reasons.end();
    const bool question = std::find(reasons.begin(), reasons.end(), "question") != reasons.end();
    return std::string(permission && !question ? kUIStatusAwaitingApproval : kUIStatusAwaitingInput);
  }
  if (s.Working) return std::string(kUIStatusRunning);
  if (s.TerminalStatus == "failed") return std::string(kUIStatusFailed);
  if (s.TerminalStatus == "completed") return std::string(kUIStatusCompleted);
  if (s.Idle || s.Sleeping) return std::string(kUIStatusIdle);
  return "";
}

std::string DeriveActivityFields(const ActivityInput& in) {
  if (in.UIStatus == kUIStatusFailed) return DeriveErrorTitle(in.Items);
  if (in.UIStatus == kUIStatusRunning) return detail::foldActivityPlain(currentActiveToolName(in.ActiveTools));
  if (in.UIStatus == kUIStatusAwaitingInput) {
    std::string text = detail::foldActivityPlain(pendingActivityText(in.Pending, kPendingKindQuestion));
    if (text.empty()) text = detail::foldActivityPlain(pendingActivityText(in.Pending, kPendingKindElicitation));
    return text;
  }
  if (in.UIStatus == kUIStatusAwaitingApproval) {
    return detail::foldActivityPlain(pendingActivityText(in.Pending, kPendingKindPermission));
  }
  return "";
}

std::string DeriveErrorTitle(const std::vector<TranscriptItem>& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const std::vector<TranscriptContentBlock>& blocks = blocksOf(*it);
    const bool qualifies = it->Kind == "error" || std::any_of(blocks.begin(), blocks.end(), [](const auto& b) {
                             return b.Type == "error" && !base::text::TrimSpace(b.Text).empty();
                           });
    if (!qualifies) continue;
    if (std::string title = detail::foldErrorText(blocks); !title.empty()) return cut(std::move(title));
  }
  return "";
}

std::string DeriveFirstInstructionPreview(const std::vector<TranscriptItem>& items) {
  for (const TranscriptItem& item : items) {
    if (item.Kind != "user" || !conversational(item)) continue;
    if (std::string text = detail::foldPreviewText(blocksOf(item)); !text.empty()) return cut(std::move(text));
  }
  return "";
}

std::pair<std::string, std::string> DeriveLastMessagePreview(const std::vector<TranscriptItem>& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!conversational(*it)) continue;
    if (std::string text = detail::foldPreviewText(blocksOf(*it)); !text.empty()) return {cut(std::move(text)), it->Kind};
  }
  return {"", ""};
}

}  // namespace dravik2::api::v1
