#include "server/internal/wsapi/connection.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>

#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "server/internal/applog/applog.h"
#include "server/internal/auth/auth.h"
#include "server/internal/multiplexproto/codec.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wirepb/values.h"
#include "server/internal/wsapi/agent_changes.h"
#include "server/internal/wsapi/channel.h"

namespace corvanta::wsapi {

base::Error Deps::Validate() const {
  if (!Limits) return base::New("wsapi: Limits dependency is nil");
  if (!AppState) return base::New("wsapi: AppState dependency is nil");
  return {};
}

std::string DeviceIDFromContext(const base::Context& ctx) {
  const auto* id = ctx.Value<std::string>(detail::deviceIDContextKey);
  return id ? *id : std::string();
}

namespace detail {

const base::ContextKey deviceIDContextKey;

namespace {

constexpr base::Duration kSlowDispatch = 100 * base::Millisecond;
constexpr base::Duration kPingWriteTimeout = 10 * base::Second;
constexpr base::Duration kShutdownCloseDelay = 100 * base::Millisecond;

// Connections being served, across handlers.
std::atomic<int64_t> liveConnections{0};

std::string trimSpaceTab(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> splitHeaderList(std::string_view value) {
  std::vector<std::string> out;
  out.reserve(2);
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    std::string item = trimSpaceTab(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts of an origin or host text that the origin rule looks at.
struct originURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;
};

// Splits "host[:port]" or "[v6][:port]"; false for a malformed authority.
bool splitAuthority(std::string_view auth, originURL* out) {
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth, port;
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  out->host = std::string(host);
  out->port = std::string(port);
  return true;
}

// A URL as far as the origin rule needs it; false where the text is not a
// URL (control characters, spaces, malformed authority or scheme).
bool parseOriginURL(std::string_view text, originURL* out) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  }
  std::string_view rest = text;
  const auto colon = rest.find(':');
  const auto slash = rest.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return false;
    if (std::isalpha(static_cast<unsigned char>(scheme.front()))) {
      for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
      }
      out->scheme = lower(scheme);
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) != "//") return true;
  rest.remove_prefix(2);
  return splitAuthority(rest.substr(0, rest.find_first_of("/?#")), out);
}

std::string normalizedOriginPort(std::string_view scheme, const std::string& port) {
  if (!port.empty()) return port;
  const std::string s = lower(trimSpaceTab(scheme));
  if (s == "ws" || s == "http") return "80";
  if (s == "wss" || s == "https") return "443";
  return {};
}

bool sameOriginHostPort(const originURL& origin, const std::string& requestHost) {
  const std::string host = trimSpaceTab(requestHost);
  if (host.empty()) return false;
  originURL req;
  if (!parseOriginURL("//" + host, &req)) return false;
  if (lower(origin.host) != lower(req.host)) return false;
  return normalizedOriginPort(origin.scheme, origin.port) == normalizedOriginPort(origin.scheme, req.port);
}

void connectionStarted() { liveConnections.fetch_add(1, std::memory_order_relaxed); }

void connectionEnded() {
  if (liveConnections.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
#ifdef __GLIBC__
  // A burst of connections leaves its frames and buffers freed in the
  // allocator's per-thread arenas, which glibc keeps mapped; once the last
  // connection is gone, give them back so the server returns to its idle size.
  ::malloc_trim(0);
#endif
}

}  // namespace

bool selectMultiplexAppSubprotocol(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    for (const auto& item : splitHeaderList(v)) {
      if (item == wirepb::kTerminalWSProtocolV3) return true;
    }
  }
  return false;
}

bool checkOrigin(const std::string& rawOrigin, const std::string& host) {
  std::string origin = rawOrigin;
  origin.erase(0, origin.find_first_not_of(" \t\r\n"));
  origin.erase(origin.find_last_not_of(" \t\r\n") + 1);
  if (origin.empty()) return true;
  originURL u;
  if (!parseOriginURL(origin, &u)) return false;
  if (u.scheme == "corvanta") return true;
  return sameOriginHostPort(u, host);
}

// ---- runtime ----

