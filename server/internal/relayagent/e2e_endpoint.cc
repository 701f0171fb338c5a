// The /e2e endpoint: request checks, admission, the handshake and the tasks
// that run a gateway session over one WebSocket: the reader (receiving and
// dispatching halves), the writer (sealing and sending halves) and the close
// watcher.
#include <sched.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/base64/base64.h"
#include "base/format/format.h"
#include "base/sync/defer.h"
#include "base/text/text.h"
#include "server/internal/netadapter/header.h"
#include "server/internal/relayagent/e2e.h"
#include "server/internal/relayagent/e2e_handoff.h"
#include "server/internal/relayagent/e2egateway/session.h"

namespace corvanta::relayagent {

namespace e2e = relayagent::e2egateway;

namespace {

// Comma-split, space-trimmed tokens of every value of `name`.
std::vector<std::string> headerTokens(const netadapter::Header& h, std::string_view name) {
  std::vector<std::string> out;
  for (std::string_view v : h.Values(name)) {
    for (;;) {
      const size_t comma = v.find(',');
      const std::string_view t = base::text::TrimSpace(v.substr(0, comma));
      if (!t.empty()) out.emplace_back(t);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool headerContainsToken(const netadapter::Header& h, std::string_view name, std::string_view token) {
  const std::vector<std::string> tokens = headerTokens(h, name);
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return netadapter::EqualFold(t, token); });
}

bool isE2EWebSocketHandshake(const netadapter::Request& r) {
  if (!headerContainsToken(r.header, "Connection", "upgrade") || !headerContainsToken(r.header, "Upgrade", "websocket") ||
      !headerContainsToken(r.header, "Sec-WebSocket-Version", "13")) {
    return false;
  }
  base::Result<std::string> key = base::base64::StdEncoding.Decode(r.header.Get("Sec-WebSocket-Key"));
  return key.ok() && key->size() == 16;
}

void plainError(netadapter::ResponseWriter& w, std::string_view text, int status) {
  netadapter::WriteError(w, text, status);
}

}  // namespace

namespace detail {

bool e2eHalvesOverlap() {
  static const bool overlap = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 4;
  }();
  return overlap;
}

}  // namespace detail

struct e2eGatewayHandler::conn {
  std::shared_ptr<netadapter::WsConn> ws;
  std::shared_ptr<e2e::Session> session;
  // Shared with the note of a cancelled parent, which may still be running
  // when the connection is gone.
  std::shared_ptr<detail::e2eSessionLife> life;
  std::mutex writeMu;  // one data or close frame at a time
  const base::Signal suppressed;
};

e2eGatewayHandler::e2eGatewayHandler(std::shared_ptr<netadapter::Handler> mux, e2eidentity::Store identity,
                                     std::shared_ptr<pairingauth::Authenticator> auth,
                                     std::shared_ptr<const applog::StructuredLogger> log, const base::Clock& clock)
    : mux_(std::move(mux)),
      identity_(std::move(identity)),
      auth_(std::move(auth)),
      log_(log ? std::move(log) : applog::DefaultStructured()),
      clock_(clock),
      preauth_(clock),
      preauthLogs_(clock) {}

std::shared_ptr<e2eGatewayHandler> newE2EGatewayHandlerWithAuthenticator(
    std::shared_ptr<netadapter::Handler> mux, e2eidentity::Store identity,
    std::shared_ptr<pairingauth::Authenticator> auth, std::shared_ptr<const applog::StructuredLogger> log,
    const base::Clock& clock) {
  return std::make_shared<e2eGatewayHandler>(std::move(mux), std::move(identity), std::move(auth), std::move(log),
                                             clock);
}

bool e2eGatewayHandler::acquireActive() {
  int64_t cur = active_.load();
  while (cur < kE2EMaxActive) {
    if (active_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

std::string e2eGatewayHandler::preauthClientKey(const netadapter::Request& r) const {
  std::string ip = auth::ClientIP(
      r.remote_addr, [&r](std::string_view name) { return r.header.Values(name); },
      trustedProxies ? &*trustedProxies : nullptr);
  return ip.empty() ? std::string("unknown") : ip;
}

void e2eGatewayHandler::logUnauthenticated(std::string_view addr, const applog::StructuredLogger* log,
                                           std::string_view event) {
  const std::string remote = addr.empty() ? std::string("unknown") : std::string(addr);
  auto [allowed, suppressed] = preauthLogs_.allow(remote);
  const applog::StructuredLogger& l = log != nullptr ? *log : *log_;
  const applog::SlogLevel level = allowed ? applog::SlogLevel::kInfo : applog::SlogLevel::kDebug;
  if (suppressed > 0) {
    l.Log(level, "e2e unauthenticated", {{"remote", remote}, {"event", event}, {"suppressed", suppressed}});
  } else {
    l.Log(level, "e2e unauthenticated", {{"remote", remote}, {"event", event}});
  }
}

void e2eGatewayHandler::ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) {
  if (r.Path() != "/e2e") {
    // The relay node may open streams for any path; only the channel is served to it.
    if (relayEntry) {
      plainError(w, "404 page not found", 404);
    } else if (mux_) {
      mux_->ServeHTTP(w, r);
    }
    return;
  }
  if (r.method != "GET") return plainError(w, "method not allowed", 405);
  if (!isE2EWebSocketHandshake(r)) return plainError(w, "websocket upgrade required", 400);
  const std::vector<std::string> offered = headerTokens(r.header, "Sec-WebSocket-Protocol");
  for (const std::string& t : offered) {
    if (t == "corvanta.e2e.v1") return plainError(w, "e2e protocol corvanta.e2e.v1 is not supported", 400);
  }
  for (const std::string& t : offered) {
    if (t.size() >= 7 && t.starts_with("bearer.")) {
      return plainError(w, "outer bearer authentication is not supported", 401);
    }
  }
  const bool v2 = std::find(offered.begin(), offered.end(), "corvanta.e2e.v2") != offered.end();

  // Named references, not structured bindings: lambdas below capture them, and
  // clang 14 (the fuzz build) refuses to capture a structured binding.
  auto with_cancel = base::WithCancel(r.ctx);
  auto& ctx = with_cancel.first;
  auto& cancel = with_cancel.second;
  base::Defer cancel_last{[cancel = cancel] { cancel(); }};
  auto admission = E2EConnections::admit(connections, cancel);
  auto& entry = admission.first;
  const bool admitted = admission.second;
  if (!admitted) return plainError(w, "server shutting down", 503);
  const base::Signal* handlers_done = nullptr;
  std::shared_ptr<detail::preauthTicket> ticket;
  bool counted_active = false;
  // Raised by the pre-authentication watcher, lowered on the way out (see below).
  auto counted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<e2e::Session> session;
  std::shared_ptr<netadapter::WsConn> ws;
  base::TaskGroup watchers;
  base::Defer on_exit{[&] {
    if (counted->exchange(true) && sessions) sessions->active.fetch_sub(1);
    if (session) session->Close();
    if (ws) ws->Close();
    if (counted_active) active_.fetch_sub(1);
    if (ticket) ticket->release();
    if (entry) entry->releaseAfter(handlers_done);
    cancel();
    watchers.Wait();
  }};

  if (!relayEntry) {
    ticket = preauth_.acquire(preauthClientKey(r));
    if (!ticket) {
      logUnauthenticated(preauthClientKey(r), nullptr, "preauth_rejected");
      return plainError(w, "e2e pre-auth limit reached", 429);
    }
  }
  if (!acquireActive()) return plainError(w, "e2e connection limit reached", 503);
  counted_active = true;
  base::Result<e2eidentity::Identity> identity = identity_.LoadOrCreate();
  if (!identity) return plainError(w, "e2e identity unavailable", 503);

  netadapter::UpgradeOptions uo;
  uo.subprotocol = v2 ? "corvanta.e2e.v2" : "";
  uo.check_origin = [](const netadapter::Request&) { return true; };
  uo.clock = &clock_;
  base::Result<std::shared_ptr<netadapter::WsConn>> upgraded = netadapter::Upgrade(w, r, uo);
  if (!upgraded) {
    log_->Debug("e2e websocket upgrade failed", {{"err", upgraded.error()}});
    return;
  }
  ws = *upgraded;
  ws->SetReadLimit(kE2EReadLimit);
  if (entry && !entry->attach(ws)) {
    E2EConnections::writeShutdownClose(*ws);
    return;
  }

  const std::string remote = relayEntry ? r.remote_addr : preauthClientKey(r);
  const std::string entry_name = relayEntry ? "relay" : "direct";
  std::shared_ptr<const applog::StructuredLogger> slog = log_->With({{"sid", detail::newE2ESessionID(log_.get())}});
  conn c;
  c.ws = ws;
  c.life = std::make_shared<detail::e2eSessionLife>(slog, clock_, remote, entry_name);
  slog->Debug("e2e session open", {{"remote", c.life->remote()}, {"entry", entry_name}});

  e2e::SessionConfig cfg;
  cfg.Identity = std::move(*identity);
  cfg.Handler = mux_;
  cfg.Authenticator = auth_;
  cfg.Log = slog;
  cfg.Clock = &clock_;
  cfg.Budget = budget;
  session = e2e::NewSession(std::move(cfg));
  c.session = session;
  handlers_done = &session->HandlersDone();

  if (base::Error err = handshake(c)) {
    logUnauthenticated(c.life->remote(), slog.get(), "handshake_failed");
    writeClose(c, 1008, err.Message());
    return;
  }
  // Leaving pre-authentication frees the address's slot; a device refunds the attempt.
  (void)base::Go(watchers, "e2e-preauth", [this, ctx = ctx, session, remote, ticket, counted] {
    (void)base::Select({base::SignalCase(session->PreauthCompleted()), base::SignalCase(ctx.Done())});
    const bool completed = session->PreauthCompleted().Fired();
    if (!relayEntry && completed && ticket && (session->ManagedDeviceID() || session->IssuanceCompleted())) {
      ticket->refund();
      preauth_.markKnown(remote);
    }
    if (!completed) return;
    if (ticket) ticket->release();
    if (sessions && session->AuthenticatedOrPaired() && !counted->exchange(true)) sessions->active.fetch_add(1);
  });
  c.life->setHandshakeAt(clock_.Now());
  slog->Debug("e2e handshake complete");
  run(ctx, c);
}

base::Error e2eGatewayHandler::handshake(conn& c) {
  c.ws->SetReadDeadline(clock_.Now().Add(kE2EHelloRead));
  base::Result<netadapter::WsMessageReader> next = c.ws->NextReader();
  if (!next) return next.error();
  e2e::WSMessageReader reader(std::move(*next));
  base::Result<e2e::HeldBytes> hello = c.session->ReadBoundedMessage(&reader, kE2EMaxClientHello);
  if (!hello) return hello.error();
  c.life->addRecv(static_cast<int64_t>(hello->Bytes.size()));
  base::Result<std::string> server_hello = c.session->Handshake(hello->Bytes);
  hello->Release();
  if (!server_hello) return server_hello.error();
  c.ws->SetWriteDeadline(clock_.Now().Add(kE2EWrite));
  if (base::Error err = c.ws->WriteMessage(netadapter::MessageType::kBinary, *server_hello)) return err;
  c.life->addSend(static_cast<int64_t>(server_hello->size()));
  return {};
}

base::Error e2eGatewayHandler::writeBinary(conn& c, std::string_view data) {
  if (c.suppressed.Fired()) return ErrE2EWriteSuppressed;
  std::lock_guard lock(c.writeMu);
  if (c.suppressed.Fired()) return ErrE2EWriteSuppressed;
  c.ws->SetWriteDeadline(clock_.Now().Add(kE2EWrite));
  return c.ws->WriteMessage(netadapter::MessageType::kBinary, data);
}

void e2eGatewayHandler::writeClose(conn& c, int code, std::string_view reason) {
  std::lock_guard lock(c.writeMu);
  (void)c.ws->WriteClose(code, reason, clock_.Now().Add(kE2ECloseWrite));
}

void e2eGatewayHandler::closeForDispatchError(conn& c, const base::Error& err) {
  int code = 1008;
  if (base::Is(err, e2e::ErrBackpressure)) {
    code = 1013;
  } else if (base::Is(err, e2e::ErrInboundFrameTooLarge)) {
    code = 1009;
  }
  writeClose(c, code, err.Message());
}

void e2eGatewayHandler::run(const base::Context& parent, conn& c) {
  auto [ctx, cancel] = base::WithCancel(parent);
  detail::e2eSessionLife& life = *c.life;
  std::function<bool()> stop_note = base::AfterFunc(parent, [held = c.life] { held->setServer("ctx_cancel"); });
  base::TaskGroup tasks;
  const base::Signal writer_done, watcher_done;
  c.ws->SetReadDeadline(clock_.Now().Add(kE2EAuthWindow));

  // The writer in two halves: the sealer takes frames from the session in
  // its order (heartbeats first, the queues' fairness) and seals them; the
  // sender writes them in that order and runs each frame's release once it
  // is written. When the sender is idle and no further frame is at hand, the
  // sealer writes the frame itself: there is nothing to overlap, and a lone
  // message then does not pay for a thread's wake-up.
  const bool overlap = detail::e2eHalvesOverlap();
  auto [wctx, wcancel] = base::WithCancel(ctx);
  detail::e2eHandoff<e2e::HeldBytes> sealed(detail::kE2ESealedAhead);
  const base::Signal sealer_done;
  // Writes one sealed frame (unless `skip`) and runs its release; false once
  // the connection's writing has ended.
  auto send_frame = [&](e2e::HeldBytes& frame, bool skip) {
    base::Error err = skip ? ErrE2EWriteSuppressed : writeBinary(c, frame.Bytes);
    const auto n = static_cast<int64_t>(frame.Bytes.size());
    frame.Release();
    if (err) {
      if (!base::Is(err, ErrE2EWriteSuppressed)) life.setWriteFailed();
      return false;
    }
    life.addSend(n);
    return true;
  };
  base::Error sealer_started = base::Go(tasks, "e2e-sealer", [&, wctx = wctx] {
    for (;;) {
      base::Result<e2e::HeldBytes> frame = c.session->NextOutbound(wctx);
      if (!frame) {
        if (!base::Is(frame.error(), base::ErrCanceled) && !base::Is(frame.error(), base::ErrDeadlineExceeded)) {
          life.setWriteFailed();
        }
        break;
      }
      if (!overlap || (!c.session->OutboundReady() && sealed.consumerIdle())) {
        if (!send_frame(*frame, false)) break;
      } else if (!sealed.put(std::move(*frame))) {
        break;
      }
    }
    sealed.finish();
    sealer_done.Fire();
  });
  if (sealer_started) {
    sealed.finish();
    sealer_done.Fire();
  }
  base::Error writer_started = base::Go(tasks, "e2e-writer", [&, ctx = ctx, wcancel = wcancel] {
    std::vector<e2e::HeldBytes> batch;
    bool failed = false;
    while (!failed && sealed.take(batch)) {
      for (e2e::HeldBytes& frame : batch) {
        // Once the connection is being torn down, what is left goes unsent.
        if (failed) {
          frame.Release();
        } else {
          failed = !send_frame(frame, static_cast<bool>(ctx.Err()));
        }
      }
      batch.clear();
    }
    c.ws->Close();
    c.suppressed.Fire();
    sealed.abandon();
    wcancel();
    sealer_done.Wait();
    writer_done.Fire();
  });
  if (writer_started) {
    sealed.abandon();
    wcancel();
    sealer_done.Wait();
    writer_done.Fire();
  }
  base::Error watcher_started = base::Go(tasks, "e2e-close-watch", [&, ctx = ctx, cancel = cancel] {
    const int chosen = base::Select({base::SignalCase(c.session->CloseRequested()), base::SignalCase(c.suppressed),
                                     base::SignalCase(ctx.Done())});
    if (chosen == 0) {
      if (c.session->DeviceRevoked().Fired()) {
        life.setServer("revoked");
      } else if (ctx.Err()) {
        life.setServer("ctx_cancel");
      } else {
        life.setServer("auth_terminal");
      }
      c.suppressed.Fire();
      writeClose(c, 1000, "authentication complete");
      cancel();
      c.ws->Close();
    }
    watcher_done.Fire();
  });
  if (watcher_started) watcher_done.Fire();

  // The reader in two halves: a receiver task reads each frame (charged to
  // the budget as it is read) while this thread opens and dispatches the one
  // before, in order. A small frame that finds this thread idle is dispatched
  // by the receiver itself. Whichever dispatches extends the read deadline
  // afterwards, as one thread did before.
  struct inbound {
    std::optional<e2e::HeldBytes> frame;
    base::Error err;           // the read's, or the frame's (then dispatched as a failure)
    bool readFailed = false;   // no message: the connection's reading has ended
  };
  // Dispatches one received frame (or its read failure); false once the
  // connection is to close.
  auto dispatch = [&, ctx = ctx](inbound& in) {
    base::Error err = in.err;
    if (in.frame) {
      life.addRecv(static_cast<int64_t>(in.frame->Bytes.size()));
      err = c.session->DispatchEncodedInPlace(ctx, in.frame->Bytes);
      in.frame->Release();
    }
    if (std::optional<std::string> device = c.session->ManagedDeviceID()) life.logManagedAuth(*device);
    if (err) {
      detail::e2eNoteDispatchErr(&life, err);
      c.suppressed.Fire();
      closeForDispatchError(c, err);
      return false;
    }
    if (c.session->AuthenticatedOrPaired()) c.ws->SetReadDeadline(clock_.Now().Add(kE2EIdleRead));
    return true;
  };
  detail::e2eHandoff<inbound> received(detail::kE2EReceivedAhead);
  const base::Signal receiver_done;
  base::Error receiver_started = base::Go(tasks, "e2e-receiver", [&] {
    for (;;) {
      inbound in;
      base::Result<netadapter::WsMessageReader> next = c.ws->NextReader();
      if (!next) {
        in.err = next.error();
        in.readFailed = true;
        (void)received.put(std::move(in));
        break;
      }
      if (c.session->AuthenticatedOrPaired()) c.ws->SetReadDeadline(clock_.Now().Add(kE2EIdleRead));
      e2e::WSMessageReader reader(std::move(*next));
      base::Result<e2e::HeldBytes> frame = c.session->ReadInboundEncoded(&reader, kE2EReadLimit);
      if (frame) {
        in.frame = std::move(*frame);
      } else {
        in.err = frame.error();
      }
      if (in.frame &&
          (!overlap || (in.frame->Bytes.size() <= detail::kE2EInlineDispatchBytes && received.consumerIdle()))) {
        if (!dispatch(in)) break;
        continue;
      }
      // After a frame that failed to read, nothing more is read.
      const bool last = static_cast<bool>(in.err);
      if (!received.put(std::move(in)) || last) break;
    }
    received.finish();
    receiver_done.Fire();
  });
  base::Error read_err;
  if (receiver_started) {
    read_err = receiver_started;
    received.finish();
    receiver_done.Fire();
  }
  std::vector<inbound> batch;
  for (bool open = true; open && received.take(batch); batch.clear()) {
    for (inbound& in : batch) {
      if (!open) break;  // the rest is dropped, each frame's charge with it
      if (in.readFailed) {
        read_err = in.err;
        open = false;
      } else {
        open = dispatch(in);
      }
    }
  }
  batch.clear();
  received.abandon();
  if (read_err) {
    life.noteRead(ctx.Err() && !base::As<netadapter::CloseError>(read_err) ? ctx.Err() : read_err);
    c.suppressed.Fire();
  }
  cancel();
  writer_done.Wait();
  // Ends a read the receiver may still wait in (the writer closed the
  // connection already unless it never ran).
  c.ws->Close();
  receiver_done.Wait();
  watcher_done.Wait();
  tasks.Wait();
  (void)stop_note();
  finishSessionLog(c);
}

void e2eGatewayHandler::finishSessionLog(conn& c) {
  detail::e2eSessionLife& life = *c.life;
  if (std::optional<std::string> device = c.session->ManagedDeviceID()) life.logManagedAuth(*device);
  const detail::e2eSessionLife::classification k = life.classify();
  const applog::StructuredLogger& l = *life.log();
  if (life.authed()) {
    const int64_t ms = clock_.Now().Sub(life.opened()).Milliseconds();
    std::vector<applog::Attr> attrs = {{"reason", k.reason},          {"duration_ms", ms},
                                       {"recv_frames", life.recvFrames()}, {"send_frames", life.sendFrames()},
                                       {"recv_bytes", life.recvBytes()},   {"send_bytes", life.sendBytes()}};
    if (k.code != 0) attrs.emplace_back("close_code", k.code);
    if (!k.detail.empty()) attrs.emplace_back("detail", k.detail);
    l.With(std::move(attrs))->Info("e2e session close");
  } else if (c.session->IssuanceCompleted()) {
    l.Debug("e2e session close", {{"reason", k.reason}, {"close_code", k.code}, {"detail", k.detail}});
  } else {
    logUnauthenticated(life.remote(), &l, "preauth_rejected");
  }
}

}  // namespace corvanta::relayagent
