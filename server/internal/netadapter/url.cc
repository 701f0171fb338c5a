#include "base/format/format.h"
#include "base/net/net.h"
#include "server/internal/netadapter/client.h"

namespace corvanta::netadapter {

namespace {

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string URL::HostHeader() const {
  if (port == DefaultPort(scheme)) return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return base::net::JoinHostPort(host, port);
}

base::Result<URL> ParseURL(std::string_view text) {
  auto bad = [&](std::string_view why) { return base::Errorf("parse %q: %s", RedactedURL(text), why); };
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("missing scheme");
  URL u;
  u.scheme = LowerASCII(text.substr(0, sep));
  if (DefaultPort(u.scheme).empty()) return bad("unsupported scheme");
  std::string_view rest = text.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");
  if (authority.empty()) return bad("missing host");
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("invalid character in URL");
  }
  bool has_port = false;
  if (authority.front() == '[') {
    has_port = authority.find("]:") != std::string_view::npos;
  } else {
    has_port = authority.find(':') != std::string_view::npos;
  }
  if (has_port) {
    auto hp = base::net::SplitHostPort(authority);
    if (!hp.ok()) return bad(hp.error().Message());
    u.host = hp->first;
    u.port = hp->second.empty() ? DefaultPort(u.scheme) : hp->second;
  } else {
    u.host = authority.front() == '[' ? std::string(authority.substr(1, authority.size() - 2)) : std::string(authority);
    u.port = DefaultPort(u.scheme);
  }
  if (u.host.empty()) return bad("missing host");
  // Built by appending: GCC 12 at -O3 reports a false overflow when a
  // string literal is assigned or concatenated here.
  if (target.empty() || target.front() == '?') u.target.push_back('/');
  u.target.append(target);
  return u;
}

std::string RedactedURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out.append("xxxxx");
  out.append(url.substr(start + at));
  return out;
}

}  // namespace corvanta::netadapter
