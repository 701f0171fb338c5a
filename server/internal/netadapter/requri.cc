#include "server/internal/netadapter/requri.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/format/format.h"

namespace corvanta::netadapter {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {


// Decodes %XX escapes; the reason of a bad one, as the reference parser words it.
base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
      return base::Errorf("invalid URL escape %q", s.substr(i, 3));
    }
    out += static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of an authority (user information dropped), checked as the
// reference parser checks its port.
base::Result<std::string> ParseAuthorityHost(std::string_view authority, bool* has_user) {
  const size_t at = authority.rfind('@');
  *has_user = at != std::string_view::npos;
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::New("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return base::Errorf("invalid port %q after host", port);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return base::Errorf("invalid port %q after host", port);
  }
  return Unescape(host);
}

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A request target (`via_request`) or, otherwise, a URL reference without
// its fragment.
base::Result<RequestURI> Parse(std::string_view raw, bool via_request) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::New("net/url: invalid control character in URL");
  }
  if (raw.empty() && via_request) return base::New("empty url");
  RequestURI u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsASCIILetter(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::New("missing protocol scheme");
      for (char s : raw.substr(0, i)) u.scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return base::New("invalid URI for request");
    // A relative reference: a colon in its first segment would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::New("first path segment in URL cannot contain colon");
    }
  }
  const bool authority_form = !u.scheme.empty() || (!via_request && rest.substr(0, 3) != "///");
  if (authority_form && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    base::Result<std::string> host = ParseAuthorityHost(authority, &u.has_user);
    if (!host) return host.error();
    u.host = std::move(*host);
  }
  base::Result<std::string> path = Unescape(rest);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.raw_path = std::string(rest);
  return u;
}

bool ShouldEscapeInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

// ---- Content sniffing ----

bool IsSniffWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A case-insensitive HTML tag opening after leading white space, followed by
// a space or ">".
bool MatchesHTML(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    auto db = static_cast<unsigned char>(data[i]);
    const auto b = static_cast<unsigned char>(tag[i]);
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool MatchesMasked(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool MatchesMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t box = static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool LooksBinary(std::string_view data) {
  for (char ch : data) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

}  // namespace

base::Result<RequestURI> ParseRequestURI(std::string_view target) {
  base::Result<RequestURI> u = Parse(target, true);
  if (!u) return base::Errorf("parse %q: %w", target, u.error());
  return u;
}

base::Result<RequestURI> ParseURIReference(std::string_view text) {
  const size_t hash = text.find('#');
  const std::string_view head = text.substr(0, hash);
  base::Result<RequestURI> u = Parse(head, false);
  if (!u) return base::Errorf("parse %q: %w", head, u.error());
  if (hash != std::string_view::npos) {
    base::Result<std::string> fragment = Unescape(text.substr(hash + 1));
    if (!fragment) return base::Errorf("parse %q: %w", text, fragment.error());
    u->fragment = std::move(*fragment);
  }
  return u;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscapeInPath(c)) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string EscapedPath(const RequestURI& u) {
  bool valid = !u.raw_path.empty();
  for (char c : u.raw_path) {
    if (std::string_view("!$&'()*+,;=:@[]%").find(c) != std::string_view::npos) continue;
    if (ShouldEscapeInPath(static_cast<unsigned char>(c))) {
      valid = false;
      break;
    }
  }
  return valid ? u.raw_path : EscapePath(u.path);
}

std::string DetectContentType(std::string_view data) {
  using namespace std::string_view_literals;
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  size_t first = 0;
  while (first < data.size() && IsSniffWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  const std::string_view trimmed = data.substr(first);

  static constexpr std::array<std::string_view, 17> kHTMLTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR",    "<P",   "<!--"};
  for (std::string_view tag : kHTMLTags) {
    if (MatchesHTML(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (MatchesMasked(trimmed, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv)) return "text/xml; charset=utf-8";

  struct Exact {
    std::string_view prefix, type;
  };
  struct Masked {
    std::string_view mask, pattern, type;
  };
  auto starts = [&](std::string_view p) { return data.substr(0, p.size()) == p; };
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  static const Masked kBOMs[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
  };
  for (const Masked& m : kBOMs) {
    if (MatchesMasked(data, m.mask, m.pattern)) return std::string(m.type);
  }
  static const Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"}, {"\x00\x00\x02\x00"sv, "image/x-icon"}, {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},                {"GIF89a", "image/gif"},
  };
  for (const Exact& e : kImages) {
    if (starts(e.prefix)) return std::string(e.type);
  }
  if (MatchesMasked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                    "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  if (starts("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
  static const Masked kMedia[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00AIFF"sv, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
  };
  for (const Masked& m : kMedia) {
    if (MatchesMasked(data, m.mask, m.pattern)) return std::string(m.type);
  }
  if (MatchesMP4(data)) return "video/mp4";
  if (starts("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // An embedded OpenType font: 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  static const Exact kRest[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Exact& e : kRest) {
    if (starts(e.prefix)) return std::string(e.type);
  }
  if (!LooksBinary(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace corvanta::netadapter
