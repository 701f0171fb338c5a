// The HTTP/1.1 server and client over Beast's parsers.
#include <atomic>
#include <ctime>
#include <limits>
#include <optional>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/format/format.h"
#include "base/net/net.h"
#include "base/sync/task.h"
#include "server/internal/applog/applog.h"
#include "server/internal/netadapter/asio_detail.h"
#include "server/internal/netadapter/fdconn.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/requri.h"

namespace corvanta::netadapter {

const base::Error& ErrBodyNotAllowed =
    base::Sentinel("http: request method or response status code does not allow body");

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace beast = boost::beast;
using detail::AppendField;
using detail::error_code;
using detail::OpResult;
using detail::RunWithDeadline;
using detail::Stream;

namespace {

// Response bytes kept before they go out (and the largest body that still
// gets a Content-Length of its own).
constexpr size_t kWriteBuffer = 32 << 10;
// Unread request body drained to keep a connection alive.
constexpr size_t kMaxDrain = 256 << 10;

const base::Error& ErrContentLength = base::Sentinel("http: wrote more than the declared Content-Length");
const base::Error& ErrHijacked = base::Sentinel("http: connection has been hijacked");

std::string HttpDate(base::Time t) {
  time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool BodyAllowedForStatus(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace

namespace detail {

class ServerConn;

}  // namespace detail

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(std::shared_ptr<Handler> h, ServerOptions o)
      : handler(std::move(h)), opts(std::move(o)), clock(detail::ClockOr(opts.clock)) {}

  void Track(detail::ServerConn* c) {
    std::lock_guard lock(mu);
    conns.insert(c);
    changed.Notify();
  }
  void Untrack(detail::ServerConn* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    changed.Notify();
  }
  void BeginClose();
  void StartConn(std::shared_ptr<Stream> t, base::Context ctx, std::string remote);
  void Accept();

  std::shared_ptr<Handler> handler;
  ServerOptions opts;
  const base::Clock& clock;
  int listen_fd = -1;  // set by Listen, closed by the destructor
  std::mutex mu;
  bool closing = false;                  // guarded by mu
  bool accepting = false;                // guarded by mu
  std::set<detail::ServerConn*> conns;   // guarded by mu; hijacked ones leave
  base::Notifier changed;                // conns or their states changed
  base::Signal stopped;                  // Shutdown or Close began
  base::Signal accept_done;              // the accept loop has ended
  base::TaskGroup tasks;
};

namespace detail {

class ResponseWriterImpl;

// One server connection, driven by its own worker thread.
class ServerConn {
 public:
  ServerConn(Server::State* st, std::shared_ptr<Stream> t, base::Context ctx, std::string remote)
      : st_(st), t_(std::move(t)), stream_(*t_), base_ctx_(std::move(ctx)), remote_(std::move(remote)),
        read_dl_(st->clock), write_dl_(st->clock) {}

  void Run();
  base::Result<size_t> ReadBody(std::span<char> out);
  base::Error WriteAll(std::initializer_list<std::string_view> parts);
  base::Result<std::shared_ptr<Stream>> Hijack();
  // May come from any thread while the handler runs.
  void SetReadDeadline(base::Time t) { read_dl_.Set(t); }

  // Guarded by st_->mu.
  bool idle = true;
  base::CancelFunc cancel_request;
  Stream& transport() { return *t_; }
  bool ServerClosing();

 private:
  bool DrainBody();
  void WriteBadRequest(std::string_view why);

  Server::State* st_;
  std::shared_ptr<Stream> t_;
  BeastStream stream_;
  base::Context base_ctx_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Deadline read_dl_, write_dl_;
  bool expect_continue_ = false;
  bool hijacked_ = false;
  ResponseWriterImpl* writer_ = nullptr;
};

class ResponseWriterImpl final : public ResponseWriter,
                                 public Flusher,
                                 public ReadDeadlineSetter,
                                 public InPlaceWriter {
 public:
  ResponseWriterImpl(ServerConn* conn, bool head, bool http11, bool close_requested, const base::Clock& clock)
      : conn_(conn), head_(head), http11_(http11), close_after_(close_requested), clock_(clock) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0 && status >= 100 && status <= 999) status_ = status;
  }
  base::Error Write(std::string_view data) override {
    return Append(data.size(), [data](std::string& buf) { buf.append(data); });
  }
  base::Error WriteInPlace(size_t n, const std::function<void(char*)>& fill) override {
    return Append(n, [n, &fill](std::string& buf) {
      const size_t at = buf.size();
      buf.resize(at + n);
      fill(buf.data() + at);
    });
  }
  base::Error Flush() override { return Send(false); }
  base::Error SetReadDeadline(base::Time t) override;

  base::Error Finish();
  bool started() const { return sent_header_; }
  bool close_after() const { return close_after_; }
  ServerConn* conn() const { return conn_; }
  void MarkClose() { close_after_ = true; }

 private:
  // Adds `n` body bytes that `add` appends to the buffer.
  template <class Add>
  base::Error Append(size_t n, const Add& add);
  base::Error Send(bool final);
  std::string SerializeHeader(bool final);
  bool BodyAllowed() const { return BodyAllowedForStatus(status_ == 0 ? 200 : status_); }

  ServerConn* conn_;
  bool head_, http11_, close_after_;
  const base::Clock& clock_;
  Header header_;
  int status_ = 0;
  bool sent_header_ = false;
  bool chunked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  base::Error err_;
};

base::Error ResponseWriterImpl::SetReadDeadline(base::Time t) {
  conn_->SetReadDeadline(t);
  return {};
}

// The body of a request as the connection delivers it. It is detached when
// the handler returns, so that a copy kept past that reads nothing.
class ConnBody final : public Body {
 public:
  explicit ConnBody(ServerConn* conn) : conn_(conn) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (closed_.load(std::memory_order_acquire)) return ErrBodyReadAfterClose;
    ServerConn* conn = conn_.load(std::memory_order_acquire);
    if (conn == nullptr) return size_t{0};
    return conn->ReadBody(buf);
  }
  // The connection drains what is left when the handler returns.
  base::Error Close() override {
    closed_.store(true, std::memory_order_release);
    return {};
  }
  void Detach() { conn_.store(nullptr, std::memory_order_release); }

