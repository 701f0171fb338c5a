// Logical WebSockets: the bridge, its registry, the handlers of WS_OPEN,
// WS_MESSAGE and WS_CLOSE, the reader task and the once-per-stream close.
#include "server/internal/relayagent/e2egateway/wsbridge.h"

#include <algorithm>

#include "base/error/io.h"
#include "base/format/format.h"
#include "base/sync/defer.h"
#include "base/text/text.h"
#include "server/internal/auth/auth.h"
#include "server/internal/linkdelay/linkdelay.h"
#include "server/internal/netadapter/header.h"
#include "server/internal/netadapter/requri.h"
#include "server/internal/relayagent/e2egateway/session.h"

namespace corvanta::relayagent::e2egateway {

using e2eproto::E2ELogicalMetadata;
using e2eproto::E2ELogicalType;

namespace detail {

bool isAllowedLogicalWSPath(std::string_view path) {
  const std::string_view p = base::text::TrimSpace(path);
  if (p.empty() || p[0] != '/') return false;
  base::Result<netadapter::RequestURI> u = netadapter::ParseRequestURI(p);
  return u && (u->path == "/v3/ws" || u->path == "/v3/tunnel");
}

std::vector<std::string> removeBearerSubprotocols(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (std::string_view v : values) {
    for (;;) {
      const size_t comma = v.find(',');
      const std::string_view item = base::text::TrimSpace(v.substr(0, comma));
      if (!item.empty() && item.substr(0, 7) != "bearer.") out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

wsBridge::wsBridge(const base::Clock& clock, std::shared_ptr<netadapter::WsConn> conn,
                   std::unique_ptr<netadapter::Server> server, std::shared_ptr<memConn> server_conn,
                   std::shared_ptr<memConn> client_conn, std::shared_ptr<workLease> work)
    : clock_(clock),
      conn_(std::move(conn)),
      serverConn_(std::move(server_conn)),
      clientConn_(std::move(client_conn)),
      httpServer_(std::move(server)),
      work_(std::move(work)) {}

wsBridge::~wsBridge() {
  close();
  join();
}

base::Error wsBridge::writeBudget(netadapter::MessageType type, std::string_view data, base::Duration allowed) {
  std::lock_guard lock(mu_);
  if (closed_) return base::ErrClosedPipe;
  if (allowed <= base::Duration()) return base::ErrDeadlineExceeded;
  conn_->SetWriteDeadline(clock_.Now().Add(allowed));
  return conn_->WriteMessage(type, data);
}

base::Error wsBridge::writeClose(int code, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  base::Error err = conn_->WriteClose(code, reason, clock_.Now().Add(kWSCloseWrite));
  if (!err) drainClose_ = true;
  return err;
}

void wsBridge::close() {
  bool drain;
  std::shared_ptr<workLease> work;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    drain = drainClose_;
    work = std::move(work_);
  }
  conn_->Close();
  // A close frame written to the route is let through before its end closes.
  if (drain) (void)clientConn_->waitWriteDrained(kWSCloseDrain);
  {
    std::lock_guard lock(mu_);
    if (httpServer_) httpServer_->Close();
  }
  (void)serverConn_->Close();
  clientConn_->discardBuffers();
  serverConn_->discardBuffers();
  if (work) work->Release();
}

void wsBridge::join() {
  std::unique_ptr<netadapter::Server> server;
  {
    std::lock_guard lock(mu_);
    if (!closed_) return;
    server = std::move(httpServer_);
  }
  // Its destruction waits for the route's handler, which the closed connection ends.
  server.reset();
}

wsRegistry::wsRegistry() { std::tie(setupCtx_, setupStop_) = base::WithCancel(base::Background()); }

wsRegistry::~wsRegistry() { setupStop_(); }

bool wsRegistry::begin() {
  std::lock_guard lock(mu_);
  if (bridges_.closing()) return false;
  ++lifecycles_;
  return true;
}

void wsRegistry::done() {
  bool idle;
  {
    std::lock_guard lock(mu_);
    idle = --lifecycles_ == 0 && bridges_.closing();
  }
  if (idle) idle_.Fire();
}

std::pair<std::shared_ptr<wsBridge>, bool> wsRegistry::add(uint64_t id, std::shared_ptr<wsBridge> b) {
  base::Signal settled(nullptr);
  std::pair<std::shared_ptr<wsBridge>, bool> added;
  {
    std::lock_guard lock(mu_);
    added = bridges_.add(id, std::move(b));
    // A stream opened again may be closed towards the phone again; a close
    // waiting for an attempt of the earlier opening looks again.
    if (auto it = ghostClosed_.find(id); added.second && it != ghostClosed_.end()) {
      settled = it->second.settled;
      ghostClosed_.erase(it);
    }
  }
  if (settled) settled.Fire();
  return added;
}

std::shared_ptr<wsBridge> wsRegistry::get(uint64_t id) {
  std::lock_guard lock(mu_);
  return bridges_.get(id);
}

std::shared_ptr<wsBridge> wsRegistry::remove(uint64_t id, const wsBridge* expected) {
  std::lock_guard lock(mu_);
  return bridges_.remove(id, expected);
}

std::optional<uint64_t> wsRegistry::beginGhostClose(uint64_t id, base::Time now, bool force) {
  for (;;) {
    base::Signal under_way(nullptr);
    {
      std::lock_guard lock(mu_);
      if (auto it = ghostClosed_.find(id); it != ghostClosed_.end()) {
        const ghostEntry& e = it->second;
        if (e.delivered) return std::nullopt;
        if (e.attempt == 0 && !force && now.Before(e.retryAfter)) return std::nullopt;
        if (e.attempt != 0) {
          if (!force) return std::nullopt;
          under_way = e.settled;
          if (ghostWaitHook_) ghostWaitHook_(id);
        }
      }
      if (!under_way) {
        if (ghostClosed_.size() >= kWSGhostTableLimit) {
          // Settled entries go; one being queued stays, or its stream could get a second close.
          std::erase_if(ghostClosed_, [](const auto& kv) { return kv.second.attempt == 0; });
        }
        const uint64_t attempt = ++lastGhostAttempt_;
        ghostEntry& e = ghostClosed_[id];
        e = ghostEntry();
        e.attempt = attempt;
        e.settled = base::Signal();
        return attempt;
      }
    }
    // The attempt under way either delivers the stream's close or fails and
    // leaves it to this one; its own queue wait bounds it.
    under_way.Wait();
  }
}

void wsRegistry::finishGhostClose(uint64_t id, uint64_t attempt, base::Time now, const base::Error& err) {
  base::Signal settled(nullptr);
  {
    std::lock_guard lock(mu_);
    auto it = ghostClosed_.find(id);
    // Gone or replaced: the stream was opened again meanwhile, which woke the waiters.
    if (it == ghostClosed_.end() || it->second.attempt != attempt) return;
    settled = it->second.settled;
    it->second = ghostEntry();
    if (err) {
      it->second.retryAfter = now.Add(kWSGhostGrace);
    } else {
      it->second.delivered = true;
    }
  }
  if (settled) settled.Fire();
}

std::vector<std::shared_ptr<wsBridge>> wsRegistry::closeAndSnapshot() {
  bool idle;
  std::vector<std::shared_ptr<wsBridge>> out;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, b] : bridges_.closeAndSnapshot()) out.push_back(std::move(b));
    idle = lifecycles_ == 0;
  }
  if (idle) idle_.Fire();
  return out;
}

namespace {

// What the route sees when the session has no internal routes.
class notFoundHandler final : public netadapter::Handler {
 public:
  void ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request&) override {
    netadapter::WriteError(w, "404 page not found", 404);
  }
};

netadapter::MessageType PhoneMessageType(int32_t t) {
  return t == 2 ? netadapter::MessageType::kBinary : netadapter::MessageType::kText;
}

}  // namespace

}  // namespace detail

