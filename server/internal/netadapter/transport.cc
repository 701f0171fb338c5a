// The I/O runtime, dialling, and TLS streams.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <optional>
#include <vector>

#include "base/format/format.h"
#include "base/net/net.h"
#include "base/sync/task.h"
#include "server/internal/netadapter/asio_detail.h"

namespace corvanta::netadapter::detail {

namespace {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using local_stream = asio::local::stream_protocol;

// Two I/O threads for dialling and TLS: completions only hand results over.
constexpr int kIoThreads = 2;

struct Runtime {
  asio::io_context ctx{kIoThreads};
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  base::TaskGroup tasks;

  Runtime() {
    // The runtime lives as long as the process (it is never destroyed).
    tasks.MarkProcessWide();
    for (int i = 0; i < kIoThreads; ++i) {
      base::Error err = base::Go(tasks, "netio", [this] {
        for (;;) {
          try {
            ctx.run();
            return;
          } catch (const std::exception& e) {
            // A throwing completion must not take the I/O thread with it.
            (void)e;
          }
        }
      });
      (void)err;
    }
  }
};

// TLS on the I/O threads: the session is not safe to use from the reader's
// and the writer's thread at once, while its strand runs one read and one
// write concurrently.
class TlsStream final : public Stream {
 public:
  using SslStream = ssl::stream<tcp::socket>;
  TlsStream(Strand strand, std::shared_ptr<ssl::context> ctx, std::unique_ptr<SslStream> s, std::string local,
            std::string remote)
      : Stream(std::move(local), std::move(remote), true), strand_(std::move(strand)), ctx_(std::move(ctx)),
        s_(std::move(s)) {}

 protected:
  size_t DoReadSome(std::span<char> out, error_code& ec) override {
    OpResult r = RunOp(strand_, [this, out](auto h) { s_->async_read_some(asio::buffer(out.data(), out.size()), h); });
    ec = r.ec;
    return r.n;
  }
  error_code DoWrite(ConstBuffers bufs) override {
    std::vector<asio::const_buffer> b;
    for (auto p : bufs) {
      if (!p.empty()) b.emplace_back(p.data(), p.size());
    }
    if (b.empty()) return {};
    return RunOp(strand_, [this, &b](auto h) { asio::async_write(*s_, b, h); }).ec;
  }
  void DoClose() override {
    asio::post(strand_, [self = shared_from_this(), this] {
      error_code ec;
      s_->lowest_layer().shutdown(asio::socket_base::shutdown_both, ec);
      s_->lowest_layer().close(ec);
    });
  }

 private:
  Strand strand_;
  std::shared_ptr<ssl::context> ctx_;
  std::unique_ptr<SslStream> s_;
};

// A connection being dialled; Close aborts whatever step is pending.
class DialState final : public Stream {
 public:
  explicit DialState(const Strand& s) : Stream("", "", false), strand(s), resolver(s), tcp_sock(s), unix_sock(s) {}

  Strand strand;
  tcp::resolver resolver;
  tcp::socket tcp_sock;
  local_stream::socket unix_sock;
  std::unique_ptr<TlsStream::SslStream> tls;