 private:
  std::atomic<ServerConn*> conn_;
  std::atomic<bool> closed_{false};
};

template <class Add>
base::Error ResponseWriterImpl::Append(size_t n, const Add& add) {
  if (err_) return err_;
  if (status_ == 0) status_ = 200;
  if (!BodyAllowed()) return ErrBodyNotAllowed;
  if (!sent_header_ && declared_ < 0) {
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) declared_ = std::strtoll(cl.c_str(), nullptr, 10);
  }
  if (declared_ >= 0 && written_ + static_cast<int64_t>(n) > declared_) return ErrContentLength;
  written_ += static_cast<int64_t>(n);
  if (head_) return {};
  add(buf_);
  if (buf_.size() >= kWriteBuffer) return Send(false);
  return {};
}

std::string ResponseWriterImpl::SerializeHeader(bool final) {
  if (status_ == 0) status_ = 200;
  bool body_allowed = BodyAllowed();
  if (!body_allowed) {
    header_.Del("Transfer-Encoding");
    if (status_ != 304) header_.Del("Content-Length");
  } else if (std::string cl = header_.Get("Content-Length"); !cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    if (v < 0 || *end != '\0') {
      header_.Del("Content-Length");
    } else {
      declared_ = v;
    }
  }
  header_.Del("Transfer-Encoding");
  if (body_allowed && declared_ < 0) {
    if (final && !(head_ && written_ == 0)) {
      header_.Set("Content-Length", std::to_string(written_));
      declared_ = written_;
    } else if (!head_) {
      if (http11_) {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      } else {
        close_after_ = true;  // the end of the body is the end of the connection
      }
    }
  }
  if (conn_->ServerClosing()) close_after_ = true;
  if (close_after_) header_.Set("Connection", "close");
  if (!header_.Has("Date")) header_.Set("Date", HttpDate(clock_.Now()));

  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status_));
  // A status outside the standard list (such as 499) keeps its number.
  std::string reason_text =
      reason == "<unknown-status>" ? base::Sprintf("status code %d", status_) : std::string(reason);
  std::string out = base::Sprintf("HTTP/1.1 %03d %s\r\n", status_, reason_text);
  for (const auto& [name, value] : header_.fields()) AppendField(out, name, value);
  out.append("\r\n");
  return out;
}

