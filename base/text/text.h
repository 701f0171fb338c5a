// UTF-8 and Unicode text helpers with the reference decoding rules: an
// invalid byte decodes as U+FFFD of length 1 and decoding resumes at the next
// byte; overlong forms, surrogates and values above U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::text {

using Rune = char32_t;
inline constexpr Rune kRuneError = 0xFFFD;
inline constexpr Rune kMaxRune = 0x10FFFF;

struct Decoded {
  Rune rune = kRuneError;
  size_t size = 0;  // bytes consumed; 0 only for empty input
};

// Decodes the first character of `s`.
Decoded DecodeRune(std::string_view s);
// Decodes the last character of `s`.
Decoded DecodeLastRune(std::string_view s);
// Appends the UTF-8 encoding of `r` (invalid runes encode as U+FFFD).
void AppendRune(std::string& out, Rune r);
std::string EncodeRune(Rune r);
// Whether `r` is a Unicode scalar value (not a surrogate, at most U+10FFFF).
bool ValidRune(int64_t r);

bool ValidUTF8(std::string_view s);
// Every run of consecutive invalid bytes replaced by one `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");
// Number of characters (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// The longest prefix of `s` of at most `max_bytes` bytes that does not split a
// character.
std::string_view CutAtRuneBoundary(std::string_view s, size_t max_bytes);

// Character classes of the reference rules.
bool IsSpace(Rune r);    // Unicode white space as the trimming rules define it
bool IsPrint(Rune r);    // letters, marks, numbers, punctuation, symbols and ASCII space
bool IsGraphic(Rune r);  // IsPrint plus the other Unicode space separators
bool IsControl(Rune r);
bool IsLetter(Rune r);
bool IsDigit(Rune r);

// Simple (one-to-one) case mapping.
Rune ToUpperRune(Rune r);
Rune ToLowerRune(Rune r);
std::string ToUpper(std::string_view s);  // invalid bytes become U+FFFD
std::string ToLower(std::string_view s);
// Equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Leading and trailing Unicode white space removed.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

}  // namespace base::text