using detail::wsBridge;

base::Error Session::enqueueWSError(const base::Context& ctx, uint64_t stream_id, const std::string& id,
                                    int32_t status, int32_t code, std::string_view reason, base::Time deadline) {
  E2ELogicalMetadata md;
  md.Type = E2ELogicalType::kWSError;
  md.Id = id;
  md.Status = status;
  md.CloseCode = code;
  md.CloseReason = std::string(reason);
  return enqueueLogicalKindQueueWaitAfterWrite(ctx, detail::outboundQueue::kNormal, e2eproto::kKindControl, stream_id,
                                               base::Duration(), 0, nullptr, md, std::nullopt, deadline);
}

bool Session::beginWSLifecycle() {
  std::lock_guard lock(mu_);
  if (businessAdmissionClosedLocked()) return false;
  return websockets_.begin();
}

bool Session::setWSBridge(uint64_t stream_id, const std::shared_ptr<wsBridge>& b) {
  std::shared_ptr<wsBridge> replaced;
  {
    std::lock_guard lock(mu_);
    if (businessAdmissionClosedLocked()) return false;
    auto [old, accepted] = websockets_.add(stream_id, b);
    if (!accepted) return false;
    replaced = std::move(old);
  }
  if (replaced) replaced->close();
  return true;
}

