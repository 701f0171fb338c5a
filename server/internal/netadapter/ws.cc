// WebSocket connections over Beast's websocket stream, driven on the
// transport's strand and waited for by the calling thread.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/format/format.h"
#include "server/internal/netadapter/asio_detail.h"
#include "server/internal/netadapter/websocket.h"

namespace corvanta::netadapter {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using detail::error_code;
using detail::OpResult;
using detail::RunOp;
using detail::Transport;

namespace detail {

struct WsImpl {
  WsImpl(std::shared_ptr<Transport> transport, const base::Clock& c)
      : t(transport), ws(AnyStream(transport)), clock(c), read_dl(c), write_dl(c) {
    // Messages go out as single frames: fragmenting costs a header per 4 KiB.
    ws.auto_fragment(false);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::function<void(std::string_view)> fn;
      {
        std::lock_guard lock(pong_mu);
        fn = on_pong;
      }
      if (fn) fn(std::string_view(payload.data(), payload.size()));
    });
  }

  std::shared_ptr<Transport> t;
  websocket::stream<AnyStream> ws;  // used on t's strand only
  const base::Clock& clock;
  Deadline read_dl, write_dl;
  std::mutex control_mu;    // one control frame at a time
  bool close_sent = false;  // on the strand
  std::atomic<int64_t> read_limit{0};
  std::mutex pong_mu;
  std::function<void(std::string_view)> on_pong;
  beast::flat_buffer rbuf;  // the reader's
  std::string subprotocol;
  std::atomic<bool> closed{false};
};

}  // namespace detail

