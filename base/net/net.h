// IP and CIDR text, host/port splitting, network operation errors, and a few
// blocking socket helpers (numeric hosts only; no name resolution).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/time/time.h"

namespace base::net {

// An IPv4 or IPv6 address in its 16-byte form; IPv4 is held IPv4-mapped
// (::ffff:a.b.c.d), so an IPv4 address and its mapped form are the same value.
// The default value is the IPv6 unspecified address "::".
class IP {
 public:
  IP() = default;
  explicit IP(const std::array<uint8_t, 16>& bytes) : b_(bytes) {}
  // a.b.c.d as an IPv4-mapped address.
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  const std::array<uint8_t, 16>& As16() const { return b_; }
  // True for IPv4 and IPv4-mapped addresses.
  bool Is4() const;
  // The four IPv4 bytes; meaningful only when Is4().
  std::array<uint8_t, 4> As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

  // Dotted decimal for IPv4 (and IPv4-mapped), compressed lower-case IPv6
  // otherwise ("2001:db8::1").
  std::string String() const;

  bool IsLoopback() const;          // 127/8, ::1
  bool IsUnspecified() const;       // 0.0.0.0, ::
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsMulticast() const;           // 224/4, ff00::/8
  bool IsLinkLocalMulticast() const;  // 224.0.0/24, ff02::/16
  // Neither unspecified, loopback, multicast, link-local nor the IPv4
  // broadcast address 255.255.255.255.
  bool IsGlobalUnicast() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// Parses an IPv4 ("1.2.3.4") or IPv6 ("fe80::1", "::ffff:1.2.3.4") address.
// Zones, leading zeros in IPv4 parts and surrounding spaces are refused.
// Error: "invalid IP address: <text>".
Result<IP> ParseIP(std::string_view text);

// A network: a masked address and a prefix mask of ones() leading one bits
// out of bits() (32 for a network written in IPv4 form, else 128).
class IPNet {
 public:
  IPNet() = default;
  // Masks `ip` to the prefix. `bits` is 32 or 128; `ones` is clamped to it.
  IPNet(const IP& ip, int ones, int bits);

  // The network number (the address with host bits cleared).
  const IP& ip() const { return ip_; }
  int ones() const { return ones_; }
  int bits() const { return bits_; }

  // An IPv4 network contains the IPv4-mapped addresses of its range; a
  // network whose number is not IPv4-mapped contains no IPv4 address.
  bool Contains(const IP& ip) const;
  // "10.0.0.0/8", "2001:db8::/64".
  std::string String() const;

 private:
  IP ip_;
  int ones_ = 0;
  int bits_ = 128;
};

struct ParsedCIDR {
  IP ip;      // the address as written
  IPNet net;  // its network
};

// Parses "addr/prefix". Error: "invalid CIDR address: <text>".
Result<ParsedCIDR> ParseCIDR(std::string_view text);

// An address that cannot be used: "address <addr>: <why>" ("<why>" alone when
// the address is empty).
class AddrError : public ErrorNode {
 public:
  AddrError(std::string why, std::string addr) : why_(std::move(why)), addr_(std::move(addr)) {}
  const std::string& why() const { return why_; }
  const std::string& addr() const { return addr_; }
  std::string Message() const override;

 private:
  std::string why_, addr_;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port". The port may be
// empty; the host is returned without brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", with brackets when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A failed network operation: "<op> <network> <address>: <cause>", where the
// network and address are left out when absent.
class OpError : public ErrorNode {
 public:
  OpError(std::string op, std::string network, std::optional<std::string> address, Error cause)
      : op_(std::move(op)), network_(std::move(network)), address_(std::move(address)),
        cause_(std::move(cause)) {}
  const std::string& op() const { return op_; }
  const std::string& network() const { return network_; }
  const std::optional<std::string>& address() const { return address_; }
  const Error& cause() const { return cause_; }
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string op_, network_;
  std::optional<std::string> address_;
  Error cause_;
};

// Blocking connect to a numeric "host:port" ("localhost" is 127.0.0.1, an
// empty host too). Returns a close-on-exec socket the caller owns.
Result<int> DialTCP(std::string_view hostport);
// A dial given up because its cancel descriptor became readable.
inline const Error& ErrDialCanceled = Sentinel("dial canceled");
// As DialTCP, giving up after `timeout` (zero: no limit; the error wraps the
// system's "connection timed out") or as soon as `cancel_fd` (-1: none)
// becomes readable (ErrDialCanceled). The socket returned is blocking.
Result<int> DialTCPTimeout(std::string_view hostport, Duration timeout, int cancel_fd);
// Blocking connect to a Unix stream socket at `path`.
Result<int> DialUnix(std::string_view path);
// A listening TCP socket on a numeric "host:port" (port 0 picks a free one;
// an empty host listens on all addresses, IPv6 and IPv4 where available).
Result<int> ListenTCP(std::string_view hostport);

}  // namespace base::net
