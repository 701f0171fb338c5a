// The server's client toward the cloud in lease mode: the relay lease from
// the account service, the nonce of the leased relay node, and the signed
// registration header the node checks before it accepts the relay link.
// Given an HTTP client setting (15 s per request, redirects refused) and a
// wall clock; it keeps no state between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/netadapter/header.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/relayagent/registrationidentity/registrationidentity.h"
#include "server/internal/yamux/yamux.h"

namespace corvanta::relayagent {

// The account service refused the lease request.
class leaseAPIError : public base::ErrorNode {
 public:
  leaseAPIError(int status, std::string code) : Status(status), Code(std::move(code)) {}
  std::string Message() const override;
  int Status;
  std::string Code;  // "code" of the answer's "error"; empty when absent
};

// The relay node refused the nonce request or the registration.
class relayRejectedError : public base::ErrorNode {
 public:
  std::string Message() const override;
  int Status = 0;
  int32_t Reason = 0;  // a RelayAdmissionReason; 0 when none could be read
  base::Duration RetryAfter;
};

namespace detail {

inline constexpr std::string_view kLeaseRequestDomain = "corvanta.relay-lease-request.v1";
inline constexpr std::string_view kServerRegisterDomain = "corvanta.relay-server-register.v1";
inline constexpr std::string_view kRegistrationHeader = "X-Corvanta-Relay-Registration";
inline constexpr std::string_view kReasonHeader = "X-Corvanta-Relay-Reason";
inline constexpr size_t kLeaseBodyLimit = 65536;
inline constexpr size_t kRelayBodyLimit = 4096;
inline constexpr base::Duration kLeaseHTTPTimeout = base::Second * 15;

inline const base::Error& ErrLeaseMismatch = base::Sentinel("lease does not match this host");
inline const base::Error& ErrForeignNonce = base::Sentinel("relay nonce does not belong to the leased relay");
inline const base::Error& ErrRedirectsDisabled = base::Sentinel("redirects are disabled");

// A lease obtained from the account service.
struct relayLease {
  std::string signed_lease;  // the encoded RelaySignedLease as received
  std::string lease_payload; // its payload bytes
  std::string kid, account_id, relay_id;
  std::string host_id, host_public_key;
  int32_t site = 0;
  std::string relayURL;  // without trailing "/"
  base::Time issuedAt, expiresAt;

  base::Time renewAt() const;
};

// The nonce of the leased relay node.
struct relayNonce {
  std::string nonce;  // 32 bytes
  uint32_t feature_level = 0;
};

// "global" 1, "cn" 2, anything else 0.
int32_t siteNumber(std::string_view site);

// `domain`, one zero byte, then `payload`: the bytes an Ed25519 signature covers.
std::string signedBytes(std::string_view domain, std::string_view payload);

// The JSON body of the lease request, signed with the registration key.
base::Result<std::string> leaseRequestBody(const registrationidentity::Identity& id, std::string_view host_id,
                                           int32_t site, base::Time now);
// The lease from an answer of the account service.
base::Result<relayLease> parseLeaseAnswer(int status, std::string_view body, const registrationidentity::Identity& id,
                                          std::string_view host_id, int32_t site);
// The nonce from an answer of the relay node.
base::Result<relayNonce> parseNonceAnswer(int status, const netadapter::Header& header, std::string_view body,
                                          const relayLease& lease);

// The URL of the nonce request: the relay URL's path stays in front.
std::string relayNonceURL(const relayLease& lease);
// "ws(s)://host[:port]/v2/server[?query]" for an http(s) relay URL.
base::Result<std::string> relayWebSocketURL(std::string_view relay_url);
// The value of the registration header: URL-safe base64 without padding.
base::Result<std::string> registrationHeader(const relayLease& lease, const registrationidentity::Identity& id,
                                             std::string_view nonce);

// The refusal in an answer of the relay node.
base::Error relayRejection(int status, const netadapter::Header& header, std::string_view body);
// A lower-case reason name ("rate_limited") as its number; 0 otherwise.
int32_t relayReasonFromHeader(std::string_view value);
// A positive decimal "Retry-After" in seconds (saturated); 0 otherwise.
base::Duration retryAfter(std::string_view value);

// A WebSocket seen as a byte stream: binary messages are read as they
// arrive (never held whole), text messages are skipped, the peer's close is
// the end of the stream; each write is one binary message (WriteBuffers
// sends its buffers as one message).
class wsAdapter final : public netadapter::Conn, public netadapter::BuffersWriter {
 public:
  explicit wsAdapter(std::shared_ptr<netadapter::WsConn> conn);
  ~wsAdapter() override;
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error Write(std::span<const char> data) override;
  base::Error WriteBuffers(std::span<const std::string_view> bufs) override;
  // Sends a 1000 close only when no write is in progress, then closes.
  base::Error Close() override;
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(base::Time t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { conn_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<netadapter::WsConn> conn_;
  std::optional<netadapter::WsMessageReader> reader_;  // the reading task's
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
};

// The relay link: the multiplexer session and the relay's feature level.
struct relayLink {
  std::unique_ptr<yamux::Session> session;
  uint32_t feature_level = 0;
};

// The lease, nonce and registration exchanges. By default every exchange
// takes its proxy from the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY).
class leaseClient {
 public:
  explicit leaseClient(const base::Clock& now = base::RealClock(), netadapter::DialOptions dial = {});
  base::Result<relayLease> fetchLease(const base::Context& ctx, std::string_view base_url, std::string_view site,
                                      const registrationidentity::Identity& id, std::string_view host_id) const;
  base::Result<relayNonce> fetchNonce(const base::Context& ctx, const relayLease& lease) const;
  // Registers with the leased relay node and starts the link's client role.
  base::Result<relayLink> registerHost(const base::Context& ctx, const relayLease& lease,
                                       const registrationidentity::Identity& id) const;
  // The client of these exchanges, for other requests to the cloud.
  const netadapter::HttpClient& http() const { return http_; }

 private:
  const base::Clock& now_;
  netadapter::DialOptions dial_;
  netadapter::HttpClient http_;
};

}  // namespace detail
}  // namespace corvanta::relayagent