 protected:
  size_t DoReadSome(std::span<char>, error_code& ec) override {
    ec = asio::error::operation_not_supported;
    return 0;
  }
  error_code DoWrite(ConstBuffers) override { return asio::error::operation_not_supported; }
  void DoClose() override {
    asio::post(strand, [self = shared_from_this(), this] {
      resolver.cancel();
      error_code ec;
      tcp_sock.close(ec);
      unix_sock.close(ec);
      if (tls) tls->lowest_layer().close(ec);
    });
  }
};

// One step of a dial on the I/O threads, bounded by the dial's deadline.
template <class Start>
OpResult DialStep(const std::shared_ptr<DialState>& ds, Deadline& dl, Start&& start) {
  std::shared_ptr<Stream> s = ds;
  return RunWithDeadline(&dl, s, [&](error_code& ec) {
    OpResult r = RunOp(ds->strand, std::forward<Start>(start));
    ec = r.ec;
    return r.n;
  });
}

std::string EndpointText(const tcp::endpoint& ep) {
  return base::net::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Checks the leaf certificate's public key against the pin.
base::Error CheckPin(SSL* ssl, const std::string& pin) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return base::New("tls: no peer certificate");
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (len <= 0) return base::New("tls: cannot encode the peer's public key");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  int ok = EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (!ok || dlen != pin.size() || CRYPTO_memcmp(digest, pin.data(), dlen) != 0) {
    return base::New("tls: server public key does not match the pin");
  }
  return {};
}

bool IsIPLiteral(const std::string& host) { return base::net::ParseIP(host).ok(); }

// The largest CONNECT answer head read from a proxy.
constexpr size_t kMaxConnectAnswer = 16 << 10;

// Opens a tunnel to `target` ("host:port") through the proxy that the dial's
// socket is connected to.
base::Error ProxyConnect(const std::shared_ptr<DialState>& ds, Deadline& dl, const ProxyRoute& proxy,
                         const std::string& target, const std::string& proxy_addr) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.authorization.empty()) req += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  req += "User-Agent: corvanta-server\r\n\r\n";
  std::string answer;
  OpResult r = DialStep(ds, dl, [ds, &req, &answer](auto h) {
    asio::async_write(ds->tcp_sock, asio::buffer(req), [ds, h, &answer](error_code ec, size_t) {
      if (ec) return h(ec, 0);
      asio::async_read_until(ds->tcp_sock, asio::dynamic_buffer(answer, kMaxConnectAnswer), "\r\n\r\n",
                             [h](error_code ec, size_t n) { h(ec, n); });
    });
  });
  const std::string what = base::Sprintf("proxy %s: CONNECT %s", proxy_addr, target);
  if (r.ec == asio::error::not_found) return base::Errorf("%s: answer head over %d bytes", what, kMaxConnectAnswer);
  if (r.ec) return base::Errorf("%s: %w", what, NetError("read", r, *ds));
  // The client speaks first in the tunnel, so a proxy that sent more than
  // its answer cannot be trusted with it.
  if (answer.size() != r.n) return base::Errorf("%s: data after the proxy's answer", what);
  std::string status = answer.substr(0, answer.find("\r\n"));
  const bool well_formed = status.starts_with("HTTP/1.") && status.size() >= 12 && status[8] == ' ' &&
                           std::isdigit(static_cast<unsigned char>(status[9])) &&
                           std::isdigit(static_cast<unsigned char>(status[10])) &&
                           std::isdigit(static_cast<unsigned char>(status[11])) &&
                           (status.size() == 12 || status[12] == ' ');
  if (!well_formed) return base::Errorf("%s: malformed answer %q", what, status.substr(0, 64));
  status.erase(0, 9);
  // Only printable text of the proxy's reason reaches the error.
  if (status.size() > 128) status.resize(128);
  for (char& c : status) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  if (status[0] != '2') return base::Errorf("proxy %s refused CONNECT to %s: %s", proxy_addr, target, status);
  return {};
}

}  // namespace

asio::io_context& IoContext() {
  // Lives for the whole process: sockets may be closed from static
  // destructors.
  static auto* rt = new Runtime();
  return rt->ctx;
}

Strand NewStrand() { return asio::make_strand(IoContext()); }

