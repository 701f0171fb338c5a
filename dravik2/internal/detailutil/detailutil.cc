#include "dravik2/internal/detailutil/detailutil.h"

#include <cstring>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "base/text/text.h"
#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/sqliteuri/sqliteuri.h"

namespace dravik2::detailutil {

namespace {

bool CleanText(std::string_view s, size_t limit) {
  return !s.empty() && s.size() <= limit && base::text::ValidUTF8(s) && !domain::ContainsControlCharacter(s);
}

bool ObservedTime(base::Time t) { return !t.IsZero() && !t.Before(base::Time::Unix(0)); }

// SHA-256 of domain, NUL, value; its first 16 bytes in lower-case hex.
std::string Digest(std::string_view domain_text, std::string_view value) {
  std::string input(domain_text);
  input.push_back('\0');
  input.append(value);
  return base::encoding::HexEncode(base::crypto::Sha256(input).substr(0, 16));
}

bool Alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool OneOf(unsigned char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

// Bytes a host keeps as they are; everything else is escaped when written and
// refused when read (bytes from 0x80 on are allowed in and escaped out).
bool HostByte(unsigned char c) { return Alnum(c) || OneOf(c, "-_.~!$&'()*+,;=:[]<>\""); }

// A path written by the client stays as written when each byte is one a path
// may carry unescaped or part of an escape.
bool PathAsWritten(std::string_view raw) {
  for (unsigned char c : raw) {
    if (!Alnum(c) && !OneOf(c, "-_.~!$&'()*+,;=:@[]/%")) return false;
  }
  return true;
}

bool ValidPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The unescaped host, or nothing when it holds a byte or escape a host may
// not carry. Only "%25" may stand for a byte below 0x80.
std::optional<std::string> ParseHost(std::string_view host) {
  std::string_view port_part;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port_part = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port_part = host.substr(colon);
  }
  if (!ValidPort(port_part)) return std::nullopt;
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = host[i];
    if (c == '%') {
      std::string_view escape = host.substr(i, 3);
      if (escape.size() == 3 && escape[1] >= '0' && escape[1] <= '7' && escape != "%25") return std::nullopt;
    } else if (c < 0x80 && !HostByte(c)) {
      return std::nullopt;
    }
  }
  std::string out;
  if (!sqliteuri::UnescapePath(host, &out)) return std::nullopt;
  return out;
}

std::string EscapeHost(std::string_view host) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : host) {
    if (c < 0x80 && HostByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!Alnum(c) && !OneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // unescaped, port included
  std::string raw_path;
  std::string path;  // unescaped
  std::string raw_query;
  bool force_query = false;  // the text ended in a lone "?"
};

// The URL grammar of the bridge's repository texts: scheme ":" ["//" [user
// "@"] host] path ["?" query] ["#" fragment]. Fragment and user information
// are checked and dropped.
std::optional<ParsedURL> ParseURL(std::string_view raw) {
  ParsedURL u;
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    std::string fragment;
    if (!sqliteuri::UnescapePath(raw.substr(hash + 1), &fragment)) return std::nullopt;
    raw = raw.substr(0, hash);
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      u.scheme = base::text::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (u.scheme.empty() || rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  std::optional<std::string> host = ParseHost(authority);
  if (!host.has_value()) return std::nullopt;
  u.host = std::move(*host);
  u.raw_path = std::string(rest);
  if (!sqliteuri::UnescapePath(rest, &u.path)) return std::nullopt;
  return u;
}

}  // namespace

base::Result<domain::RuntimeIdentity> Runtime(std::string_view agent_kind, std::string_view runtime_kind,
                                              std::string_view native_identity, base::Time started_at) {
  if (!domain::IsValidAgentKind(agent_kind) ||
      (runtime_kind != "process" && runtime_kind != "job" && runtime_kind != "worker") ||
      !CleanText(native_identity, 1024) || !ObservedTime(started_at)) {
    return ErrInvalidRuntimeEvidence;
  }
  domain::RuntimeIdentity id;
  id.Provider = std::string(agent_kind);
  id.Kind = std::string(runtime_kind);
  id.Generation = base::Sprintf("started:%d", started_at.UnixMilliseconds());
  std::string parts(agent_kind);
  for (std::string_view p : {runtime_kind, native_identity, std::string_view(id.Generation)}) {
    parts.push_back('\0');
    parts.append(p);
  }
  id.RuntimeID = "rt_" + Digest("runtime", parts);
  id.NativeIdentity = "id_" + Digest("native", native_identity);
  return id;
}

domain::MetadataValue Metadata(std::string_view value, std::string_view provenance, std::string_view privacy,
                               base::Time observed_at) {
  if (!CleanText(value, 2048) || !ObservedTime(observed_at)) return UnknownMetadata();
  return domain::MetadataValue{
      .Value = std::string(value),
      .Provenance = std::string(provenance),
      .Freshness = std::string(domain::kFreshnessFresh),
      .Capability = "supported",
      .Privacy = std::string(privacy),
      .ObservedAt = base::Time::UnixMilli(observed_at.UnixMilliseconds()).UTC(),
  };
}

domain::MetadataValue UnknownMetadata() {
  return domain::MetadataValue{
      .Value = "",
      .Provenance = "unknown",
      .Freshness = std::string(domain::kFreshnessUnknown),
      .Capability = "unknown",
      .Privacy = "unknown",
      .ObservedAt = base::Time::Unix(0).UTC(),
  };
}

std::optional<std::string> SanitizeRepository(std::string_view raw) {
  if (!CleanText(raw, 4096)) return std::nullopt;
  std::optional<ParsedURL> u = ParseURL(raw);
  if (!u.has_value() || u->host.empty() || (u->scheme != "https" && u->scheme != "ssh")) return std::nullopt;
  std::string out = u->scheme + "://" + EscapeHost(u->host);
  out += PathAsWritten(u->raw_path) ? u->raw_path : sqliteuri::EscapePath(u->path);
  if (u->force_query || !u->raw_query.empty()) out += "?" + u->raw_query;
  return out;
}

std::string OpaqueSummary(std::string_view prefix, std::string_view value) {
  if (!CleanText(prefix, 64) || !CleanText(value, 2048)) return "";
  return std::string(prefix) + "_" + Digest(prefix, value);
}

}  // namespace dravik2::detailutil
