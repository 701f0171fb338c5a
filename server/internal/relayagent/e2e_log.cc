// The session log of the /e2e endpoint: ids, the per-connection record and
// its close classification.
#include <atomic>

#include "base/encoding/encoding.h"
#include "base/error/io.h"
#include "base/format/format.h"
#include "base/rand/rand.h"
#include "server/internal/relayagent/e2e.h"

namespace corvanta::relayagent::detail {

namespace {

int detailRank(std::string_view d) {
  if (d == "revoked") return 50;
  if (d == "dispatch") return 30;
  if (d == "protocol") return 20;
  if (d == "ctx_cancel") return 10;
  if (d == "auth_terminal") return 5;
  return 0;
}

}  // namespace

std::string newE2ESessionID(const applog::StructuredLogger* log) {
  // A process-wide fallback that never repeats; never destroyed.
  static std::atomic<uint64_t>& fallback = *new std::atomic<uint64_t>(0);
  unsigned char b[4];
  if (base::Error err = base::rand::Fill(b, sizeof b)) {
    if (log != nullptr) log->Error("e2e session id entropy failed", {{"err", err}});
    return base::Sprintf("f%x", fallback.fetch_add(1) + 1);
  }
  return base::encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

bool e2eErrTimeout(const base::Error& err) {
  return base::Is(err, netadapter::ErrTimeout) || base::Is(err, base::ErrDeadlineExceeded);
}

e2eSessionLife::e2eSessionLife(std::shared_ptr<const applog::StructuredLogger> log, const base::Clock& clock,
                               std::string remote, std::string entry)
    : log_(log ? std::move(log) : applog::DefaultStructured()),
      clock_(clock),
      remote_(remote.empty() ? std::string("unknown") : std::move(remote)),
      entry_(std::move(entry)),
      opened_(clock.Now()) {}

void e2eSessionLife::addRecv(int64_t bytes) {
  recvFrames_.fetch_add(1);
  recvBytes_.fetch_add(bytes);
}

void e2eSessionLife::addSend(int64_t bytes) {
  sendFrames_.fetch_add(1);
  sendBytes_.fetch_add(bytes);
}

void e2eSessionLife::setServer(std::string_view detail) {
  if (detail.empty()) return;
  std::lock_guard lock(mu_);
  if (detailRank(detail) >= detailRank(obs_.ServerDetail)) obs_.ServerDetail = std::string(detail);
}

void e2eSessionLife::setWriteFailed() {
  std::lock_guard lock(mu_);
  obs_.WriteFailed = true;
}

void e2eSessionLife::noteRead(const base::Error& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  if (const auto* ce = base::As<netadapter::CloseError>(err)) {
    if (ce->code() == netadapter::kCloseAbnormal) {
      obs_.ReadFailed = true;
    } else {
      obs_.PeerClosed = true;
      obs_.PeerCode = ce->code();
    }
  } else if (e2eErrTimeout(err)) {
    obs_.ReadTimeout = true;
  } else if (base::Is(err, base::ErrCanceled)) {
    if (detailRank(obs_.ServerDetail) <= 10) obs_.ServerDetail = "ctx_cancel";
  } else {
    obs_.ReadFailed = true;
  }
}

e2eSessionLife::classification e2eSessionLife::classify() {
  e2eCloseObservation o;
  {
    std::lock_guard lock(mu_);
    o = obs_;
  }
  o.Managed = authed_.load();
  if (!o.ServerDetail.empty()) return {"server_close", 0, o.ServerDetail};
  if (o.PeerClosed) return {"peer_close", o.PeerCode, ""};
  if (o.WriteFailed) return {"write_error", 0, ""};
  if (o.ReadTimeout) return {"read_deadline", 0, o.Managed ? "heartbeat_or_idle" : ""};
  if (o.ReadFailed) return {"read_error", 0, ""};
  return {"server_close", 0, "ctx_cancel"};
}

void e2eSessionLife::logManagedAuth(std::string_view device_id) {
  if (device_id.empty()) return;
  std::call_once(authOnce_, [&] {
    authed_.store(true);
    log_->Info("e2e session open", {{"remote", remote_}, {"entry", entry_}, {"at", opened_}});
    log_->Info("e2e handshake complete", {{"at", handshakeAt_}});
    log_->Info("e2e device authenticated", {{"device_id", device_id}});
  });
}

void e2eNoteDispatchErr(e2eSessionLife* life, const base::Error& err) {
  if (life == nullptr || !err) return;
  // Errors of the connection itself (the WebSocket layer's own all say so).
  const bool network = e2eErrTimeout(err) || base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF) ||
                       base::Is(err, netadapter::ErrClosedConn) || base::As<netadapter::CloseError>(err) != nullptr ||
                       err.Message().starts_with("websocket: ");
  if (network) {
    life->noteRead(err);
    return;
  }
  life->setServer("dispatch");
}

}  // namespace corvanta::relayagent::detail