base::Result<std::shared_ptr<Stream>> DialStream(const URL& url, const DialOptions& options, base::Time deadline,
                                                 ProxyForward* forward) {
  const base::Clock& clock = ClockOr(options.clock);
  if (options.dial_timeout > base::Duration(0)) {
    base::Time t = clock.Now().Add(options.dial_timeout);
    if (deadline.IsZero() || t.Before(deadline)) deadline = t;
  }
  if (options.conn) {
    if (url.secure()) return base::New("tls over a supplied connection is not supported");
    auto conn = options.conn();
    if (!conn.ok()) return conn.error();
    if (!*conn) return base::New("dial: no connection supplied");
    return StreamFromConn(std::move(*conn));
  }

  // The dial runs on the I/O threads inside a stream of its own, so that the
  // deadline can close whatever is pending; the connected socket then moves
  // out of it.
  auto ds = std::make_shared<DialState>(NewStrand());
  Deadline dl(clock);
  dl.Set(deadline);
  auto fail = [&](std::string_view op, const OpResult& r) { return NetError(op, r, *ds); };
  // Hands the connected socket's descriptor over (on the strand).
  auto release = [&ds](auto& sock, int* fd) {
    return RunOp(ds->strand, [&sock, fd](auto h) {
      error_code ec;
      *fd = sock.release(ec);
      h(ec, 0);
    });
  };

  if (!options.unix_socket.empty()) {
    if (url.secure()) return base::New("tls over a unix socket is not supported");
    const std::string& path = options.unix_socket;
    OpResult r = DialStep(ds, dl, [ds, path](auto h) {
      ds->unix_sock.async_connect(local_stream::endpoint(path), [h](error_code ec) { h(ec, 0); });
    });
    if (r.ec) return base::Errorf("dial unix %s: %w", path, fail("connect", r));
    int fd = -1;
    if (r = release(ds->unix_sock, &fd); r.ec) return base::Errorf("dial unix %s: %w", path, fail("connect", r));
    return MakeFdStream(fd, "", path);
  }

  auto route = RouteFor(options.proxy ? *options.proxy : EnvironmentProxyConfig(), url);
  if (!route.ok()) return route.error();
  const std::optional<ProxyRoute>& proxy = *route;
  const bool forwarded = proxy && forward != nullptr && url.scheme == "http";
  if (forwarded) {
    forward->active = true;
    forward->authorization = proxy->authorization;
  }
  std::string hostport = base::net::JoinHostPort(url.host, url.port);
  const std::string& dial_host = proxy ? proxy->host : url.host;
  const std::string& dial_port = proxy ? proxy->port : url.port;
  const std::string dial_hostport = base::net::JoinHostPort(dial_host, dial_port);
  // Failures on the way to a proxy say so; the proxy URL's credentials never
  // reach the text.
  auto dial_error = [&](std::string_view op, const OpResult& r) {
    base::Error err = base::Errorf("dial tcp %s: %w", dial_hostport, fail(op, r));
    return proxy ? base::Errorf("proxyconnect tcp: %w", err) : err;
  };

  tcp::resolver::results_type endpoints;
  OpResult r = DialStep(ds, dl, [ds, &endpoints, &dial_host, &dial_port](auto h) {
    ds->resolver.async_resolve(dial_host, dial_port, [h, &endpoints](error_code ec, tcp::resolver::results_type res) {
      endpoints = std::move(res);
      h(ec, 0);
    });
  });
  if (r.ec) return dial_error("lookup", r);
  tcp::endpoint peer;
  std::string local;
  r = DialStep(ds, dl, [ds, &endpoints, &peer, &local](auto h) {
    asio::async_connect(ds->tcp_sock, endpoints, [ds, h, &peer, &local](error_code ec, const tcp::endpoint& ep) {
      peer = ep;
      if (!ec) {
        error_code ignored;
        ds->tcp_sock.set_option(tcp::no_delay(true), ignored);
        auto lep = ds->tcp_sock.local_endpoint(ignored);
        if (!ignored) local = EndpointText(lep);
      }
      h(ec, 0);
    });
  });
  if (r.ec) return dial_error("connect", r);
  std::string remote = EndpointText(peer);
  if (proxy && !forwarded) {
    if (auto err = ProxyConnect(ds, dl, *proxy, hostport, dial_hostport)) return err;
  }

  if (!url.secure()) {
    int fd = -1;
    if (r = release(ds->tcp_sock, &fd); r.ec) return dial_error("connect", r);
    return MakeFdStream(fd, local, remote);
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
  error_code ec;
  if (options.tls.root_ca_pem.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->add_certificate_authority(asio::buffer(options.tls.root_ca_pem), ec);
  }
  if (ec) return base::Errorf("tls: loading root certificates: %s", ec.message());
  ctx->set_verify_mode(ssl::verify_peer);
  const std::string name = options.tls.server_name.empty() ? url.host : options.tls.server_name;
  r = DialStep(ds, dl, [ds, ctx, &name](auto h) {
    ds->tls = std::make_unique<TlsStream::SslStream>(std::move(ds->tcp_sock), *ctx);
    auto& s = *ds->tls;
    if (!IsIPLiteral(name)) SSL_set_tlsext_host_name(s.native_handle(), name.c_str());
    s.set_verify_callback(ssl::host_name_verification(name));
    s.async_handshake(ssl::stream_base::client, [h](error_code ec) { h(ec, 0); });
  });
  if (r.ec) return base::Errorf("tls handshake with %s: %w", hostport, fail("handshake", r));
  if (!options.tls.public_key_sha256.empty()) {
    if (auto err = CheckPin(ds->tls->native_handle(), options.tls.public_key_sha256)) return err;
  }
  std::unique_ptr<TlsStream::SslStream> done;
  RunOp(ds->strand, [&ds, &done](auto h) {
    done = std::move(ds->tls);
    h(error_code{}, 0);
  });
  if (!done) return base::Errorf("tls handshake with %s: %w", hostport, ErrClosedConn);
  return std::shared_ptr<Stream>(std::make_shared<TlsStream>(ds->strand, ctx, std::move(done), local, remote));
}

}  // namespace corvanta::netadapter::detail
