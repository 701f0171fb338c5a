#include <cstring>

#include "server/internal/termstream/bytes.h"
#include "server/internal/termstream/termstream.h"

namespace corvanta::termstream {

bool BellScanner::Feed(std::string_view data) {
  bool bell = false;
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p < end) {
    if (!inControlString && !escPending) {
      // Ground state: only ESC and BEL matter, so skip straight to them.
      p = FindEscOrBel(p, end);
      if (p == end) break;
    }
    bell |= feedByte(static_cast<uint8_t>(*p));
    ++p;
  }
  return bell;
}

bool BellScanner::feedByte(uint8_t b) {
  if (!inControlString) {
    if (escPending) {
      escPending = false;
      switch (b) {
        case kBEL:
          return true;
        case kESC:
          escPending = true;
          return false;
        case 'P':
        case '^':
        case '_':
        case ']':
          inControlString = true;
          oscString = b == ']';
          controlEsc = false;
          utf8Remaining = 0;
          return false;
        default:
          return false;
      }
    }
    if (b == kBEL) return true;
    if (b == kESC) escPending = true;
    return false;
  }

  if (controlEsc) {
    if (b == '\\') {
      inControlString = oscString = controlEsc = false;
      utf8Remaining = 0;
    } else if (b != kESC) {
      controlEsc = false;
    }
    return false;
  }
  if (utf8Remaining > 0) {
    if (IsUTF8Continuation(b)) {
      --utf8Remaining;
      return false;
    }
    utf8Remaining = 0;
  }
  if (int n = UTF8ContinuationCount(b); n > 0) {
    utf8Remaining = n;
  } else if (b == kST) {
    inControlString = oscString = false;
    utf8Remaining = 0;
  } else if (b == kESC) {
    controlEsc = true;
  } else if (b == kBEL && oscString) {
    inControlString = oscString = false;
  }
  return false;
}

bool BellScanner::Idle() const {
  return !inControlString && !oscString && !escPending && !controlEsc && utf8Remaining == 0;
}

bool ContainsEscapedBellWithScanner(std::string_view text, BellScanner* scanner) {
  BellScanner fresh;
  BellScanner& s = scanner != nullptr ? *scanner : fresh;
  bool bell = false;
  detail::forEachDecodedRun(text, [&](std::string_view run) { bell |= s.Feed(run); });
  return bell;
}

}  // namespace corvanta::termstream
