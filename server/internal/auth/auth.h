// The authenticated caller of a request (a paired device), the proxies whose
// forwarding headers are believed, and the client-address and subprotocol
// rules built on them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/net/net.h"

namespace corvanta::netadapter {
class Request;
}  // namespace corvanta::netadapter

namespace corvanta::auth {

class Principal;
// A copy of `r` whose context carries the device principal of these values;
// an unchanged copy when the kind is not "device", the device id is empty or
// the digest is not 64 lower-case hexadecimal digits. The fingerprint is
// carried as given.
netadapter::Request RequestWithPrincipal(const netadapter::Request& r, std::string_view kind,
                                         std::string_view device_id, std::string_view credential_digest,
                                         std::string_view server_fingerprint);

using PrincipalKind = std::string;
inline constexpr std::string_view kPrincipalDevice = "device";

// A paired device that proved its key. Immutable; share freely.
class Principal {
 public:
  Principal() = default;

  const PrincipalKind& Kind() const { return kind_; }
  const std::string& DeviceID() const { return device_id_; }
  const std::string& ServerFingerprint() const { return server_fingerprint_; }
  // Kind "device", a device id, and a well-formed credential digest.
  bool Valid() const;
  // The credential digest of a valid principal, else "".
  std::string CacheKey() const;

 private:
  friend netadapter::Request RequestWithPrincipal(const netadapter::Request& r, std::string_view kind,
                                                  std::string_view device_id, std::string_view credential_digest,
                                                  std::string_view server_fingerprint);
  friend std::optional<Principal> NewDevicePrincipalForServer(std::string device_id, std::string credential_digest,
                                                              std::string server_fingerprint);
  PrincipalKind kind_;
  std::string device_id_;
  std::string credential_digest_;
  std::string server_fingerprint_;
};

// A device principal when the id is not empty and both digests are 64
// lower-case hexadecimal digits; none otherwise.
std::optional<Principal> NewDevicePrincipalForServer(std::string device_id, std::string credential_digest,
                                                    std::string server_fingerprint);

// A context carrying `p` when it is valid; `ctx` unchanged otherwise.
base::Context ContextWithPrincipal(const base::Context& ctx, const Principal& p);
// The valid principal carried by `ctx`, if any.
std::optional<Principal> PrincipalFromContext(const base::Context& ctx);

// The valid device principal carried by the request's context, if any.
std::optional<Principal> PrincipalFromRequest(const netadapter::Request* r);

// IP networks whose peers may forward a client's address.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<base::net::IPNet> nets) : nets_(std::move(nets)) {}
  bool Contains(const base::net::IP& ip) const;
  const std::vector<base::net::IPNet>& nets() const { return nets_; }

 private:
  std::vector<base::net::IPNet> nets_;
};

// Addresses and CIDR ranges separated by spaces, tabs, newlines, commas or
// semicolons. No list (and no error) for a text of separators only.
base::Result<std::optional<TrustedProxies>> ParseTrustedProxies(std::string_view text);

// The host of "host:port" (IPv6 without brackets), or the whole text.
std::string ExtractIP(std::string_view remote_addr);

// All values of one request header, in order.
using HeaderValues = std::function<std::vector<std::string>(std::string_view name)>;

// The client's address: from X-Forwarded-For / X-Real-IP when the peer is a
// trusted proxy, else the peer's host as given.
std::string ClientIP(std::string_view remote_addr, const HeaderValues& headers, const TrustedProxies* proxies);

// Whether the Sec-WebSocket-Protocol values offer `name` (exact, with case).
bool HasSubprotocol(const std::vector<std::string>& protocol_values, std::string_view name);

}  // namespace corvanta::auth
