#include <cstring>

#include "server/internal/termstream/bytes.h"
#include "server/internal/termstream/termstream.h"

namespace corvanta::termstream {
namespace {

enum : uint8_t { kGround = 0, kAfterEsc = 1, kCSI = 2, kString = 3, kStringEsc = 4 };

constexpr std::string_view kAnchor = ";rgb:";

// The number of an OSC 10, 11 or 12 reply: "10", "11" or "12".
bool isReplyNumber(const char* two) { return two[0] == '1' && two[1] >= '0' && two[1] <= '2'; }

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
  for (char c : data) {
    const auto b = static_cast<uint8_t>(c);
    switch (parserState) {
      case kGround:
        if (b == kESC) {
          parserState = kAfterEsc;
        } else if (b >= 0x20 && b <= 0x7E) {
          leak |= appendPlain(c);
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
  }
  return leak;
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
