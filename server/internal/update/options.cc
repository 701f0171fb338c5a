#include "server/internal/update/options.h"

#include "base/text/text.h"

namespace corvanta::update {

std::shared_ptr<Service> New(Options options) { return std::make_shared<Unavailable>(std::move(options.Version)); }

std::string NormalizeVersion(std::string_view version) {
  std::string_view v = base::text::TrimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

namespace detail {

bool downloadURLAllowed(std::string_view address) {
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = base::text::ToLower(address.substr(0, colon));
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (scheme == "https") return !host.empty();
  if (scheme != "http") return false;
  // The host without its port; a bracketed address without its brackets.
  std::string_view name = host, port;
  if (name.starts_with('[')) {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    name = name.substr(1, close - 1);
  } else if (size_t c = name.rfind(':'); c != std::string_view::npos) {
    port = name.substr(c);
    name = name.substr(0, c);
  }
  for (char c : port.substr(port.empty() ? 0 : 1)) {
    if (c < '0' || c > '9') return false;
  }
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

}  // namespace detail
}  // namespace corvanta::update