base::Error ResponseWriterImpl::Send(bool final) {
  if (err_) return err_;
  std::string head;
  if (!sent_header_) {
    head = SerializeHeader(final);
    sent_header_ = true;
  }
  std::string prefix, suffix;
  if (chunked_ && !buf_.empty()) {
    prefix = base::Sprintf("%x\r\n", buf_.size());
    suffix = "\r\n";
  }
  if (chunked_ && final) suffix += "0\r\n\r\n";
  if (head.empty() && buf_.empty() && suffix.empty()) return {};
  err_ = conn_->WriteAll({head, prefix, buf_, suffix});
  buf_.clear();
  return err_;
}

base::Error ResponseWriterImpl::Finish() {
  if (auto err = Send(true)) return err;
  if (declared_ >= 0 && written_ < declared_ && !head_) close_after_ = true;  // short body: cannot reuse
  return {};
}

bool ServerConn::ServerClosing() {
  std::lock_guard lock(st_->mu);
  return st_->closing;
}

base::Error ServerConn::WriteAll(std::initializer_list<std::string_view> parts) {
  bool any = false;
  for (std::string_view p : parts) any = any || !p.empty();
  if (!any) return {};
  OpResult r = RunWithDeadline(&write_dl_, t_, [&](error_code& ec) {
    ec = t_->Write(std::span<const std::string_view>(parts.begin(), parts.size()));
    return size_t{0};
  });
  if (r.ec) return NetError("write", r, *t_);
  return {};
}

base::Result<size_t> ServerConn::ReadBody(std::span<char> out) {
  if (hijacked_) return ErrHijacked;
  if (!parser_ || parser_->is_done() || out.empty()) return size_t{0};
  if (expect_continue_) {
    expect_continue_ = false;
    if (!writer_ || !writer_->started()) {
      if (auto err = WriteAll({"HTTP/1.1 100 Continue\r\n\r\n"})) return err;
    }
  }
  for (;;) {
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    OpResult r = RunWithDeadline(&read_dl_, t_, [this](error_code& ec) {
      return http::read_some(stream_, buf_, *parser_, ec);
    });
    size_t n = out.size() - parser_->get().body().size;
    if (r.ec && r.ec != http::error::need_buffer) {
      if (n > 0) return n;
      if (r.ec == http::error::partial_message || r.ec == asio::error::eof) return base::New("unexpected EOF");
      return NetError("read", r, *t_);
    }
    if (n > 0 || parser_->is_done()) return n;
  }
}

bool ServerConn::DrainBody() {
  std::string scratch(16 << 10, '\0');
  size_t total = 0;
  while (parser_ && !parser_->is_done()) {
    auto r = ReadBody(scratch);
    if (!r.ok()) return false;
    total += *r;
    if (total > kMaxDrain) return false;
  }
  return true;
}

void ServerConn::WriteBadRequest(std::string_view why) {
  std::string body = base::Sprintf("400 Bad Request: %s", why);
  std::string head = base::Sprintf(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: %d\r\n\r\n",
      body.size());
  (void)WriteAll({head, body});
}

base::Result<std::shared_ptr<Stream>> ServerConn::Hijack() {
  if (hijacked_) return ErrHijacked;
  if (writer_ && writer_->started()) return base::New("http: response already started");
  hijacked_ = true;
  {
    std::lock_guard lock(st_->mu);
    cancel_request = nullptr;
  }
  st_->Untrack(this);
  const auto data = buf_.cdata();
  t_->Prepend(std::string_view(static_cast<const char*>(data.data()), data.size()));
  buf_.clear();
  return t_;
}

