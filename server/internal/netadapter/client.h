// HTTP client and the transport options it shares with the WebSocket
// client: TLS with the system roots, unix sockets, caller-supplied
// connections.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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