void connectionRuntime::StartTask(std::string_view name, std::function<void()> task) {
  if (!task) return;
  if (auto err = base::Go(wg, name, std::move(task))) {
    applog::Warn("WS", "multiplex task %s not started: %v", name, err);
  }
}

void connectionRuntime::Stop(const std::function<void()>& onStop) {
  std::call_once(stopOnce_, [&] {
    stopCh.Fire();
    if (cancel) cancel();
    if (onStop) onStop();
  });
}

void connectionRuntime::Close() {
  std::call_once(closeOnce_, [&] { conn->Close(); });
}

void connectionRuntime::CloseForShutdown(const std::function<void()>& first, const std::function<void()>& second) {
  std::call_once(closeOnce_, [&] {
    first();
    second();
    (void)base::Signal().WaitFor(kShutdownCloseDelay, clock);
    conn->Close();
  });
}

void connectionRuntime::sendPing(base::Time deadline) {
  (void)conn->WriteControl(netadapter::MessageType::kPing, "", deadline);
}

std::vector<std::shared_ptr<terminalChannel>> terminalRegistry::snapshot() {
  std::shared_lock lock(mu);
  std::vector<std::shared_ptr<terminalChannel>> out;
  out.reserve(channels.size());
  for (const auto& [id, ch] : channels) out.push_back(ch);
  return out;
}

// ---- connection ----

MultiplexConnection::MultiplexConnection(std::shared_ptr<netadapter::WsConn> conn, std::string wire,
                                         std::string deviceID, Deps deps)
    : deps_(std::move(deps)), clock_(deps_.Clock ? *deps_.Clock : base::RealClock()) {
  base::Context ctx = base::WithClock(base::Background(), clock_);
  if (!deviceID.empty()) ctx = base::WithValue(ctx, deviceIDContextKey, std::move(deviceID));
  auto [cctx, cancel] = base::WithCancel(ctx);
  flow_ = std::make_shared<flowController>(clock_, kStarvationTimeout);
  writer_ = std::make_unique<multiplexWriter>(conn, flow_, clock_);
  runtime_ = std::make_unique<connectionRuntime>(std::move(conn), writer_.get(), cctx, cancel, base::Signal(), clock_);
  stateBudget_ = transport::NewSharedEventBudget();
  wire_ = wire.empty() ? std::string(wirepb::kTerminalWSProtocolV3) : std::move(wire);
  agents_ = newAgentSubscriptionRuntime(*this);
}

MultiplexConnection::~MultiplexConnection() {
  // Tasks hold no reference of their own; make sure none outlives us even
  // when Handle never ran to its end.
  runtime_->Stop(nullptr);
  runtime_->Wait();
  writer_->wait();
}

void MultiplexConnection::stopConnectionWork() {
  // Terminal channels end through the cancelled connection scope.
  stopAgentSubscriptionRuntime(agents_.get());
}

void MultiplexConnection::signalStop() {
  runtime_->Stop([this] { stopConnectionWork(); });
}

void MultiplexConnection::protocolError(const std::string& text) {
  writer_->sendQueuedClose(kClosePolicy, text);
  signalStop();
}

void MultiplexConnection::trySendControlError(int code) {
  wire::ServerFrame frame;
  frame.mutable_control_error()->set_code(static_cast<wire::ControlErrorCode>(code));
  if (!writer_->trySendServerFrame(frame)) {
    applog::Warn("WS", "control %s error frame dropped (outbound full)",
                 wire::ControlErrorCode_Name(static_cast<wire::ControlErrorCode>(code)));
  }
}

void MultiplexConnection::trySendNotice(int kind) {
  wire::ServerFrame frame;
  frame.mutable_notice()->set_kind(static_cast<wire::ServerNoticeKind>(kind));
  (void)writer_->trySendServerFrame(frame);
}

void MultiplexConnection::CloseForShutdown() {
  runtime_->CloseForShutdown([this] { trySendNotice(wire::SERVER_NOTICE_KIND_SHUTDOWN); },
                             [this] {
                               writer_->sendClose(kCloseGoingAway, "Server shutting down");
                               signalStop();
                             });
}