void ServerConn::Run() {
  const ServerOptions& o = st_->opts;
  const base::Clock& clock = st_->clock;
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(st_->mu);
      if (st_->closing) break;
      idle = true;
    }
    st_->changed.Notify();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    base::Duration wait = o.read_header_timeout;
    if (!first && o.idle_timeout > base::Duration(0)) wait = o.idle_timeout;
    base::Time start = clock.Now();
    read_dl_.Set(wait > base::Duration(0) ? start.Add(wait) : base::Time());
    OpResult r = RunWithDeadline(&read_dl_, t_, [this](error_code& ec) {
      return http::read_header(stream_, buf_, *parser_, ec);
    });
    first = false;
    if (r.ec) {
      bool quiet = r.timed_out || r.ec == asio::error::eof || r.ec == http::error::end_of_stream ||
                   r.ec == asio::error::operation_aborted || r.ec == asio::error::connection_reset;
      if (!quiet) WriteBadRequest(r.ec.message());
      break;
    }
    auto [ctx, cancel] = base::WithCancel(base_ctx_);
    {
      std::lock_guard lock(st_->mu);
      idle = false;
      cancel_request = cancel;
    }
    st_->changed.Notify();
    read_dl_.Set(o.read_timeout > base::Duration(0) ? start.Add(o.read_timeout) : base::Time());
    write_dl_.Set(o.write_timeout > base::Duration(0) ? clock.Now().Add(o.write_timeout) : base::Time());

    const auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = req.header.Get("Host");
    req.remote_addr = remote_;
    req.tls = t_->tls();
    req.ctx = ctx;
    if (parser_->content_length()) req.content_length = static_cast<int64_t>(*parser_->content_length());
    else if (!parser_->chunked()) req.content_length = 0;
    std::shared_ptr<ConnBody> body;
    if (req.content_length != 0) {
      body = std::make_shared<ConnBody>(this);
      req.body = body;
    }
    expect_continue_ = EqualFold(req.header.Get("Expect"), "100-continue") && !parser_->is_done();

    ResponseWriterImpl w(this, req.method == "HEAD", msg.version() >= 11, !parser_->keep_alive(), clock);
    writer_ = &w;
    try {
      st_->handler->ServeHTTP(w, req);
    } catch (const std::exception& e) {
      applog::Default().Error("SERVER", "http: panic serving %s: %s", remote_, e.what());
      w.MarkClose();
      if (!w.started() && !hijacked_) {
        w.header() = Header();
        w.WriteHeader(500);
      }
    }
    writer_ = nullptr;
    if (body) body->Detach();
    {
      std::lock_guard lock(st_->mu);
      cancel_request = nullptr;
    }
    cancel();
    if (hijacked_) return;
    expect_continue_ = false;
    if (w.Finish()) break;
    if (w.close_after() || !DrainBody()) break;
  }
  st_->Untrack(this);
  t_->Close();
}

}  // namespace detail

std::string_view Request::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

namespace {

// A query component: "+" is a space, %XX a byte; false for a bad escape.
bool UnescapeQuery(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out->push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

}  // namespace

void EachQueryPair(std::string_view query, const std::function<bool(const std::string&, const std::string&)>& fn) {
  std::string key, value;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    if (!UnescapeQuery(pair.substr(0, eq), &key)) continue;
    if (!UnescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &value)) continue;
    if (!fn(key, value)) return;
  }
}

std::string Request::QueryValue(std::string_view name) const {
  std::string out;
  EachQueryPair(RawQuery(), [&](const std::string& k, const std::string& v) {
    if (k != name) return true;
    out = v;
    return false;
  });
  return out;
}

std::string_view Request::RawQuery() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

base::Result<size_t> Request::ReadBody(std::span<char> buf) {
  if (!body) return size_t{0};
  return body->Read(buf);
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? std::string() : it->second;
}

void Request::SetPathValue(std::string name, std::string value) { path_values_[std::move(name)] = std::move(value); }

base::Error Flush(ResponseWriter& w) {
  auto* f = FindCapability<Flusher>(w);
  return f ? f->Flush() : ErrNotSupported;
}

base::Error SetReadDeadline(ResponseWriter& w, base::Time t) {
  auto* d = FindCapability<ReadDeadlineSetter>(w);
  return d ? d->SetReadDeadline(t) : ErrNotSupported;
}

base::Result<std::string> Request::ReadAll(size_t limit) {
  std::string out;
  char chunk[16 << 10];
  for (;;) {
    auto r = ReadBody(chunk);
    if (!r.ok()) return r.error();
    if (*r == 0) return out;
    if (out.size() + *r > limit) return ErrBodyTooLarge;
    out.append(chunk, *r);
  }
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

namespace detail {

base::Result<std::shared_ptr<Stream>> Hijack(ResponseWriter& w) {
  auto* impl = FindCapability<ResponseWriterImpl>(w);
  if (!impl) return base::New("http: response writer cannot hand over its connection");
  return impl->conn()->Hijack();
}

}  // namespace detail

void Server::State::BeginClose() {
  {
    std::lock_guard lock(mu);
    if (closing) return;
    closing = true;
    // Wakes the accept loop; the descriptor is closed by the destructor.
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  }
  stopped.Fire();
  changed.Notify();
}

void Server::State::StartConn(std::shared_ptr<Stream> t, base::Context ctx, std::string remote) {
  auto conn = std::make_shared<detail::ServerConn>(this, std::move(t), std::move(ctx), std::move(remote));
  {
    std::lock_guard lock(mu);
    if (closing) {
      conn->transport().Close();
      return;
    }
  }
  Track(conn.get());
  base::Error err = base::Go(tasks, "http-conn", [conn] { conn->Run(); });
  if (err) {
    Untrack(conn.get());
    conn->transport().Close();
  }
}

// Accepts on the calling thread; each connection gets a worker of its own.
void Server::State::Accept() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      {
        std::lock_guard lock(mu);
        if (closing) break;
      }
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors and the like: try again shortly.
      (void)stopped.WaitFor(20 * base::Millisecond);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = detail::SockaddrText(peer);
    if (opts.on_accept) opts.on_accept(fd, remote);
    StartConn(detail::MakeFdStream(fd, detail::LocalText(fd), remote), opts.base_context, remote);
  }
  accept_done.Fire();
}

