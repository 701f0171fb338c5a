#include <algorithm>

#include "base/format/format.h"
#include "base/net/net.h"

namespace base::net {
namespace {

constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four dotted decimal fields of `s` into out[0..3]; no leading zeros, no
// empty fields, nothing else.
bool ParseV4Fields(std::string_view s, uint8_t* out) {
  int val = 0, digits = 0, pos = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) return false;  // leading zero
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return false;
    } else if (c == '.') {
      if (digits == 0 || i + 1 == s.size() || pos == 3) return false;
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (pos != 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Colon-separated hex groups with at most one "::" and an optional dotted
// IPv4 tail in the last 32 bits. Zones are not accepted.
bool ParseV6(std::string_view s, std::array<uint8_t, 16>& ip) {
  int ellipsis = -1;  // byte offset where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = HexValue(s[off]);
      if (h < 0) break;
      if (off > 3) return false;  // more than four digits in a group
      acc = acc << 4 | static_cast<uint32_t>(h);
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // The IPv4 tail must fill exactly the last 32 bits, or sit after "::".
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return false;
      if (!ParseV4Fields(s, &ip[i])) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero group
  }
  return true;
}

// The form of an address text: v4 when dotted decimal, v6 when colon-separated.
enum class Form { kInvalid, kV4, kV6 };

Form ParseAddr(std::string_view s, std::array<uint8_t, 16>& ip) {
  ip = {};
  for (char c : s) {
    if (c == '.') {
      std::copy(std::begin(kV4Prefix), std::end(kV4Prefix), ip.begin());
      return ParseV4Fields(s, &ip[12]) ? Form::kV4 : Form::kInvalid;
    }
    if (c == ':') return ParseV6(s, ip) ? Form::kV6 : Form::kInvalid;
    if (c == '%') return Form::kInvalid;
  }
  return Form::kInvalid;
}

// Clears every bit of `b` after the first `ones`.
void ApplyPrefix(std::array<uint8_t, 16>& b, int ones) {
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(ones - i * 8, 0, 8);
    b[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
}

// Prefix length over the whole 128 bits: an IPv4 mask covers the last 32.
int Prefix128(const IPNet& n) { return n.bits() == 32 ? 96 + n.ones() : n.ones(); }

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IP({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

bool IP::Is4() const { return std::equal(std::begin(kV4Prefix), std::end(kV4Prefix), b_.begin()); }

std::string IP::String() const {
  std::string out;
  if (Is4()) {
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out += '.';
      out += std::to_string(b_[i]);
    }
    return out;
  }
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  int e0 = -1, e1 = -1;
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && b_[j] == 0 && b_[j + 1] == 0) j += 2;
    if (j > i && j - i > e1 - e0) {
      e0 = i;
      e1 = j;
      i = j;
    }
  }
  if (e1 - e0 <= 2) e0 = e1 = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; i += 2) {
    if (i == e0) {
      out += "::";
      i = e1;
      if (i >= 16) break;
    } else if (i > 0) {
      out += ':';
    }
    unsigned group = static_cast<unsigned>(b_[i]) << 8 | b_[i + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (group >> shift) & 0xf;
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

bool IP::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  return b_ == loopback;
}

bool IP::IsUnspecified() const {
  return *this == IP() || *this == V4(0, 0, 0, 0);
}

bool IP::IsPrivate() const {
  if (Is4()) {
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) ||
           (b_[12] == 192 && b_[13] == 168);
  }
  return (b_[0] & 0xfe) == 0xfc;
}

bool IP::IsLinkLocalUnicast() const {
  if (Is4()) return b_[12] == 169 && b_[13] == 254;
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsMulticast() const {
  if (Is4()) return (b_[12] & 0xf0) == 0xe0;
  return b_[0] == 0xff;
}

bool IP::IsLinkLocalMulticast() const {
  if (Is4()) return b_[12] == 224 && b_[13] == 0 && b_[14] == 0;
  return b_[0] == 0xff && (b_[1] & 0x0f) == 0x02;
}

bool IP::IsGlobalUnicast() const {
  if (Is4() && *this == V4(255, 255, 255, 255)) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

Result<IP> ParseIP(std::string_view text) {
  std::array<uint8_t, 16> b;
  if (ParseAddr(text, b) == Form::kInvalid) return Errorf("invalid IP address: %s", text);
  return IP(b);
}

IPNet::IPNet(const IP& ip, int ones, int bits) : bits_(bits == 32 ? 32 : 128) {
  ones_ = std::clamp(ones, 0, bits_);
  std::array<uint8_t, 16> b = ip.As16();
  if (bits_ == 32) {
    // The IPv4 bytes under a 32-bit mask, whatever the upper bytes held.
    b = IP::V4(b[12], b[13], b[14], b[15]).As16();
    ApplyPrefix(b, 96 + ones_);
  } else {
    ApplyPrefix(b, ones_);
  }
  ip_ = IP(b);
}

bool IPNet::Contains(const IP& ip) const {
  if (ip.Is4() != ip_.Is4()) return false;
  std::array<uint8_t, 16> b = ip.As16();
  ApplyPrefix(b, Prefix128(*this));
  return b == ip_.As16();
}

std::string IPNet::String() const {
  // A network whose number is IPv4-mapped prints in IPv4 form, its prefix
  // counted over the last 32 bits.
  int len = ip_.Is4() ? std::max(0, Prefix128(*this) - 96) : ones_;
  return ip_.String() + "/" + std::to_string(len);
}

Result<ParsedCIDR> ParseCIDR(std::string_view text) {
  auto invalid = [&] { return Errorf("invalid CIDR address: %s", text); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::array<uint8_t, 16> b;
  Form form = ParseAddr(text.substr(0, slash), b);
  if (form == Form::kInvalid) return invalid();
  int bits = form == Form::kV4 ? 32 : 128;
  std::string_view mask = text.substr(slash + 1);
  if (mask.empty()) return invalid();
  int ones = 0;
  for (char c : mask) {
    if (c < '0' || c > '9') return invalid();
    ones = std::min(ones * 10 + (c - '0'), 1000);  // saturates: any long number is too big
  }
  if (ones > bits) return invalid();
  IP ip(b);
  return ParsedCIDR{ip, IPNet(ip, ones, bits)};
}

}  // namespace base::net