void MultiplexConnection::Handle(const base::Context& requestCtx) {
  auto self = shared_from_this();
  writer_->setStarvationHook([this] {
    applog::Warn("WS", "flow credit starvation; closing connection");
    writer_->sendQueuedClose(kCloseTryAgainLater, "flow credit starvation");
    signalStop();
  });
  base::Signal writerDone;
  writer_->start(runtime_->stopCh, writerDone);
  // Registered only once the writer runs: shutdown may send through it from
  // another thread as soon as the connection is registered.
  if (deps_.Limits) deps_.Limits->RegisterActive(self);

  wire::ServerFrame config;
  auto* fc = config.mutable_flow_config();
  fc->set_initial_window_bytes(kInitialWindowBytes);
  fc->set_initial_window_frames(kInitialWindowFrames);
  fc->set_max_window_bytes(kMaxWindowBytes);
  fc->set_max_window_frames(kMaxWindowFrames);
  fc->add_supported_live_modes(wire::LIVE_MODE_SAFE_CREDIT);
  fc->add_supported_live_modes(wire::LIVE_MODE_UNACKED_LIVE_V1);
  if (!writer_->trySendServerFrame(config)) applog::Debug("WS", "flow_config dropped (outbound full)");

  runtime_->StartTask("ws-writer-exit", [this, writerDone] { watchWriterExit(writerDone); });
  if (requestCtx.Done()) runtime_->StartTask("ws-request-ctx", [this, requestCtx] { watchHandleContext(requestCtx); });
  linkProbe_ = linkdelay::FromContext(requestCtx);
  watchLinkDelay(linkProbe_);
  runtime_->StartTask("ws-reader", [this] { runReader(); });

  runtime_->Wait();
  writer_->sendClose(kCloseNormal, "");
  writer_->wait();
  if (deps_.Limits) deps_.Limits->UnregisterActive(self);
}

void MultiplexConnection::watchWriterExit(base::Signal writerDone) {
  const int i = base::Select({base::SignalCase(runtime_->stopCh), base::SignalCase(writerDone)});
  if (i == 1 && !runtime_->stopCh.Fired()) {
    signalStop();
    closeConn();
  }
}

void MultiplexConnection::watchHandleContext(base::Context requestCtx) {
  const int i = base::Select({base::SignalCase(runtime_->stopCh), base::SignalCase(requestCtx.Done())});
  if (i == 1) {
    signalStop();
    runtime_->Close();
  }
}

void MultiplexConnection::runReader() {
  const base::Duration timeout = deps_.ReadTimeout;
  const base::Duration period = std::max(base::Duration(timeout.count() * 2 / 3), base::Second);
  auto& conn = *runtime_->conn;
  conn.SetReadLimit(static_cast<int64_t>(kReadLimitBytes));
  conn.SetReadDeadline(clock_.Now().Add(timeout));
  std::weak_ptr<netadapter::WsConn> weak = runtime_->conn;
  const base::Clock* clock = &clock_;
  conn.SetPongHandler([weak, clock, timeout](std::string_view) {
    if (auto c = weak.lock()) c->SetReadDeadline(clock->Now().Add(timeout));
  });
  base::Ticker ticker = base::NewTicker(clock_, period);
  base::Context ctx = runtime_->ctx;
  runtime_->StartTask("ws-ping", [this, ticker, ctx] {
    for (;;) {
      const int i = base::Select({ticker.C().RecvCase(), base::SignalCase(ctx.Done())});
      if (i != 0) return;
      runtime_->sendPing(clock_.Now().Add(kPingWriteTimeout));
    }
  });
  for (;;) {
    auto msg = conn.ReadMessage();
    if (!msg.ok()) {
      applog::Info("WS", "multiplex read exit: %v", msg.error());
      break;
    }
    conn.SetReadDeadline(clock_.Now().Add(timeout));
    const base::Duration start = clock_.SteadyNow();
    const int type = static_cast<int>(msg->type);
    handleClientMessage(type, msg->data);
    const base::Duration elapsed = clock_.SteadyNow() - start;
    if (elapsed >= kSlowDispatch) {
      applog::Warn("WS", "multiplex reader dispatch slow: messageType=%d elapsed=%s", type, elapsed);
    }
    if (ctx.Err()) break;
  }
  ticker.Stop();
  signalStop();
}