Server::Server(std::shared_ptr<Handler> handler, ServerOptions options)
    : state_(std::make_shared<State>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Close();
  state_->tasks.Wait();
  bool accepting;
  {
    std::lock_guard lock(state_->mu);
    accepting = state_->accepting;
  }
  if (accepting) state_->accept_done.Wait();
  if (state_->listen_fd >= 0) ::close(state_->listen_fd);
}

base::Result<std::string> Server::Listen(std::string_view addr) {
  auto fd = base::net::ListenTCP(addr);
  if (!fd.ok()) return fd.error();
  std::string bound = detail::LocalText(*fd);
  std::lock_guard lock(state_->mu);
  if (state_->closing || state_->listen_fd >= 0) {
    ::close(*fd);
    return base::Errorf("listen %s: %s", addr, state_->closing ? "server closed" : "already listening");
  }
  state_->listen_fd = *fd;
  return bound;
}

base::Error Server::Serve() {
  bool run = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing) return ErrServerClosed;
    if (!state_->accepting && state_->listen_fd >= 0) {
      state_->accepting = true;
      run = true;
    }
  }
  if (run) state_->Accept();
  state_->stopped.Wait();
  return ErrServerClosed;
}

base::Error Server::ServeConn(std::unique_ptr<Conn> conn, base::Context ctx, std::string remote_addr) {
  if (!conn) return base::New("http: no connection");
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing) {
      (void)conn->Close();
      return ErrServerClosed;
    }
  }
  state_->StartConn(detail::StreamFromConn(std::move(conn)), std::move(ctx), std::move(remote_addr));
  return {};
}

base::Error Server::Shutdown(base::Time deadline) {
  State& st = *state_;
  st.BeginClose();
  for (;;) {
    auto obs = st.changed.Observe();
    {
      std::lock_guard lock(st.mu);
      if (st.conns.empty()) return {};
      for (auto* c : st.conns) {
        if (c->idle) c->transport().Close();
      }
    }
    if (!obs.changed.WaitUntil(deadline, st.clock)) {
      Close();
      return base::Errorf("http: shutdown: %w", ErrTimeout);
    }
  }
}

void Server::Close() {
  State& st = *state_;
  st.BeginClose();
  std::lock_guard lock(st.mu);
  for (auto* c : st.conns) {
    c->transport().Close();
    if (c->cancel_request) c->cancel_request();
  }
}

// ---- client ----

