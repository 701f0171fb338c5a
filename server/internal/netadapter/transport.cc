// The I/O runtime and the concrete streams: TCP and unix sockets, TLS, and
// pumped Conns.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>

#include "base/format/format.h"
#include "base/net/net.h"
#include "base/sync/chan.h"
#include "base/sync/task.h"
#include "server/internal/netadapter/asio_detail.h"
#include "server/internal/netadapter/fdconn.h"

namespace corvanta::netadapter::detail {

namespace {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using local_stream = asio::local::stream_protocol;

// Two I/O threads: completions only hand results over, so more would not help.
constexpr int kIoThreads = 2;

struct Runtime {
  asio::io_context ctx{kIoThreads};
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  base::TaskGroup tasks;

  Runtime() {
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

// Threads that pump foreign Conns; they end with their connection.
base::TaskGroup& PumpTasks() {
  static auto* group = new base::TaskGroup();
  return *group;
}

template <class Executor, class Handler>
void Complete(const Executor& fallback, Handler h, error_code ec, size_t n) {
  asio::post(fallback, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

template <class Socket>
class SocketStream final : public StreamImpl {
 public:
  explicit SocketStream(Socket s) : s_(std::move(s)) {}
  void ReadSome(asio::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void WriteSome(const WriteBuffers& b, IoHandler h) override {
    s_.async_write_some(std::span<const asio::const_buffer>(b.b.data(), b.n), std::move(h));
  }
  void Close() override {
    error_code ec;
    s_.shutdown(asio::socket_base::shutdown_both, ec);
    s_.close(ec);
  }

 private:
  Socket s_;
};

class TlsStream final : public StreamImpl {
 public:
  TlsStream(std::shared_ptr<ssl::context> ctx, tcp::socket s) : ctx_(std::move(ctx)), s_(std::move(s), *ctx_) {}
  ssl::stream<tcp::socket>& stream() { return s_; }
  void ReadSome(asio::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void WriteSome(const WriteBuffers& b, IoHandler h) override {
    // TLS writes one buffer at a time anyway.
    s_.async_write_some(b.b[0], std::move(h));
  }
  void Close() override {
    error_code ec;
    s_.lowest_layer().shutdown(asio::socket_base::shutdown_both, ec);
    s_.lowest_layer().close(ec);
  }

 private:
  std::shared_ptr<ssl::context> ctx_;
  ssl::stream<tcp::socket> s_;
};

// A foreign Conn driven by one reader and one writer thread, which run the
// blocking calls and post the completions to the strand.
class PumpStream final : public StreamImpl {
 public:
  PumpStream(Strand strand, std::unique_ptr<Conn> conn) : strand_(std::move(strand)), conn_(std::move(conn)) {
    Start("netpump-r", reads_, [](Conn& c, Op& op) -> std::pair<error_code, size_t> {
      auto r = c.Read(std::span<char>(static_cast<char*>(op.read.data()), op.read.size()));
      if (r.ok()) return {error_code{}, *r};
      if (base::Is(r.error(), ErrEOF)) return {asio::error::eof, 0};
      return {asio::error::connection_reset, 0};
    });
    Start("netpump-w", writes_, [](Conn& c, Op& op) -> std::pair<error_code, size_t> {
      size_t total = 0;
      for (size_t i = 0; i < op.write.n; ++i) {
        const auto& b = op.write.b[i];
        if (auto err = c.Write(std::span<const char>(static_cast<const char*>(b.data()), b.size()))) {
          return {asio::error::broken_pipe, total};
        }
        total += b.size();
      }
      return {error_code{}, total};
    });
  }
  ~PumpStream() override { Close(); }

  void ReadSome(asio::mutable_buffer b, IoHandler h) override {
    auto op = std::make_shared<Op>(std::move(h));
    op->read = b;
    Submit(reads_, std::move(op));
  }
  void WriteSome(const WriteBuffers& b, IoHandler h) override {
    auto op = std::make_shared<Op>(std::move(h));
    op->write = b;
    Submit(writes_, std::move(op));
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    reads_.Close();
    writes_.Close();
    (void)conn_->Close();
  }

 private:
  struct Op {
    // Constructed, never assigned: this Asio's move assignment of a type-erased
    // handler wraps it in itself.
    explicit Op(IoHandler handler) : h(std::move(handler)) {}
    asio::mutable_buffer read;
    WriteBuffers write;
    IoHandler h;
  };
  using Run = std::pair<error_code, size_t> (*)(Conn&, Op&);

  void Submit(const base::Chan<std::shared_ptr<Op>>& ch, std::shared_ptr<Op> op) {
    if (closed_ || !ch.TrySend(op)) Complete(strand_, std::move(op->h), asio::error::operation_aborted, 0);
  }

  void Start(const char* name, const base::Chan<std::shared_ptr<Op>>& ch, Run run) {
    // The thread shares the connection, so it may outlive this object.
    base::Error err = base::Go(PumpTasks(), name, [ch, run, conn = conn_, strand = strand_] {
      while (auto op = ch.Recv()) {
        auto [ec, n] = run(*conn, **op);
        Complete(strand, std::move((*op)->h), ec, n);
      }
    });
    if (err) ch.Close();
  }

  Strand strand_;
  std::shared_ptr<Conn> conn_;
  // One operation of each kind is pending at a time; capacity 1 keeps
  // Submit from waiting.
  base::Chan<std::shared_ptr<Op>> reads_{1}, writes_{1};
  std::atomic<bool> closed_{false};
};

// A connection being dialled; Close aborts whatever step is pending.
class DialStream final : public StreamImpl {
 public:
  explicit DialStream(const Strand& s) : resolver(s), tcp_sock(s), unix_sock(s) {}
  void ReadSome(asio::mutable_buffer, IoHandler h) override {
    Complete(resolver.get_executor(), std::move(h), asio::error::operation_not_supported, 0);
  }
  void WriteSome(const WriteBuffers&, IoHandler h) override {
    Complete(resolver.get_executor(), std::move(h), asio::error::operation_not_supported, 0);
  }
  void Close() override {
    resolver.cancel();
    error_code ec;
    tcp_sock.close(ec);
    unix_sock.close(ec);
    if (tls) tls->Close();
  }

  tcp::resolver resolver;
  tcp::socket tcp_sock;
  local_stream::socket unix_sock;
  std::unique_ptr<TlsStream> tls;
};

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

}  // namespace

asio::io_context& IoContext() {
  // Lives for the whole process: sockets may be closed from static
  // destructors.
  static auto* rt = new Runtime();
  return rt->ctx;
}

Strand NewStrand() { return asio::make_strand(IoContext()); }

const base::Clock& ClockOr(const base::Clock* clock) { return clock ? *clock : base::RealClock(); }

void Transport::ReadSome(asio::mutable_buffer b, IoHandler h) {
  if (!pending_.empty() && b.size() > 0) {
    size_t n = std::min(b.size(), pending_.size());
    std::memcpy(b.data(), pending_.data(), n);
    pending_.erase(0, n);
    Complete(strand_, std::move(h), error_code{}, n);
    return;
  }
  if (closed_) {
    Complete(strand_, std::move(h), asio::error::operation_aborted, 0);
    return;
  }
  if (b.size() == 0) {
    Complete(strand_, std::move(h), error_code{}, 0);
    return;
  }
  impl_->ReadSome(b, std::move(h));
}

void Transport::WriteSome(const WriteBuffers& b, IoHandler h) {
  if (closed_) {
    Complete(strand_, std::move(h), asio::error::operation_aborted, 0);
    return;
  }
  if (b.n == 0) {
    Complete(strand_, std::move(h), error_code{}, 0);
    return;
  }
  impl_->WriteSome(b, std::move(h));
}

void Transport::CloseOnStrand() {
  closed_ = true;
  impl_->Close();
}

void Transport::Close() {
  if (closed_.exchange(true)) return;
  // The posted work keeps the transport alive until it has run.
  asio::post(strand_, [this] { impl_->Close(); });
}

std::shared_ptr<Transport> MakeTransport(Strand strand, std::unique_ptr<StreamImpl> impl, std::string local,
                                         std::string remote, bool tls) {
  auto* t = new Transport(strand, std::move(impl), std::move(local), std::move(remote), tls);
  return std::shared_ptr<Transport>(t, [strand](Transport* p) { asio::post(strand, [p] { delete p; }); });
}

std::unique_ptr<StreamImpl> MakeSocketStream(tcp::socket s) {
  return std::make_unique<SocketStream<tcp::socket>>(std::move(s));
}

std::shared_ptr<Transport> TransportFromConn(std::unique_ptr<Conn> conn) {
  Strand strand = NewStrand();
  std::string local = conn->LocalAddr(), remote = conn->RemoteAddr();
  if (auto* fc = dynamic_cast<FdConn*>(conn.get())) {
    int fd = fc->ReleaseFd();
    if (fd >= 0) {
      local_stream::socket s(strand);
      error_code ec;
      s.assign(local_stream(), fd, ec);
      if (!ec) {
        return MakeTransport(strand, std::make_unique<SocketStream<local_stream::socket>>(std::move(s)), local,
                             remote, false);
      }
    }
  }
  return MakeTransport(strand, std::make_unique<PumpStream>(strand, std::move(conn)), local, remote, false);
}

base::Result<std::shared_ptr<Transport>> DialTransport(const URL& url, const DialOptions& options,
                                                      base::Time deadline) {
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
    return TransportFromConn(std::move(*conn));
  }

  Strand strand = NewStrand();
  Deadline dl(clock);
  dl.Set(deadline);
  // The dial runs inside a transport of its own so that the deadline can
  // close whatever is pending; the connected stream then moves out of it.
  auto owned = std::make_unique<DialStream>(strand);
  DialStream* ds = owned.get();
  auto dt = MakeTransport(strand, std::move(owned), "", "", false);
  std::unique_ptr<StreamImpl> done;
  auto fail = [&](std::string_view op, const OpResult& r) { return NetError(op, r, *dt); };

  if (!options.unix_socket.empty()) {
    if (url.secure()) return base::New("tls over a unix socket is not supported");
    const std::string& path = options.unix_socket;
    OpResult r = RunOp(dt, &dl, [ds, path](auto h) {
      ds->unix_sock.async_connect(local_stream::endpoint(path), [h](error_code ec) { h(ec, 0); });
    });
    if (r.ec) return base::Errorf("dial unix %s: %w", path, fail("connect", r));
    RunOp(dt, nullptr, [ds, &done](auto h) {
      done = std::make_unique<SocketStream<local_stream::socket>>(std::move(ds->unix_sock));
      h(error_code{}, 0);
    });
    return MakeTransport(strand, std::move(done), "", path, false);
  }

  tcp::resolver::results_type endpoints;
  OpResult r = RunOp(dt, &dl, [ds, &endpoints, &url](auto h) {
    ds->resolver.async_resolve(url.host, url.port, [h, &endpoints](error_code ec, tcp::resolver::results_type res) {
      endpoints = std::move(res);
      h(ec, 0);
    });
  });
  std::string hostport = base::net::JoinHostPort(url.host, url.port);
  if (r.ec) return base::Errorf("dial tcp %s: %w", hostport, fail("lookup", r));
  tcp::endpoint peer;
  r = RunOp(dt, &dl, [ds, &endpoints, &peer](auto h) {
    asio::async_connect(ds->tcp_sock, endpoints, [h, &peer](error_code ec, const tcp::endpoint& ep) {
      peer = ep;
      h(ec, 0);
    });
  });
  if (r.ec) return base::Errorf("dial tcp %s: %w", hostport, fail("connect", r));
  std::string local, remote = EndpointText(peer);

  if (!url.secure()) {
    RunOp(dt, nullptr, [ds, &done, &local](auto h) {
      error_code ec;
      ds->tcp_sock.set_option(tcp::no_delay(true), ec);
      auto ep = ds->tcp_sock.local_endpoint(ec);
      if (!ec) local = EndpointText(ep);
      done = std::make_unique<SocketStream<tcp::socket>>(std::move(ds->tcp_sock));
      h(error_code{}, 0);
    });
    return MakeTransport(strand, std::move(done), local, remote, false);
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
  r = RunOp(dt, &dl, [ds, ctx, &name, &local](auto h) {
    error_code ec;
    ds->tcp_sock.set_option(tcp::no_delay(true), ec);
    auto ep = ds->tcp_sock.local_endpoint(ec);
    if (!ec) local = EndpointText(ep);
    ds->tls = std::make_unique<TlsStream>(ctx, std::move(ds->tcp_sock));
    auto& s = ds->tls->stream();
    if (!IsIPLiteral(name)) SSL_set_tlsext_host_name(s.native_handle(), name.c_str());
    s.set_verify_callback(ssl::host_name_verification(name));
    s.async_handshake(ssl::stream_base::client, [h](error_code ec) { h(ec, 0); });
  });
  if (r.ec) return base::Errorf("tls handshake with %s: %w", hostport, fail("handshake", r));
  if (!options.tls.public_key_sha256.empty()) {
    if (auto err = CheckPin(ds->tls->stream().native_handle(), options.tls.public_key_sha256)) return err;
  }
  RunOp(dt, nullptr, [ds, &done](auto h) {
    done = std::move(ds->tls);
    h(error_code{}, 0);
  });
  return MakeTransport(strand, std::move(done), local, remote, true);
}

struct Deadline::State {
  std::mutex mu;
  base::Time deadline;
  bool active = false;
  bool fired = false;
  uint64_t generation = 0;
  std::weak_ptr<Transport> transport;
  base::Alarm alarm;
};

Deadline::Deadline(const base::Clock& clock) : clock_(clock), s_(std::make_shared<State>()) {}

Deadline::~Deadline() {
  std::lock_guard lock(s_->mu);
  s_->alarm.Stop();
}

void Deadline::Set(base::Time t) {
  std::lock_guard lock(s_->mu);
  s_->deadline = t;
  if (s_->active) ArmLocked();
}

void Deadline::ArmLocked() {
  State& s = *s_;
  s.alarm.Stop();
  ++s.generation;
  if (s.deadline.IsZero()) return;
  base::Duration left = s.deadline.Sub(clock_.Now());
  s.alarm = clock_.Schedule(clock_.SteadyNow() + left, [weak = std::weak_ptr<State>(s_), gen = s.generation] {
    auto s = weak.lock();
    if (!s) return;
    std::shared_ptr<Transport> t;
    {
      std::lock_guard lock(s->mu);
      if (gen != s->generation || !s->active) return;
      s->fired = true;
      t = s->transport.lock();
    }
    if (t) t->Close();
  });
}

bool Deadline::Begin(const std::shared_ptr<Transport>& t) {
  std::lock_guard lock(s_->mu);
  if (!s_->deadline.IsZero() && !clock_.Now().Before(s_->deadline)) return false;
  s_->active = true;
  s_->fired = false;
  s_->transport = t;
  ArmLocked();
  return true;
}

bool Deadline::End() {
  std::lock_guard lock(s_->mu);
  s_->active = false;
  ++s_->generation;
  s_->alarm.Stop();
  s_->transport.reset();
  return s_->fired;
}

base::Error NetError(std::string_view op, const OpResult& r, const Transport& t) {
  if (r.timed_out || r.ec == asio::error::timed_out) return base::Errorf("%s: %w", op, ErrTimeout);
  if (r.ec == asio::error::eof) return ErrEOF;
  if (t.closed() && (r.ec == asio::error::operation_aborted || r.ec == asio::error::bad_descriptor)) {
    return base::Errorf("%s: %w", op, ErrClosedConn);
  }
  return base::Errorf("%s: %s", op, r.ec.message());
}

void teardown(boost::beast::role_type, AnyStream& s, error_code& ec) {
  s.transport().CloseOnStrand();
  ec = {};
}

}  // namespace corvanta::netadapter::detail
