#include "server/internal/repaintcapture/tokenizer.h"

#include <algorithm>

#include "base/text/bytescan.h"

namespace corvanta::repaintcapture {

namespace {

constexpr uint8_t kESC = 0x1b;
constexpr uint8_t kBEL = 0x07;
constexpr int64_t kMaxTextToken = 4096;

// Bytes that make up text: everything but C0 controls, ESC and DEL.
bool isText(uint8_t b) { return b >= 0x20 && b != 0x7f; }

// The first byte in [p, end) that is not text, or end.
const uint8_t* skipText(const uint8_t* p, const uint8_t* end) {
  const char* stop = base::text::ScanBytesUntil(
      reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end),
      [](uint64_t w) { return (base::text::AnyByteBelow(w, 0x20) | base::text::AnyByteEqual(w, 0x7f)) != 0; },
      [](uint8_t b) { return !isText(b); });
  return reinterpret_cast<const uint8_t*>(stop);
}

void Add(std::array<uint8_t, 32>& arr, uint8_t& len, bool& overflow, uint8_t b) {
  if (len >= arr.size()) {
    overflow = true;
    return;
  }
  arr[len++] = b;
}

}  // namespace

bool Token::IsCSI(uint8_t private_marker, uint8_t final) const {
  return Kind == TokenCSI && !Overflow && Private == private_marker && Final == final && interLen == 0;
}
bool Token::IsSyncBegin() const { return IsCSI('?', 'h') && Params() == "2026"; }
bool Token::IsSyncEnd() const { return IsCSI('?', 'l') && Params() == "2026"; }

void Tokenizer::Feed(std::string_view data, const Emit& emit) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const auto* const end = p + data.size();
  while (p < end) {
    step(*p++, emit);
    ++offset_;
    if (!text_) continue;
    // Further text bytes only extend the open token, up to its size limit:
    // skip them in one go.
    const int64_t room = kMaxTextToken - (offset_ - pending_.Start);
    const uint8_t* const stop = p + std::min<int64_t>(room, end - p);
    const uint8_t* const run = skipText(p, stop);
    offset_ += run - p;
    p = run;
  }
  if (text_) closeText(emit);
}

int64_t Tokenizer::PendingStart() const { return state_ != stateGround || text_ ? pending_.Start : -1; }

void Tokenizer::Restart() {
  state_ = stateGround;
  pending_ = Token{};
  text_ = false;
}

void Tokenizer::reset(int64_t start) {
  pending_ = Token{};
  pending_.Start = start;
}

void Tokenizer::closeText(const Emit& emit) {
  if (!text_) return;
  text_ = false;
  pending_.End = offset_;
  emit(pending_);
}

void Tokenizer::finish(TokenKind kind, uint8_t final, int64_t end, const Emit& emit) {
  pending_.Kind = kind;
  pending_.Final = final;
  pending_.End = end;
  state_ = stateGround;
  emit(pending_);
}

void Tokenizer::abort(uint8_t b, const Emit& emit) {
  finish(TokenInvalid, 0, offset_, emit);
  ground(b, emit);
}

void Tokenizer::ground(uint8_t b, const Emit& emit) {
  if (b == kESC) {
    closeText(emit);
    reset(offset_);
    state_ = stateEscape;
  } else if (!isText(b)) {
    closeText(emit);
    reset(offset_);
    pending_.Kind = TokenControl;
    pending_.End = offset_ + 1;
    pending_.Byte = b;
    emit(pending_);
  } else {
    if (text_ && offset_ - pending_.Start >= kMaxTextToken) closeText(emit);
    if (!text_) {
      reset(offset_);
      pending_.Kind = TokenText;
      text_ = true;
    }
  }
}

void Tokenizer::escape(uint8_t b, const Emit& emit) {
  switch (b) {
    case '[':
      state_ = stateCSI;
      return;
    case ']':
      pending_.Kind = TokenOSC;
      break;
    case 'P':
      pending_.Kind = TokenDCS;
      break;
    case '_':
      pending_.Kind = TokenAPC;
      break;
    case '^':
      pending_.Kind = TokenPM;
      break;
    case 'X':
      pending_.Kind = TokenSOS;
      break;
    default:
      if (b >= 0x20 && b <= 0x2f) {
        Add(pending_.inter, pending_.interLen, pending_.Overflow, b);
        state_ = stateEscapeIntermediate;
      } else if (b >= 0x30 && b <= 0x7e) {
        finish(TokenEscape, b, offset_ + 1, emit);
      } else {
        abort(b, emit);
      }
      return;
  }
  state_ = stateString;
}

void Tokenizer::step(uint8_t b, const Emit& emit) {
  switch (state_) {
    case stateGround:
      ground(b, emit);
      return;
    case stateEscape:
      escape(b, emit);
      return;
    case stateEscapeIntermediate:
      if (b >= 0x20 && b <= 0x2f) {
        Add(pending_.inter, pending_.interLen, pending_.Overflow, b);
      } else if (b >= 0x30 && b <= 0x7e) {
        finish(TokenEscape, b, offset_ + 1, emit);
      } else {
        abort(b, emit);
      }
      return;
    case stateCSI:
      if (b >= 0x30 && b <= 0x3f) {
        if (pending_.interLen > 0) {
          pending_.Overflow = true;
        } else if (pending_.paramsLen == 0 && pending_.Private == 0 && (b == '<' || b == '=' || b == '>' || b == '?')) {
          pending_.Private = b;
        } else {
          Add(pending_.params, pending_.paramsLen, pending_.Overflow, b);
        }
      } else if (b >= 0x20 && b <= 0x2f) {
        Add(pending_.inter, pending_.interLen, pending_.Overflow, b);
      } else if (b >= 0x40 && b <= 0x7e) {
        finish(TokenCSI, b, offset_ + 1, emit);
      } else if (b != 0x7f) {
        abort(b, emit);
      }
      return;
    case stateString:
      if (b == kBEL) {
        pending_.Terminated = true;
        finish(pending_.Kind, 0, offset_ + 1, emit);
      } else if (b == 0x18 || b == 0x1a) {
        abort(b, emit);
      } else if (b == kESC) {
        state_ = stateStringEscape;
      } else {
        Add(pending_.payload, pending_.payloadLen, pending_.Overflow, b);
      }
      return;
    case stateStringEscape:
      if (b == '\\') {
        pending_.Terminated = true;
        finish(pending_.Kind, 0, offset_ + 1, emit);
        return;
      }
      // The string ends unterminated before the ESC, which starts a new
      // sequence that this byte continues.
      finish(pending_.Kind, 0, offset_ - 1, emit);
      reset(offset_ - 1);
      state_ = stateEscape;
      escape(b, emit);
      return;
  }
}

}  // namespace corvanta::repaintcapture