void MultiplexConnection::handleClientMessage(int messageType, const std::string& data) {
  if (messageType != kMessageBinary) {
    protocolError("invalid frame");
    return;
  }
  auto frame = multiplexproto::DecodeClientFrame(data);
  if (!frame.ok()) {
    protocolError("invalid frame");
    return;
  }
  switch (frame->message_case()) {
    case wire::ClientFrame::kTerminal:
      handleTerminalMessage(frame->terminal());
      return;
    case wire::ClientFrame::kFlowUpdate:
      handleControlFlowUpdate(frame->flow_update());
      return;
    case wire::ClientFrame::kAgentSubscribe:
      handleAgentSubscribe(*this, frame->agent_subscribe());
      return;
    case wire::ClientFrame::kAgentUnsubscribe:
      handleAgentUnsubscribe(*this, frame->agent_unsubscribe());
      return;
    case wire::ClientFrame::kSetLiveMode:
      handleControlSetLiveMode(frame->set_live_mode());
      return;
    case wire::ClientFrame::kLiveOverload:
      handleControlLiveOverload(frame->live_overload());
      return;
    default:
      trySendControlError(wire::CONTROL_ERROR_CODE_UNKNOWN_TYPE);
      return;
  }
}

void MultiplexConnection::handleControlFlowUpdate(const wire::FlowUpdate& update) {
  if (!writer_ || !flow_ || writer_->unackedLiveActive()) return;
  flow_->ApplyUpdate(update.consumed_bytes(), update.consumed_frames(), update.window_bytes(),
                     update.window_frames());
}

}  // namespace detail

void MultiplexHandler::ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) {
  using detail::MultiplexConnection;
  if (!detail::selectMultiplexAppSubprotocol(r.header.Values("Sec-WebSocket-Protocol"))) {
    netadapter::WriteError(w, "websocket subprotocol corvanta.v3 required", 400);
    return;
  }
  auto principal = auth::PrincipalFromContext(r.ctx);
  if (!principal || principal->Kind() != auth::kPrincipalDevice) {
    applog::Default().Error("AUTH", "missing device principal from %s", r.remote_addr);
    netadapter::WriteError(w, "Unauthorized", 401);
    return;
  }
  if (!deps_.Limits->AcquireSlot()) {
    netadapter::WriteError(w, "too many connections", 503);
    return;
  }
  struct slotGuard {
    ConnLimits* limits;
    ~slotGuard() { limits->ReleaseSlot(); }
  } slot{deps_.Limits.get()};

  const base::Clock& clock = deps_.Clock ? *deps_.Clock : base::RealClock();
  netadapter::UpgradeOptions opts;
  opts.subprotocol = std::string(wirepb::kTerminalWSProtocolV3);
  opts.check_origin = [](const netadapter::Request& req) { return detail::checkOrigin(req.header.Get("Origin"), req.host); };
  opts.clock = &clock;
  auto upgraded = netadapter::Upgrade(w, r, opts);
  if (!upgraded.ok()) {
    applog::Default().Error("WS", "multiplex upgrade error: %v", upgraded.error());
    return;
  }
  std::shared_ptr<netadapter::WsConn> conn = *upgraded;
  struct connGuard {
    netadapter::WsConn* conn;
    ~connGuard() { conn->Close(); }
  } closer{conn.get()};

  applog::Info("WS", "multiplex connected: remote=%s", r.remote_addr);
  conn->SetReadLimit(static_cast<int64_t>(detail::kReadLimitBytes));
  conn->SetReadDeadline(clock.Now().Add(deps_.ReadTimeout));
  const std::string& selected = conn->Subprotocol();
  if (selected != wirepb::kTerminalWSProtocolV3) {
    conn->Close();
    applog::Default().Error("WS", "multiplex upgrade selected unknown subprotocol %q", selected);
    return;
  }
  detail::connectionStarted();
  {
    auto mc = std::make_shared<MultiplexConnection>(conn, selected, principal->DeviceID(), deps_);
    mc->Handle(r.ctx);
  }
  detail::connectionEnded();
  applog::Info("WS", "multiplex disconnected: remote=%s", r.remote_addr);
}

}  // namespace corvanta::wsapi