base::Error Session::handleWS(const base::Context& ctx, uint64_t stream_id, const E2ELogicalMetadata& md,
                              std::optional<std::string_view> body, base::Time deadline) {
  auto [go_on, refused] = requireAuthed(ctx, stream_id, md.Type);
  if (!go_on) return refused;
  if (!detail::isAllowedLogicalWSPath(md.Path)) return enqueueError(ctx, stream_id, "invalid ws path", deadline);
  if (md.QueueDepth > kWSMaxQueueDepth) {
    (void)enqueueWSError(ctx, stream_id, md.Id, 0, 1013, "backpressure", deadline);
    return ErrBackpressure;
  }
  if (!beginWSLifecycle()) return base::ErrEOF;
  // The lifecycle is the reader task's once it starts.
  bool handed_over = false;
  base::Defer end_lifecycle{[&] {
    if (!handed_over) websockets_.done();
  }};
  const auto body_bytes = static_cast<int64_t>(body ? body->size() : 0);
  if (!reserveBufferedBytes(body_bytes)) {
    return enqueueWSError(ctx, stream_id, md.Id, 429, 1013, "backpressure", deadline);
  }
  base::Defer give_back{[this, body_bytes] { releaseBufferedBytes(body_bytes); }};
  std::shared_ptr<detail::workLease> work = resources_->acquireWork(2 * detail::logicalMetadataBytes(md));
  if (!work) return enqueueWSError(ctx, stream_id, md.Id, 429, 1013, "e2e work limit reached", deadline);

  netadapter::Header header;
  for (const e2eproto::E2ELogicalHeader& h : md.Headers) {
    const std::string name = netadapter::CanonicalMIMEHeaderKey(h.Name);
    for (const std::string& v : h.Values) header.Add(name, v);
  }
  // The phone's credentials never reach a route; its identity travels as the principal.
  header.Del("Authorization");
  header.Del("Proxy-Authorization");
  const std::vector<std::string> protocols =
      detail::removeBearerSubprotocols(header.Values("Sec-WebSocket-Protocol"));
  header.Del("Sec-WebSocket-Protocol");
  std::optional<auth::Principal> principal = security_->principalValue();
  if (!principal || !principal->Valid()) {
    work->Release();
    return base::New("unauthorized");
  }

  auto [served, dialled] = detail::newBudgetedMemConnPairWithRemote(
      kLogicalRemoteAddr, [this](int64_t n) { return reserveBufferedBytes(n); },
      [this](int64_t n) { releaseBufferedBytes(n); }, clock());
  std::shared_ptr<detail::memConn> server_conn = std::move(served), client_conn = std::move(dialled);
  netadapter::ServerOptions so;
  so.clock = &clock();
  auto server = std::make_unique<netadapter::Server>(
      handler_ ? handler_ : std::make_shared<detail::notFoundHandler>(), std::move(so));
  const base::Context conn_ctx =
      linkdelay::WithProbe(auth::ContextWithPrincipal(base::Background(), *principal), heartbeat_);
  (void)server->ServeConn(std::make_unique<detail::sharedMemConn>(server_conn), conn_ctx, kLogicalRemoteAddr);

  auto dial_with_cancel = base::WithCancel(ctx);
  auto& dial_ctx = dial_with_cancel.first;
  auto& dial_cancel = dial_with_cancel.second;
  std::function<bool()> stop_setup_watch = base::AfterFunc(websockets_.setupCtx(), dial_cancel);
  std::function<bool()> stop_close_watch = base::AfterFunc(dial_ctx, [client_conn] { (void)client_conn->Close(); });
  base::Result<std::shared_ptr<netadapter::WsConn>> dialled_ws = base::ErrDeadlineExceeded;
  const base::Duration timeout = detail::effectiveWait(clock(), kWSHandshakeTimeout, deadline);
  if (timeout > base::Duration()) {
    netadapter::WsDialOptions o;
    o.header = std::move(header);
    o.subprotocols = protocols;
    o.handshake_timeout = timeout;
    o.dial.clock = &clock();
    o.dial.conn = [dial_ctx, client_conn]() -> base::Result<std::unique_ptr<netadapter::Conn>> {
      if (base::Error err = dial_ctx.Err()) return err;
      return std::unique_ptr<netadapter::Conn>(std::make_unique<detail::sharedMemConn>(client_conn));
    };
    dialled_ws = netadapter::DialWebSocket(std::string(kWSDialPrefix) + md.Path, std::move(o));
  }
  const bool setup_fired = !stop_setup_watch();
  const bool close_fired = !stop_close_watch();
  const bool cancelled = setup_fired || close_fired || dial_ctx.Err() || websockets_.setupCtx().Err() || ctx.Err();
  dial_cancel();
  int status = 0;
  if (dialled_ws.ok() && cancelled) {
    (*dialled_ws)->Close();
    dialled_ws = base::ErrCanceled;
    status = 101;
  }
  if (!dialled_ws.ok()) {
    if (const auto* he = base::As<netadapter::HandshakeError>(dialled_ws.error())) status = he->status();
    server->Close();
    (void)server_conn->Close();
    (void)client_conn->Close();
    client_conn->discardBuffers();
    // Waits for the route's handler, which its closed connection ends.
    server.reset();
    work->Release();
    const bool retry = status == 0 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
    return enqueueWSError(ctx, stream_id, md.Id, status, retry ? 1013 : 1008,
                          base::Sprintf("ws open failed: %d", status), deadline);
  }

  std::shared_ptr<netadapter::WsConn> conn = *dialled_ws;
  conn->SetReadLimit(kWSMaxInternalMessage);
  auto bridge = std::make_shared<wsBridge>(clock(), conn, std::move(server), server_conn, client_conn, work);
  if (!setWSBridge(stream_id, bridge)) {
    bridge->close();
    bridge->join();
    return base::ErrEOF;
  }
  base::Error started = base::Go(wsReaders_, "e2e-ws-reader", [this, ctx, stream_id, id = md.Id, bridge] {
    runWSReader(ctx, stream_id, id, bridge);
  });
  if (started) {
    (void)websockets_.remove(stream_id, bridge.get());
    bridge->close();
    bridge->join();
    return base::ErrEOF;
  }
  handed_over = true;

  if (body) {
    base::Error err = bridge->writeBudget(detail::PhoneMessageType(md.MessageType), *body,
                                          detail::effectiveWait(clock(), kWSHandshakeTimeout, deadline));
    if (err) {
      log_->Info("ws bridge initial write failed; closing stream", {{"stream_id", stream_id}, {"err", err}});
      (void)websockets_.remove(stream_id, bridge.get());
      bridge->close();
      enqueueStreamCloseOnce(ctx, stream_id, md.Id, 1006, "ws write failed", kWSPhoneFailureCloseWait, false,
                             deadline);
    }
  }
  return {};
}

