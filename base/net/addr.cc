#include "base/net/net.h"

namespace base::net {

std::string AddrError::Message() const {
  if (addr_.empty()) return why_;
  return "address " + addr_ + ": " + why_;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto fail = [&](std::string_view why) {
    return Error(std::make_shared<AddrError>(std::string(why), std::string(hostport)));
  };
  // The port starts after the last colon.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);

  std::string_view host;
  size_t no_open_from = 0, no_close_from = 0;  // where a stray '[' / ']' would start
  if (hostport[0] == '[') {
    // The first ']' must stand just before the last ':'.
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != colon) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.find(']', no_close_from) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair(std::string(host), std::string(hostport.substr(colon + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string OpError::Message() const {
  std::string s = op_;
  if (!network_.empty()) s += " " + network_;
  if (address_) s += " " + *address_;
  return s + ": " + cause_.Message();
}

}  // namespace base::net
