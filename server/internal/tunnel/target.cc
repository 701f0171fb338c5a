// The checks of a tunnel request (port, host, origin) and the connection to
// the target.
#include <cctype>
#include <charconv>
#include <string>

#include "base/format/format.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "server/internal/tunnel/tunnel.h"

namespace corvanta::tunnel::detail {

base::Duration effectiveIdleTimeout(base::Duration configured) {
  return configured > base::Duration(0) ? configured : kDefaultIdleTimeout;
}

base::Result<int> parseTargetPort(std::string_view text) {
  text = base::text::TrimSpace(text);
  if (text.empty()) return base::New("missing port");
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return base::New("invalid port");
  }
  // ssh and DNS are never offered through a tunnel.
  if (port == 22 || port == 53) return base::New("port not allowed");
  return port;
}

base::Result<std::vector<std::string>> loopbackDialHosts(std::string_view text) {
  text = base::text::TrimSpace(text);
  if (text.empty() || text == "*") return std::vector<std::string>{"127.0.0.1", "::1"};
  base::Result<base::net::IP> ip = base::net::ParseIP(text);
  if (!ip) return base::New("invalid host");
  if (ip->IsUnspecified()) return std::vector<std::string>{ip->Is4() ? "127.0.0.1" : "::1"};
  if (ip->IsLoopback()) return std::vector<std::string>{std::string(text)};
  return base::New("host not loopback");
}

base::Result<dialed> dialTarget(const base::Context& ctx, const std::vector<std::string>& hosts, int port) {
  base::Error last = base::New("no host to dial");
  for (const std::string& host : hosts) {
    if (base::Error err = ctx.Err()) return err;
    const std::string addr = base::net::JoinHostPort(host, std::to_string(port));
    base::Result<std::unique_ptr<netadapter::Conn>> conn = netadapter::DialTCP(ctx, addr, kDialTimeout);
    if (conn.ok()) return dialed{std::move(*conn), addr};
    last = conn.error();
  }
  return last;
}

namespace {

// The scheme of a URL text ("" when it has none): a letter, then letters,
// digits, "+", "-" or ".", up to the first ":".
std::string_view schemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0 ? url.substr(0, i) : std::string_view();
  }
  return {};
}

}  // namespace

bool allowTunnelOrigin(const netadapter::Request& r) {
  const std::string origin = r.header.Get("Origin");
  if (base::text::TrimSpace(origin).empty()) return true;
  return base::text::EqualFold(schemeOf(origin), "corvanta");
}

}  // namespace corvanta::tunnel::detail