void Session::runWSReader(const base::Context& ctx, uint64_t stream_id, const std::string& id,
                          const std::shared_ptr<wsBridge>& b) {
  netadapter::WsConn& conn = b->conn();
  int32_t code = 1006;
  std::string reason = "ws read failed";
  for (;;) {
    conn.SetReadDeadline(base::Time());
    base::Result<netadapter::WsMessageReader> next = conn.NextReader();
    if (!next) {
      if (const auto* ce = base::As<netadapter::CloseError>(next.error())) {
        code = ce->code();
        reason = ce->text();
      } else if (next.error() == base::ErrEOF) {
        code = 1000;
        reason.clear();
      }
      break;
    }
    const netadapter::MessageType type = next->type();
    // Once a message has begun, its bytes must follow in time.
    conn.SetReadDeadline(clock().Now().Add(kWSMessageBodyRead));
    E2ELogicalMetadata md;
    md.Type = E2ELogicalType::kWSMessage;
    md.Id = id;
    md.MessageType = type == netadapter::MessageType::kText ? 1 : 2;
    // The message is read in after its container's header, so the container
    // needs no copy of it.
    base::Result<std::string> header = e2eproto::EncodeLogicalHeader(md, true, e2eproto::kDirectionServerToClient);
    if (!header) {
      (void)b->writeClose(1013, "backpressure");
      code = 1013;
      reason = "backpressure";
      break;
    }
    const size_t header_size = header->size();
    WSMessageReader reader(std::move(*next));
    base::Result<boundedMessage> msg = readBounded(&reader, kWSMaxInternalMessage, std::move(*header));
    if (!msg) break;
    conn.SetReadDeadline(base::Time());
    const int64_t reserved = msg->lease->detach();
    if (enqueueWSContainerWithReservation(ctx, stream_id, std::move(msg->bytes), header_size, reserved,
                                          base::Time())) {
      (void)b->writeClose(1013, "backpressure");
      code = 1013;
      reason = "backpressure";
      break;
    }
  }
  (void)websockets_.remove(stream_id, b.get());
  b->close();
  enqueueStreamCloseOnce(ctx, stream_id, id, code, reason, kWSInternalEndCloseWait, true, base::Time());
  b->join();
  websockets_.done();
}

