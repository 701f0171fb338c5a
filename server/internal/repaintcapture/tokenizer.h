// An escape-sequence tokenizer for terminal output: fixed-size tokens with
// stream offsets, no allocation per token.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

namespace corvanta::repaintcapture {

enum TokenKind : uint8_t {
  TokenText = 1,      // printable bytes (0x20-0x7E, 0x80-0xFF)
  TokenControl = 2,   // one C0 control byte other than ESC, or DEL
  TokenEscape = 3,    // ESC, intermediates, final 0x30-0x7E
  TokenCSI = 4,       // ESC [ parameters intermediates final
  TokenOSC = 5,       // ESC ] string
  TokenDCS = 6,       // ESC P string
  TokenAPC = 7,       // ESC _ string
  TokenPM = 8,        // ESC ^ string
  TokenSOS = 9,       // ESC X string
  TokenInvalid = 10,  // a sequence cut off by a byte it may not contain
};

struct Token {
  TokenKind Kind{};
  int64_t Start = 0;  // offset of the first byte (the ESC for sequences)
  int64_t End = 0;    // one past the last byte
  uint8_t Byte = 0;   // of a control token
  uint8_t Private = 0;
  uint8_t Final = 0;
  bool Terminated = false;  // a string closed by BEL or ST
  bool Overflow = false;

  std::string_view Params() const { return {reinterpret_cast<const char*>(params.data()), paramsLen}; }
  std::string_view Inter() const { return {reinterpret_cast<const char*>(inter.data()), interLen}; }
  std::string_view Payload() const { return {reinterpret_cast<const char*>(payload.data()), payloadLen}; }
  // A clean CSI with exactly this private marker (0: none), final byte and no
  // intermediates.
  bool IsCSI(uint8_t private_marker, uint8_t final) const;
  // Synchronized-output mode on (ESC [ ? 2026 h) and off (ESC [ ? 2026 l).
  bool IsSyncBegin() const;
  bool IsSyncEnd() const;

  std::array<uint8_t, 32> params{};
  uint8_t paramsLen = 0;
  std::array<uint8_t, 32> inter{};
  uint8_t interLen = 0;
  std::array<uint8_t, 32> payload{};
  uint8_t payloadLen = 0;
};

class Tokenizer {
 public:
  using Emit = std::function<void(const Token&)>;
  // Tokenizes `data`, emitting finished tokens in order. A text token never
  // spans two calls.
  void Feed(std::string_view data, const Emit& emit);
  // Bytes fed since the tokenizer was made (never reset).
  int64_t Offset() const { return offset_; }
  // Start of an unfinished sequence or open text, else -1.
  int64_t PendingStart() const;
  // Back to the ground state with nothing pending; the offset keeps counting.
  void Restart();

 private:
  enum State : uint8_t { stateGround, stateEscape, stateEscapeIntermediate, stateCSI, stateString, stateStringEscape };
  void step(uint8_t b, const Emit& emit);
  void ground(uint8_t b, const Emit& emit);
  void escape(uint8_t b, const Emit& emit);
  void closeText(const Emit& emit);
  void reset(int64_t start);
  void finish(TokenKind kind, uint8_t final, int64_t end, const Emit& emit);
  void abort(uint8_t b, const Emit& emit);

  State state_ = stateGround;
  int64_t offset_ = 0;
  Token pending_;
  bool text_ = false;
};

}  // namespace corvanta::repaintcapture
