// HTTP client and the transport options it shares with the WebSocket
// client: TLS with the system roots, unix sockets, caller-supplied
// connections.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/netadapter/conn.h"
#include "server/internal/netadapter/header.h"

namespace corvanta::netadapter {

struct TlsOptions {
  // PEM roots that replace the system's; empty: the system roots.
  std::string root_ca_pem;
  // SHA-256 of the server certificate's public key (its DER
  // SubjectPublicKeyInfo), 32 raw bytes; empty: no pin. Checked on top of
  // the ordinary verification.
  std::string public_key_sha256;
  // Name to verify instead of the URL's host (and to send as SNI).
  std::string server_name;
};

struct URL;

// Which proxy a request goes through, with the rules of the common proxy
// variables as mainstream HTTP clients apply them:
// - https and wss requests use `https_proxy`, http and ws requests
//   `http_proxy`; an empty value goes direct. A value without "://" is taken
//   as "http://<value>". Only http:// proxies are spoken; https and wss go
//   through them in a CONNECT tunnel (ws too), plain http is forwarded with
//   the absolute URL in the request line.
// - Never proxied: the host "localhost" and loopback IP literals, whatever
//   the lists say (a proxy cannot reach this machine's loopback).
// - `no_proxy` is a comma-separated list of exceptions, compared without
//   case: "*" alone exempts everything; "example.com" exempts that host and
//   its subdomains, ".example.com" and "*.example.com" only the subdomains;
//   IP literals and CIDR ranges ("10.0.0.0/8") match IP-literal hosts only
//   (names are not resolved); "host:port" or "[v6]:port" matches that port
//   only.
// - User information of the proxy URL becomes the Proxy-Authorization
//   (Basic) of the CONNECT or forwarded request; it never appears in error
//   texts.
struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  // A configuration that never uses a proxy.
  static ProxyConfig None() { return {}; }
  // The proxy URL for a request to `url` ("http://[user:pass@]host:port"
  // with its port filled in), or "" to go direct. Fails on a proxy value
  // that is no usable http:// URL. The result holds the credentials: pass
  // it through RedactedURL before it reaches a log.
  base::Result<std::string> ProxyFor(const URL& url) const;
};

// HTTPS_PROXY, HTTP_PROXY and NO_PROXY from `getenv`, each falling back to
// its lower-case name when unset or empty. When REQUEST_METHOD is set (the
// process runs as a CGI program, where a request's "Proxy:" header arrives
// as HTTP_PROXY) the upper-case HTTP_PROXY is ignored.
ProxyConfig ProxyConfigFromEnv(const std::function<const char*(const char*)>& getenv);
// The process environment's configuration, read once at first use.
const ProxyConfig& EnvironmentProxyConfig();

// How a client reaches the server named by a URL.
struct DialOptions {
  TlsOptions tls;
  // Connects to this unix socket instead of the URL's host.
  std::string unix_socket;
  // Supplies the connection instead of dialling (e.g. one end of an
  // in-process pair).
  std::function<base::Result<std::unique_ptr<Conn>>()> conn;
  base::Duration dial_timeout;  // zero: none
  const base::Clock* clock = nullptr;
  // The proxy rules; absent: EnvironmentProxyConfig(). ProxyConfig::None()
  // turns proxies off. Not used with `unix_socket` or `conn`.
  std::optional<ProxyConfig> proxy;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  // Ends the exchange when it is cancelled or its deadline passes; the
  // failure then wraps the context's error.
  base::Context ctx;
};

struct ClientResponse {
  int status = 0;
  Header header;
  std::string body;
  std::string url;  // the URL that answered (after redirects)
};

struct ClientOptions {
  DialOptions dial;
  // The whole exchange, redirects included; zero: none.
  base::Duration timeout;
  // Bodies over this fail with ErrBodyTooLarge, or are cut to this size with
  // the rest left unread when truncate_body is set.
  size_t max_body_bytes = 32 << 20;
  bool truncate_body = false;
  size_t max_header_bytes = 1 << 20;
  // Asked before following a redirect to `next` (`count` redirects so far,
  // this one included). An error ends the request with that error; when
  // empty, up to 10 redirects are followed.
  std::function<base::Error(const ClientRequest& next, int count)> check_redirect;
};

// Returned by check_redirect to get the redirect response instead of following it.
inline const base::Error& ErrUseLastResponse = base::Sentinel("net/http: use last response");

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  // Sends `req` and reads the whole response.
  base::Result<ClientResponse> Do(const ClientRequest& req) const;

 private:
  ClientOptions options_;
};

// The parts of an http, https, ws or wss URL.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // the scheme's default when absent
  std::string target;  // path and query ("/" when empty)
  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // "host" or "host:port" for the Host header (port left out when default).
  std::string HostHeader() const;
};
base::Result<URL> ParseURL(std::string_view text);

// `url` with the password of its user information, if any, replaced by
// "xxxxx", for error texts and logs; anything else is returned unchanged.
std::string RedactedURL(std::string_view url);

}  // namespace corvanta::netadapter