namespace {

std::string CanonicalMethodOp(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

// Resolves a Location value against the URL that answered.
std::string ResolveLocation(const URL& base, std::string_view loc) {
  if (loc.find("://") != std::string_view::npos) return std::string(loc);
  std::string origin = base.scheme + "://" + base.HostHeader();
  if (loc.starts_with("//")) return base.scheme + ":" + std::string(loc);
  if (loc.starts_with("/")) return origin + std::string(loc);
  std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
  return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(loc);
}

}  // namespace

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

base::Result<ClientResponse> HttpClient::Do(const ClientRequest& original) const {
  const base::Clock& clock = detail::ClockOr(options_.dial.clock);
  base::Time deadline = options_.timeout > base::Duration(0) ? clock.Now().Add(options_.timeout) : base::Time();
  if (auto ctx_deadline = original.ctx.Deadline(); ctx_deadline && (deadline.IsZero() || ctx_deadline->Before(deadline))) {
    deadline = *ctx_deadline;
  }
  ClientRequest req = original;
  auto wrap = [&](const base::Error& err) {
    // A cancelled context explains a failure better than the closed socket it left.
    base::Error cause = req.ctx.Err() ? req.ctx.Err() : err;
    // A password in the address stays out of the error text.
    return base::Errorf("%s %q: %w", CanonicalMethodOp(req.method), RedactedURL(req.url), cause);
  };
  for (int redirects = 0;; ++redirects) {
    if (req.ctx.Err()) return wrap(req.ctx.Err());
    auto url = ParseURL(req.url);
    if (!url.ok()) return wrap(url.error());
    detail::ProxyForward forward;
    auto t = detail::DialStream(*url, options_.dial, deadline, &forward);
    if (!t.ok()) return wrap(t.error());
    std::shared_ptr<Stream> tr = *t;
    // Closing the stream ends whatever read or write is pending.
    auto stop_watch = base::AfterFunc(req.ctx, [tr] { tr->Close(); });
    struct StopWatch {
      std::function<bool()>& stop;
      ~StopWatch() { stop(); }
    } stop_guard{stop_watch};
    detail::Deadline dl(clock);
    dl.Set(deadline);

    // A proxy that forwards the request is given its absolute URL.
    const std::string target = forward.active ? url->scheme + "://" + url->HostHeader() + url->target : url->target;
    std::string head = base::Sprintf("%s %s HTTP/1.1\r\n", req.method, target);
    if (!req.header.Has("Host")) AppendField(head, "Host", url->HostHeader());
    for (const auto& [name, value] : req.header.fields()) AppendField(head, name, value);
    if (!forward.authorization.empty()) AppendField(head, "Proxy-Authorization", forward.authorization);
    if (!req.header.Has("User-Agent")) AppendField(head, "User-Agent", "corvanta-server");
    bool send_length = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (send_length) AppendField(head, "Content-Length", std::to_string(req.body.size()));
    AppendField(head, "Connection", "close");
    head.append("\r\n");
    OpResult r = RunWithDeadline(&dl, tr, [&](error_code& ec) {
      const std::string_view parts[] = {head, req.body};
      ec = tr->Write(parts);
      return size_t{0};
    });
    if (r.ec) {
      tr->Close();
      return wrap(detail::NetError("write", r, *tr));
    }
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.header_limit(static_cast<uint32_t>(std::min<size_t>(options_.max_header_bytes, UINT32_MAX)));
    if (options_.truncate_body) {
      p.body_limit(boost::none);
    } else {
      p.body_limit(options_.max_body_bytes);
    }
    if (req.method == "HEAD") p.skip(true);
    detail::BeastStream stream(*tr);
    r = RunWithDeadline(&dl, tr, [&](error_code& ec) {
      if (!options_.truncate_body) return http::read(stream, buf, p, ec);
      size_t n = http::read_header(stream, buf, p, ec);
      while (!ec && !p.is_done() && p.get().body().size() <= options_.max_body_bytes) {
        n += http::read_some(stream, buf, p, ec);
      }
      return n;
    });
    tr->Close();
    if (options_.truncate_body && p.get().body().size() > options_.max_body_bytes) {
      p.get().body().resize(options_.max_body_bytes);
    }
    if (r.ec == http::error::body_limit) return wrap(ErrBodyTooLarge);
    if (r.ec) return wrap(detail::NetError("read", r, *tr));

    const auto& msg = p.get();
    ClientResponse resp;
    resp.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) resp.header.Add(std::string(f.name_string()), std::string(f.value()));
    resp.body = msg.body();
    resp.url = req.url;

    bool is_redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 ||
                       resp.status == 308;
    std::string location = resp.header.Get("Location");
    if (!is_redirect || location.empty()) return resp;

    ClientRequest next = req;
    next.url = ResolveLocation(*url, location);
    if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && req.method == "POST")) {
      if (next.method != "HEAD") next.method = "GET";
      next.body.clear();
      next.header.Del("Content-Type");
    }
    if (auto nu = ParseURL(next.url); !nu.ok() || nu->host != url->host) {
      // Credentials stay with the host they were meant for.
      next.header.Del("Authorization");
      next.header.Del("Cookie");
    }
    if (options_.check_redirect) {
      if (base::Error err = options_.check_redirect(next, redirects + 1)) {
        if (base::Is(err, ErrUseLastResponse)) return resp;
        req = next;
        return wrap(err);
      }
    } else if (redirects + 1 > 10) {
      return wrap(base::New("stopped after 10 redirects"));
    }
    req = std::move(next);
  }
}

}  // namespace corvanta::netadapter
