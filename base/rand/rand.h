// Random values from the kernel's cryptographic source (getrandom(2)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error/error.h"

namespace base::rand {

// Fills `out[0..n)`; fails only when the kernel source is unavailable.
Error Fill(void* out, size_t n);

// `n` random bytes.
Result<std::string> Bytes(size_t n);

// `n` uniformly distributed decimal digits.
Result<std::string> Digits(size_t n);

// `n` characters of the lower-case base32 alphabet "abcdefghijklmnopqrstuvwxyz234567",
// each chosen by the low five bits of one random byte.
Result<std::string> Base32ID(size_t n);

// `n` random bytes written as unpadded base64url.
Result<std::string> Base64URLID(size_t n);

// `n` random bytes written as lower-case hexadecimal (2n characters).
Result<std::string> Hex(size_t n);

Result<uint64_t> Uint64();

// A source of random bytes read in pieces, so that tests can hand in a source
// that runs dry: fills a prefix of `out` and returns its length, or fails;
// 0 means the source has ended.
using Source = std::function<Result<size_t>(std::span<unsigned char> out)>;

// The kernel's source, over Fill.
Source SystemSource();

// Fills all of `out` from `source`, reading until it is full: ErrEOF when the
// source ended before giving anything, ErrUnexpectedEOF when it ended part
// way, a read error as it is.
Error ReadFull(const Source& source, std::span<unsigned char> out);

}  // namespace base::rand