namespace {

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

base::Error WsError(std::string_view op, const OpResult& r, const detail::WsImpl& im) {
  if (!r.timed_out && im.closed && r.ec == boost::asio::error::operation_aborted) {
    return base::Errorf("websocket: %s: %w", op, ErrClosedConn);
  }
  if (r.ec == websocket::error::closed) return ErrCloseSent;
  return detail::NetError(base::Sprintf("websocket: %s", op), r, *im.t);
}

bool IsHandshakeField(std::string_view name) {
  for (std::string_view f : {"Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                             "Sec-WebSocket-Extensions"}) {
    if (EqualFold(name, f)) return true;
  }
  return false;
}

std::vector<std::string> SplitTokens(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Without a callback, a browser origin must name the host it asks.
bool SameOrigin(const Request& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  return EqualFold(origin.substr(sep + 3), r.host);
}

}  // namespace

std::string CloseError::Message() const {
  std::string out = base::Sprintf("websocket: close %d", code_);
  if (auto name = CloseCodeName(code_); !name.empty()) out += base::Sprintf(" (%s)", name);
  if (!text_.empty()) out += ": " + text_;
  return out;
}

std::string HandshakeError::Message() const {
  if (status_ == 0) return cause_ ? "websocket: bad handshake: " + cause_.Message() : "websocket: bad handshake";
  return base::Sprintf("websocket: bad handshake (status %d)", status_);
}

std::vector<base::Error> HandshakeError::Causes() const {
  if (cause_) return {cause_};
  return {};
}

WsConn::WsConn(std::shared_ptr<detail::WsImpl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() {
  Close();
  // Beast's stream is torn down on its strand, after anything still queued there.
  auto strand = impl_->t->strand();
  boost::asio::post(strand, [impl = std::move(impl_)] {});
}

base::Result<WsMessage> WsConn::ReadMessage() {
  detail::WsImpl& im = *impl_;
  const int64_t limit = im.read_limit;
  struct Out {
    bool text = false;
    bool got_close = false;
    int close_code = 0;
    std::string close_text;
  } out;
  OpResult r = RunOp(im.t, &im.read_dl, [&im, &out, limit](auto h) {
    im.ws.read_message_max(limit > 0 ? static_cast<uint64_t>(limit) : 0);
    im.ws.async_read(im.rbuf, [&im, &out, h](error_code ec, size_t n) {
      out.text = im.ws.got_text();
      // The peer's close frame ends the read with "closed", or, when our own
      // close was under way, with "aborted" after the frame was taken in.
      const auto& cr = im.ws.reason();
      if (ec == websocket::error::closed || (ec == boost::asio::error::operation_aborted && im.close_sent && cr)) {
        out.got_close = true;
        out.close_code = cr.code;
        out.close_text = std::string(cr.reason.data(), cr.reason.size());
      }
      h(ec, n);
    });
  });
  if (out.got_close) {
    return base::Error(std::make_shared<CloseError>(out.close_code == 0 ? kCloseNoStatus : out.close_code,
                                                    std::move(out.close_text)));
  }
  if (r.ec == websocket::error::message_too_big) return ErrReadLimit;
  if (r.ec == boost::asio::error::eof && !r.timed_out) return ErrEOF;
  if (r.ec) return WsError("read", r, im);
  WsMessage msg;
  msg.type = out.text ? MessageType::kText : MessageType::kBinary;
  msg.data = beast::buffers_to_string(im.rbuf.cdata());
  im.rbuf.clear();
  return msg;
}

void WsConn::SetReadLimit(int64_t bytes) { impl_->read_limit = bytes; }
void WsConn::SetReadDeadline(base::Time t) { impl_->read_dl.Set(t); }
void WsConn::SetWriteDeadline(base::Time t) { impl_->write_dl.Set(t); }

void WsConn::SetPongHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(impl_->pong_mu);
  impl_->on_pong = std::move(fn);
}

base::Error WsConn::WriteMessage(MessageType type, std::string_view data) {
  if (type != MessageType::kText && type != MessageType::kBinary) {
    return base::New("websocket: WriteMessage takes text or binary messages");
  }
  detail::WsImpl& im = *impl_;
  bool refused = false;
  OpResult r = RunOp(im.t, &im.write_dl, [&im, &refused, type, data](auto h) {
    if (im.close_sent || !im.ws.is_open()) {
      refused = true;
      h(error_code{}, 0);
      return;
    }
    im.ws.binary(type == MessageType::kBinary);
    im.ws.async_write(boost::asio::buffer(data.data(), data.size()), h);
  });
  if (refused) return ErrCloseSent;
  if (r.ec) return WsError("write", r, im);
  return {};
}

base::Error WsConn::WriteControl(MessageType type, std::string_view payload, base::Time deadline) {
  if (type != MessageType::kPing && type != MessageType::kPong) {
    return base::New("websocket: WriteControl takes ping or pong");
  }
  if (payload.size() > websocket::ping_data::static_capacity) return ErrInvalidControlFrame;
  detail::WsImpl& im = *impl_;
  std::lock_guard lock(im.control_mu);
  detail::Deadline dl(im.clock);
  dl.Set(deadline);
  bool refused = false;
  OpResult r = RunOp(im.t, &dl, [&im, &refused, type, payload](auto h) {
    if (im.close_sent || !im.ws.is_open()) {
      refused = true;
      h(error_code{}, 0);
      return;
    }
    websocket::ping_data pd(payload.data(), payload.size());
    auto done = [h](error_code ec) { h(ec, 0); };
    if (type == MessageType::kPing) {
      im.ws.async_ping(pd, done);
    } else {
      im.ws.async_pong(pd, done);
    }
  });
  if (refused) return ErrCloseSent;
  if (r.ec) return WsError(type == MessageType::kPing ? "ping" : "pong", r, im);
  return {};
}

base::Error WsConn::WriteClose(int code, std::string_view reason, base::Time deadline) {
  // A control frame carries at most 125 bytes: the code and 123 of text.
  if (reason.size() > 123) return ErrInvalidControlFrame;
  detail::WsImpl& im = *impl_;
  std::lock_guard lock(im.control_mu);
  detail::Deadline dl(im.clock);
  dl.Set(deadline);
  bool refused = false;
  OpResult r = RunOp(im.t, &dl, [&im, &refused, code, reason](auto h) {
    if (im.close_sent || !im.ws.is_open()) {
      refused = true;
      h(error_code{}, 0);
      return;
    }
    im.close_sent = true;
    websocket::close_reason cr;
    if (code != kCloseNoStatus) {
      cr.code = static_cast<uint16_t>(code);
      cr.reason.assign(reason.data(), reason.size());
    }
    im.ws.async_close(cr, [h](error_code ec) { h(ec, 0); });
  });
  if (refused) return ErrCloseSent;
  // Aborted without our doing means the reader finished the handshake.
  if (!r.ec || (r.ec == boost::asio::error::operation_aborted && !r.timed_out && !im.closed)) return {};
  return WsError("close", r, im);
}

void WsConn::Close() {
  if (impl_->closed.exchange(true)) return;
  impl_->t->Close();
}

const std::string& WsConn::Subprotocol() const { return impl_->subprotocol; }
const std::string& WsConn::RemoteAddr() const { return impl_->t->remote(); }
const std::string& WsConn::LocalAddr() const { return impl_->t->local(); }

base::Result<std::shared_ptr<WsConn>> Upgrade(ResponseWriter& w, Request& r, const UpgradeOptions& options) {
  auto refuse = [&](int status, std::string_view why) -> base::Error {
    w.header().Set("Sec-WebSocket-Version", "13");
    std::string text = base::Sprintf("websocket: the client is not using the websocket protocol: %s", why);
    WriteError(w, text, status);
    return base::New(text);
  };
  if (r.method != "GET") return refuse(405, "request method is not GET");
  if (!HasToken(r.header.Values("Connection"), "upgrade")) {
    return refuse(400, "'upgrade' token not found in 'Connection' header");
  }
  if (!HasToken(r.header.Values("Upgrade"), "websocket")) {
    return refuse(400, "'websocket' token not found in 'Upgrade' header");
  }
  if (!HasToken(r.header.Values("Sec-WebSocket-Version"), "13")) {
    return refuse(400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (r.header.Get("Sec-WebSocket-Key").empty()) return refuse(400, "'Sec-WebSocket-Key' header is missing");
  bool origin_ok = options.check_origin ? options.check_origin(r) : SameOrigin(r);
  if (!origin_ok) {
    WriteError(w, "websocket: request origin not allowed", 403);
    return base::New("websocket: request origin not allowed");
  }
  std::string chosen;
  if (!options.subprotocol.empty()) {
    for (const auto& p : SplitTokens(r.header.Values("Sec-WebSocket-Protocol"))) {
      if (p == options.subprotocol) chosen = p;
    }
  }

  auto t = detail::Hijack(w);
  if (!t.ok()) return t.error();
  http::request<http::empty_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  for (const auto& [name, value] : r.header.fields()) req.insert(name, value);

  auto impl = std::make_shared<detail::WsImpl>(*t, detail::ClockOr(options.clock));
  impl->subprotocol = chosen;
  impl->ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
    res.erase(http::field::server);
    if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
  }));
  OpResult res = RunOp(impl->t, nullptr, [&impl, &req](auto h) {
    impl->ws.async_accept(req, [h](error_code ec) { h(ec, 0); });
  });
  if (res.ec) {
    impl->t->Close();
    return base::Errorf("websocket: handshake: %s", res.ec.message());
  }
  return std::make_shared<WsConn>(std::move(impl));
}

base::Result<std::shared_ptr<WsConn>> DialWebSocket(std::string_view url_text, WsDialOptions options) {
  for (const auto& [name, value] : options.header.fields()) {
    if (IsHandshakeField(name) || (EqualFold(name, "Sec-WebSocket-Protocol") && !options.subprotocols.empty())) {
      return base::Errorf("websocket: duplicate header not allowed: %s", name);
    }
  }
  auto url = ParseURL(url_text);
  if (!url.ok()) return url.error();
  if (url->scheme != "ws" && url->scheme != "wss") return base::Errorf("websocket: bad scheme %q", url->scheme);
  const base::Clock& clock = detail::ClockOr(options.dial.clock);
  base::Time deadline;
  if (options.handshake_timeout > base::Duration(0)) deadline = clock.Now().Add(options.handshake_timeout);
  auto t = detail::DialTransport(*url, options.dial, deadline);
  if (!t.ok()) return base::Error(std::make_shared<HandshakeError>(0, Header(), "", t.error()));

  auto impl = std::make_shared<detail::WsImpl>(*t, clock);
  std::string host = options.header.Get("Host");
  if (host.empty()) host = url->HostHeader();
  Header extra = options.header;
  extra.Del("Host");
  std::string protocols;
  for (const auto& p : options.subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;
  impl->ws.set_option(websocket::stream_base::decorator([extra, protocols](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& [name, value] : extra.fields()) req.insert(name, value);
    if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
  }));
  detail::Deadline dl(clock);
  dl.Set(deadline);
  websocket::response_type res;
  OpResult r = RunOp(impl->t, &dl, [&impl, &res, &host, &url](auto h) {
    impl->ws.async_handshake(res, host, url->target, [h](error_code ec) { h(ec, 0); });
  });
  if (r.ec) {
    impl->t->Close();
    bool answered = &r.ec.category() == &make_error_code(websocket::error::upgrade_declined).category();
    Header header;
    int status = 0;
    std::string body;
    if (answered) {
      status = static_cast<int>(res.result_int());
      for (const auto& f : res) header.Add(std::string(f.name_string()), std::string(f.value()));
      body = res.body();
    }
    return base::Error(std::make_shared<HandshakeError>(status, std::move(header), std::move(body),
                                                        detail::NetError("websocket: handshake", r, *impl->t)));
  }
  std::string chosen(res[http::field::sec_websocket_protocol]);
  if (!chosen.empty() &&
      std::find(options.subprotocols.begin(), options.subprotocols.end(), chosen) == options.subprotocols.end()) {
    impl->t->Close();
    return base::Error(std::make_shared<HandshakeError>(
        101, Header(), "", base::New("websocket: the server chose a subprotocol that was not offered")));
  }
  impl->subprotocol = chosen;
  return std::make_shared<WsConn>(std::move(impl));
}

}  // namespace corvanta::netadapter
