#include "base/rand/rand.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "base/base64/base64.h"
#include "base/error/io.h"

namespace base::rand {

Error Fill(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return SyscallErr("getrandom", errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

Result<std::string> Bytes(size_t n) {
  std::string out(n, '\0');
  if (Error err = Fill(out.data(), n)) return err;
  return out;
}

namespace {

// Maps each random byte through `alphabet` (whose size divides 256, so there is no bias).
Result<std::string> Pick(size_t n, std::string_view alphabet) {
  Result<std::string> raw = Bytes(n);
  if (!raw) return raw.error();
  std::string out = std::move(raw).value();
  for (char& c : out) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
  return out;
}

}  // namespace

Result<std::string> Digits(size_t n) {
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    if (Error err = Fill(buf, sizeof buf)) return err;
    for (unsigned char b : buf) {
      // 250 is the largest multiple of 10 below 256; higher bytes would favour 0..5.
      if (b >= 250) continue;
      out.push_back(static_cast<char>('0' + b % 10));
      if (out.size() == n) break;
    }
  }
  return out;
}

Result<std::string> Base32ID(size_t n) { return Pick(n, "abcdefghijklmnopqrstuvwxyz234567"); }

Result<std::string> Hex(size_t n) {
  Result<std::string> raw = Bytes(n);
  if (!raw) return raw.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : *raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<std::string> Base64URLID(size_t n) {
  Result<std::string> raw = Bytes(n);
  if (!raw) return raw.error();
  return base64::RawURLEncoding.Encode(*raw);
}

Result<uint64_t> Uint64() {
  uint64_t v = 0;
  if (Error err = Fill(&v, sizeof v)) return err;
  return v;
}

Source SystemSource() {
  return [](std::span<unsigned char> out) -> Result<size_t> {
    if (Error e = Fill(out.data(), out.size())) return e;
    return out.size();
  };
}

Error ReadFull(const Source& source, std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    Result<size_t> n = source(out.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    // A source that claims more than it was offered has filled the rest.
    got += std::min(*n, out.size() - got);
  }
  return {};
}

}  // namespace base::rand
