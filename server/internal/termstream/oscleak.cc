#include <cstdint>
#include <cstring>

#include "base/text/bytescan.h"
#include "server/internal/termstream/bytes.h"
#include "server/internal/termstream/termstream.h"

namespace corvanta::termstream {
namespace {

enum : uint8_t { kGround = 0, kAfterEsc = 1, kCSI = 2, kString = 3, kStringEsc = 4 };

constexpr std::string_view kAnchor = ";rgb:";

// The number of an OSC 10, 11 or 12 reply: "10", "11" or "12".
bool isReplyNumber(const char* two) { return two[0] == '1' && two[1] >= '0' && two[1] <= '2'; }

// Printable ASCII: the bytes a leaked reply is made of.
bool isPlain(uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// The first byte in [p, end) that is a colon or not plain, or end.
const char* skipPlainToColon(const char* p, const char* end) {
  return base::text::ScanBytesUntil(
      p, end,
      [](uint64_t w) {
        return (base::text::AnyByteBelow(w, 0x20) | base::text::AnyByteAbove(w, 0x7E) |
                base::text::AnyByteEqual(w, ':')) != 0;
      },
      [](uint8_t b) { return !isPlain(b) || b == ':'; });
}

// Whether s is 1 to 4 hexadecimal digits.
bool isHexGroup(std::string_view s) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s) {
    if (!IsHex(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

}  // namespace

bool OSCLeakScanner::Feed(std::string_view data) {
  bool leak = false;
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p < end) {
    if (parserState == kGround && !pairPending) {
      // Plain text up to the next colon only slides the window along: only a
      // colon can complete an anchor, and nothing is pending to complete.
      const char* const run = skipPlainToColon(p, end);
      if (run != p) {
        appendPlainRun(p, static_cast<size_t>(run - p));
        p = run;
        continue;
      }
    }
    leak |= feedByte(*p++);
  }
  return leak;
}

bool OSCLeakScanner::feedByte(char c) {
  const auto b = static_cast<uint8_t>(c);
  switch (parserState) {
    case kGround:
      if (b == kESC) {
        parserState = kAfterEsc;
      } else if (isPlain(b)) {
        return appendPlain(c);
      } else {
        resetWindow();
      }
      break;
    case kAfterEsc:
      if (b == '[') {
        parserState = kCSI;
      } else if (b == ']' || b == 'X' || b == 'P' || b == '^' || b == '_') {
        parserState = kString;
      } else if (b != kESC && !(b >= 0x20 && b <= 0x2F)) {
        parserState = kGround;
      }
      break;
    case kCSI:
      if (b >= 0x40 && b <= 0x7E) parserState = kGround;
      break;
    case kString:
      if (b == kBEL || b == kST) {
        parserState = kGround;
      } else if (b == kESC) {
        parserState = kStringEsc;
      }
      break;
    default:  // kStringEsc
      if (b == '\\') {
        parserState = kGround;
      } else if (b != kESC) {
        parserState = kString;
      }
      break;
  }
  return false;
}

void OSCLeakScanner::appendPlainRun(const char* data, size_t n) {
  const size_t total = windowLen + n;
  if (total <= kWindowMax) {
    std::memcpy(plainWindow + windowLen, data, n);
    windowLen = total;
    return;
  }
  // Byte by byte the window falls back to kWindowKeep bytes each time it
  // outgrows kWindowMax; end at the length that would leave.
  const size_t keep = kWindowKeep + (total - (kWindowMax + 1)) % (kWindowMax + 1 - kWindowKeep);
  if (keep <= n) {
    std::memcpy(plainWindow, data + n - keep, keep);
  } else {
    const size_t old = keep - n;
    std::memmove(plainWindow, plainWindow + windowLen - old, old);
    std::memcpy(plainWindow + old, data, n);
  }
  windowLen = keep;
  const size_t removed = total - keep;
  if (rgbAnchor >= 0 && static_cast<size_t>(rgbAnchor) >= removed) {
    rgbAnchor -= static_cast<int>(removed);
  } else {
    rgbAnchor = -1;
    pairPending = false;
  }
}

bool OSCLeakScanner::appendPlain(char b) {
  plainWindow[windowLen++] = b;
  if (windowLen > kWindowMax) {
    const size_t removed = windowLen - kWindowKeep;
    std::memmove(plainWindow, plainWindow + removed, kWindowKeep);
    windowLen = kWindowKeep;
    rgbAnchor -= static_cast<int>(removed);
    if (rgbAnchor < 0) {
      rgbAnchor = -1;
      pairPending = false;
    }
  }
  if (pairPending && secondBodyComplete()) {
    resetWindow();
    return true;
  }
  if (b == ':' && std::string_view(plainWindow, windowLen).ends_with(kAnchor)) {
    const int p = static_cast<int>(windowLen - kAnchor.size());
    pairPending = rgbAnchor >= 0 && validPair(rgbAnchor, p);
    rgbAnchor = p;
  }
  return false;
}

void OSCLeakScanner::resetWindow() {
  windowLen = 0;
  rgbAnchor = -1;
  pairPending = false;
}

// Whether the text from before anchor a up to anchor p is one whole colour
// reply that runs straight into the number of the reply anchored at p.
bool OSCLeakScanner::validPair(int a, int p) const {
  if (a < 2 || !isReplyNumber(plainWindow + a - 2)) return false;
  const int body_start = a + static_cast<int>(kAnchor.size());
  if (p - body_start < 2) return false;
  std::string_view body(plainWindow + body_start, static_cast<size_t>(p - body_start));
  if (!isReplyNumber(body.data() + body.size() - 2)) return false;
  body.remove_suffix(2);
  if (body.ends_with(']')) body.remove_suffix(1);
  int parts = 0;
  while (true) {
    const size_t slash = body.find('/');
    if (!isHexGroup(body.substr(0, slash))) return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    body.remove_prefix(slash + 1);
  }
  return parts == 2 || parts == 3;
}

bool OSCLeakScanner::secondBodyComplete() const {
  const size_t start = static_cast<size_t>(rgbAnchor) + kAnchor.size();
  if (start >= windowLen) return false;
  std::string_view body(plainWindow + start, windowLen - start);
  const size_t slash = body.find('/');
  if (slash == std::string_view::npos || !isHexGroup(body.substr(0, slash))) return false;
  const std::string_view rest = body.substr(slash + 1);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (!IsHex(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

}  // namespace corvanta::termstream