base::Error Session::handleWSMessage(const base::Context& ctx, uint64_t stream_id, const E2ELogicalMetadata& md,
                                     std::optional<std::string_view> body, base::Time deadline) {
  auto [go_on, refused] = requireAuthed(ctx, stream_id, md.Type);
  if (!go_on) return refused;
  std::shared_ptr<wsBridge> b = websockets_.get(stream_id);
  if (!b) {
    enqueueStreamCloseOnce(ctx, stream_id, "", 1013, "backpressure", kWSPhoneFailureCloseWait, false, deadline);
    return {};
  }
  base::Error err = b->writeBudget(detail::PhoneMessageType(md.MessageType), body ? *body : std::string_view(),
                                   detail::effectiveWait(clock(), kWSHandshakeTimeout, deadline));
  if (err) {
    log_->Info("ws bridge write failed; closing stream", {{"stream_id", stream_id}, {"err", err}});
    (void)websockets_.remove(stream_id, b.get());
    b->close();
    enqueueStreamCloseOnce(ctx, stream_id, md.Id, 1006, "ws write failed", kWSPhoneFailureCloseWait, false, deadline);
  }
  return {};
}

base::Error Session::handleWSClose(const base::Context& ctx, uint64_t stream_id, const E2ELogicalMetadata& md) {
  auto [go_on, refused] = requireAuthed(ctx, stream_id, md.Type);
  if (!go_on) return refused;
  const int code = md.CloseCode >= 3000 && md.CloseCode <= 4999 ? md.CloseCode : 1000;
  closeWSBridgeWith(stream_id, code, md.CloseReason);
  return {};
}

void Session::closeWSBridgeWith(uint64_t stream_id, int code, std::string_view reason) {
  if (std::shared_ptr<wsBridge> b = websockets_.remove(stream_id, nullptr)) {
    (void)b->writeClose(code, reason);
    b->close();
  }
}

void Session::enqueueStreamCloseOnce(const base::Context& ctx, uint64_t stream_id, const std::string& id,
                                     int32_t code, std::string_view reason, base::Duration wait, bool force,
                                     base::Time deadline) {
  const std::optional<uint64_t> attempt = websockets_.beginGhostClose(stream_id, clock().Now(), force);
  if (!attempt) return;
  E2ELogicalMetadata md;
  md.Type = E2ELogicalType::kWSClose;
  md.Id = id;
  md.CloseCode = code;
  md.CloseReason = std::string(reason);
  base::Error err = enqueueLogicalWait(ctx, stream_id, md, std::nullopt, wait, deadline);
  websockets_.finishGhostClose(stream_id, *attempt, clock().Now(), err);
}

}  // namespace corvanta::relayagent::e2egateway
