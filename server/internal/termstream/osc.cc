#include <cstring>

#include "base/text/text.h"
#include "server/internal/termstream/bytes.h"
#include "server/internal/termstream/termstream.h"

namespace corvanta::termstream {
namespace detail {

uint8_t decodeTmuxEscape(std::string_view s, size_t* len) {
  *len = 0;
  if (s.size() < 2 || s[0] != '\\') return 0;
  switch (s[1]) {
    case '\\':
      *len = 2;
      return '\\';
    case 'e':
      *len = 2;
      return kESC;
    case 'n':
      *len = 2;
      return '\n';
    case 'r':
      *len = 2;
      return '\r';
    case 't':
      *len = 2;
      return '\t';
    default:
      break;
  }
  if (s.size() < 4) return 0;
  unsigned v = 0;
  for (size_t i = 1; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '7') return 0;
    v = v * 8 + static_cast<unsigned>(s[i] - '0');
  }
  *len = 4;
  return static_cast<uint8_t>(v);
}

size_t oscCollector::feed(std::string_view data, size_t limit, std::optional<std::string_view>* done) {
  const char* const begin = data.data();
  const char* const end = begin + data.size();
  const char* p = begin;
  while (p < end) {
    if (!inOSC && !escPending) {
      // Outside an OSC only ESC matters.
      p = FindByte(p, end, kESC);
      if (p == end) break;
    }
    const auto b = static_cast<uint8_t>(*p++);
    if (inOSC) {
      if (feedOSCByte(b, limit)) {
        if (!discardOSC) *done = std::string_view(payload);
        finishOSC();
        return static_cast<size_t>(p - begin);
      }
    } else if (escPending) {
      escPending = b == kESC;
      if (b == ']') startOSC();
    } else {
      escPending = b == kESC;
    }
  }
  return data.size();
}

void oscCollector::startOSC() {
  inOSC = true;
  oscEsc = discardOSC = false;
  utf8Remaining = 0;
  payload.clear();
}

bool oscCollector::feedOSCByte(uint8_t b, size_t limit) {
  if (oscEsc) {
    oscEsc = false;
    if (b == '\\') return true;
    if (b == kESC) {
      oscEsc = true;
      return false;
    }
    appendOSCPayload(kESC, limit);
    appendOSCPayload(b, limit);
    return false;
  }
  if (utf8Remaining > 0) {
    if (IsUTF8Continuation(b)) {
      --utf8Remaining;
      appendOSCPayload(b, limit);
      return false;
    }
    utf8Remaining = 0;
  }
  if (int n = UTF8ContinuationCount(b); n > 0) {
    utf8Remaining = n;
    appendOSCPayload(b, limit);
    return false;
  }
  if (b == kBEL || b == kST) return true;
  if (b == kESC) {
    oscEsc = true;
    return false;
  }
  appendOSCPayload(b, limit);
  return false;
}

void oscCollector::appendOSCPayload(uint8_t b, size_t limit) {
  if (discardOSC) return;
  if (payload.size() >= limit) {
    discardOSC = true;
    payload.clear();
    return;
  }
  payload.push_back(static_cast<char>(b));
}

// The finished payload stays readable until the next OSC starts; startOSC
// empties it and keeps the storage.
void oscCollector::finishOSC() {
  escPending = inOSC = oscEsc = discardOSC = false;
  utf8Remaining = 0;
}

// Outside an OSC the payload is only the last finished one, so it is not
// looked at.
bool oscCollector::idle() const { return !escPending && !inOSC && !oscEsc && !discardOSC && utf8Remaining == 0; }

}  // namespace detail

namespace {

constexpr size_t kNotificationPayloadLimit = 4096;
constexpr size_t kNotificationMaxChars = 240;

bool isLatin1Control(base::text::Rune r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

std::string sanitizeNotificationText(std::string_view raw) {
  const std::string valid = base::text::ToValidUTF8(raw, "");
  std::string out;
  size_t written = 0;
  base::text::Rune last = 0;
  std::string_view rest(valid);
  while (!rest.empty() && written < kNotificationMaxChars) {
    const base::text::Decoded d = base::text::DecodeRune(rest);
    rest.remove_prefix(d.size);
    base::text::Rune r = d.rune;
    if (r == '\n' || r == '\r' || r == '\t') {
      if (written == 0 || base::text::IsSpace(last)) continue;
      r = ' ';
    } else if (isLatin1Control(r)) {
      continue;
    }
    base::text::AppendRune(out, r);
    last = r;
    ++written;
  }
  return std::string(base::text::TrimSpace(out));
}

std::optional<Notification> parseOSCNotification(std::string_view payload) {
  const std::string valid = base::text::ToValidUTF8(payload, "");
  std::string_view rest(valid);
  if (!rest.starts_with("9;")) return std::nullopt;
  rest.remove_prefix(2);
  // OSC 9;4 is a progress report, not a notification.
  if (rest == "4" || rest.starts_with("4;")) return std::nullopt;
  std::string title = sanitizeNotificationText(rest);
  if (title.empty()) return std::nullopt;
  return Notification{std::move(title), "", "osc9"};
}

}  // namespace

std::vector<Notification> NotificationScanner::Feed(std::string_view data) {
  std::vector<Notification> found;
  while (!data.empty()) {
    std::optional<std::string_view> done;
    data.remove_prefix(osc.feed(data, kNotificationPayloadLimit, &done));
    if (!done) continue;
    if (auto n = parseOSCNotification(*done)) found.push_back(std::move(*n));
  }
  return found;
}

std::vector<Notification> ScanEscapedNotificationsWithScanner(std::string_view text, NotificationScanner* scanner) {
  return detail::collectEscapedOSC<Notification>(text, scanner != nullptr ? &scanner->osc : nullptr,
                                                 kNotificationPayloadLimit, parseOSCNotification);
}

}  // namespace corvanta::termstream
