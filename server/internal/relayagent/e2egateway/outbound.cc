// Outbound queues, fragmentation and sealing of a session: handlers enqueue
// logical messages (encoded and charged to the budget on their own task),
// the single writer takes them with NextOutbound, heartbeats first, then
// `normal` with one `download` payload after every eight, cutting logical
// containers over 256 KiB into pieces.
#include <algorithm>
#include <array>

#include "base/error/io.h"
#include "base/format/format.h"
#include "base/sync/defer.h"
#include "base/sync/timer.h"
#include "server/internal/relayagent/e2egateway/session.h"

namespace corvanta::relayagent::e2egateway {

using detail::byteLease;
using detail::outboundCursor;
using detail::outboundPayload;
using detail::outboundQueue;

namespace detail {

namespace {

// The metadata's fourteen string fields, in wire order.
std::array<const std::string*, 14> stringFields(const e2eproto::E2ELogicalMetadata& md) {
  return {&md.Id,    &md.Token,           &md.AuthScheme,  &md.DeviceId,    &md.DeviceToken,
          &md.Proof, &md.DevicePublicKey, &md.DeviceLabel, &md.PairingCode, &md.Principal,
          &md.Code,  &md.Method,          &md.Path,        &md.CloseReason};
}

}  // namespace

std::optional<int64_t> logicalEncodedUpperBound(const e2eproto::E2ELogicalMetadata& md,
                                                std::optional<std::string_view> body) {
  constexpr int64_t kCeiling = 134'217'728;
  int64_t total = 165;
  bool ok = true;
  auto add = [&](size_t v) {
    if (!ok || static_cast<int64_t>(v) > kCeiling - total) {
      ok = false;
      return;
    }
    total += static_cast<int64_t>(v);
  };
  for (const std::string* f : stringFields(md)) {
    add(f->size());
    add(20);
  }
  add(body ? body->size() : 0);
  for (const e2eproto::E2ELogicalHeader& h : md.Headers) {
    add(h.Name.size());
    add(40);
    for (const std::string& v : h.Values) {
      add(v.size());
      add(20);
    }
  }
  if (!ok) return std::nullopt;
  return total;
}

int64_t logicalMetadataBytes(const e2eproto::E2ELogicalMetadata& md) {
  int64_t total = 256;
  for (const std::string* f : stringFields(md)) {
    total += static_cast<int64_t>(f->size());
  }
  for (const e2eproto::E2ELogicalHeader& h : md.Headers) {
    total += static_cast<int64_t>(h.Name.size()) + 64;
    for (const std::string& v : h.Values) total += static_cast<int64_t>(v.size()) + 16;
  }
  return total;
}

base::Duration effectiveWait(const base::Clock& clock, base::Duration wait, base::Time deadline) {
  if (deadline.IsZero()) return wait;
  const base::Duration left = deadline.Sub(clock.Now());
  return left < wait ? left : wait;
}

}  // namespace detail

base::Error Session::enqueueLogical(const base::Context& ctx, uint64_t stream_id,
                                    const e2eproto::E2ELogicalMetadata& md, std::optional<std::string_view> body,
                                    base::Time deadline) {
  return enqueueLogicalKindQueueWaitAfterWrite(ctx, outboundQueue::kNormal, e2eproto::kKindLogical, stream_id,
                                               base::Duration(), 0, nullptr, md, body, deadline);
}

base::Error Session::enqueueLogicalWait(const base::Context& ctx, uint64_t stream_id,
                                        const e2eproto::E2ELogicalMetadata& md, std::optional<std::string_view> body,
                                        base::Duration wait, base::Time deadline) {
  return enqueueLogicalKindQueueWaitAfterWrite(ctx, outboundQueue::kNormal, e2eproto::kKindLogical, stream_id, wait, 0,
                                               nullptr, md, body, deadline);
}

base::Error Session::enqueueError(const base::Context& ctx, uint64_t stream_id, std::string_view reason,
                                  base::Time deadline) {
  e2eproto::E2ELogicalMetadata md;
  md.Type = e2eproto::E2ELogicalType::kError;
  md.CloseCode = 1008;
  md.CloseReason = std::string(reason);
  return enqueueLogicalKindQueueWaitAfterWrite(ctx, outboundQueue::kNormal, e2eproto::kKindControl, stream_id,
                                               base::Duration(), 0, nullptr, md, std::nullopt, deadline);
}

base::Error Session::enqueueTerminalLogical(const base::Context& ctx, uint64_t stream_id,
                                            const e2eproto::E2ELogicalMetadata& md,
                                            std::optional<std::string_view> body, base::Time deadline) {
  base::Error err =
      enqueueLogicalKindQueueWaitAfterWrite(ctx, outboundQueue::kNormal, e2eproto::kKindLogical, stream_id,
                                            base::Duration(), 0, [this] { requestOuterClose(); }, md, body, deadline);
  if (err) requestOuterClose();
  return err;
}

base::Error Session::enqueueRefusal() {
  std::lock_guard lock(mu_);
  if (!security_->handshakeReady()) return ErrInvalidHandshake;
  if (closing_) return base::ErrEOF;
  return {};
}

base::Error Session::enqueueWSContainerWithReservation(const base::Context& ctx, uint64_t stream_id,
                                                       std::string container, size_t header_size, int64_t reserved,
                                                       base::Time deadline) {
  if (reserved < 0) return ErrBackpressure;
  int64_t held = reserved;
  auto fail = [&](const base::Error& err) {
    releaseBufferedBytes(held);
    return err;
  };
  if (base::Error err = enqueueRefusal()) return fail(err);
  if (header_size > container.size()) return fail(e2eproto::ErrInvalidLogicalContainer);
  if (base::Error err = e2eproto::CheckLogicalSize(header_size, container.size() - header_size,
                                                   e2eproto::kDirectionServerToClient)) {
    return fail(err);
  }
  // Charged as an encoded container is (twice its length), on top of the
  // reservation that holds the container itself.
  const auto length = static_cast<int64_t>(container.size());
  if (length > kMaxOutboundContainer) return fail(ErrResponseTooLarge);
  if (!reserveBufferedBytes(2 * length)) return fail(ErrBackpressure);
  held += 2 * length;
  return enqueueQueueWaitInternalAfterWrite(ctx, outboundQueue::kNormal, e2eproto::kKindLogical, stream_id,
                                            std::make_shared<const std::string>(std::move(container)),
                                            kWSMessageQueueWait, held, false, nullptr, deadline);
}

base::Error Session::enqueueLogicalKindQueueWaitAfterWrite(const base::Context& ctx, outboundQueue queue, uint8_t kind,
                                                           uint64_t stream_id, base::Duration wait, int64_t reserved,
                                                           std::function<void()> after_write,
                                                           const e2eproto::E2ELogicalMetadata& md,
                                                           std::optional<std::string_view> body,
                                                           base::Time deadline) {
  if (reserved < 0) return ErrBackpressure;
  // Given back on every failure before the internal enqueue owns it.
  int64_t held = reserved;
  auto fail = [&](const base::Error& err) {
    releaseBufferedBytes(held);
    return err;
  };
  if (base::Error err = enqueueRefusal()) return fail(err);
  const std::optional<int64_t> bound = detail::logicalEncodedUpperBound(md, body);
  if (!bound || *bound > kMaxOutboundUpperBound) return fail(ErrResponseTooLarge);
  if (!reserveBufferedBytes(2 * *bound)) return fail(ErrBackpressure);
  held += 2 * *bound;
  base::Result<std::string> encoded =
      e2eproto::EncodeLogicalFrame(md, body, e2eproto::kDirectionServerToClient);
  if (!encoded) return fail(encoded.error());
  const auto length = static_cast<int64_t>(encoded->size());
  if (length > *bound) {
    if (!reserveBufferedBytes(2 * (length - *bound))) return fail(ErrBackpressure);
  } else {
    releaseBufferedBytes(2 * (*bound - length));
  }
  held = reserved + 2 * length;
  if (length > kMaxOutboundContainer) return fail(ErrResponseTooLarge);
  return enqueueQueueWaitInternalAfterWrite(ctx, queue, kind, stream_id,
                                            std::make_shared<const std::string>(std::move(*encoded)), wait, held,
                                            false, std::move(after_write), deadline);
}

base::Error Session::enqueueQueueWaitInternalAfterWrite(const base::Context& ctx, outboundQueue queue, uint8_t kind,
                                                        uint64_t stream_id,
                                                        std::shared_ptr<const std::string> plaintext,
                                                        base::Duration wait, int64_t held, bool grow,
                                                        std::function<void()> after_write, base::Time deadline) {
  if (held < 0) return ErrBackpressure;
  auto lease = std::make_shared<byteLease>(resources_, held);
  auto fail = [&](const base::Error& err) {
    lease->Release();
    return err;
  };
  const size_t n = plaintext ? plaintext->size() : 0;
  if (static_cast<int64_t>(n) > kMaxOutboundContainer) return fail(ErrResponseTooLarge);
  {
    std::lock_guard lock(mu_);
    if (!security_->handshakeReady()) return fail(ErrInvalidHandshake);
    if (closing_ || !beginEnqueue()) return fail(base::ErrEOF);
  }
  base::Defer registered{[this] { endEnqueue(); }};
  if (grow && !lease->Grow(static_cast<int64_t>(n))) return fail(ErrBackpressure);

  auto payload = std::make_shared<outboundPayload>();
  payload->kind = kind;
  payload->streamID = stream_id;
  payload->plaintext = plaintext ? std::move(plaintext) : std::make_shared<const std::string>();
  payload->bytes = lease;
  payload->afterWrite = std::move(after_write);
  const base::Chan<std::shared_ptr<outboundPayload>>& q = queueFor(queue);

  int chosen = base::TrySelect({q.SendCase(payload), base::SignalCase(ctx.Done()), base::SignalCase(closed_)});
  if (chosen < 0) {
    const base::Duration w = detail::effectiveWait(clock(), wait, deadline);
    if (w <= base::Duration()) return fail(ErrBackpressure);
    if (w == kWaitForever) {
      chosen = base::Select({q.SendCase(payload), base::SignalCase(ctx.Done()), base::SignalCase(closed_)});
    } else {
      base::Timer timer = base::NewTimer(clock(), w);
      chosen = base::Select({q.SendCase(payload), base::SignalCase(ctx.Done()), base::SignalCase(closed_),
                             timer.C().RecvCase()});
      (void)timer.Stop();
    }
  }
  switch (chosen) {
    case 0:
      return {};
    case 1:
      return fail(ctx.Err());
    case 2:
      return fail(base::ErrEOF);
    default:
      return fail(ErrBackpressure);
  }
}

bool Session::beginEnqueue() {
  std::lock_guard lock(queuesMu_);
  if (queuesClosing_) return false;
  ++enqueues_;
  return true;
}

void Session::endEnqueue() {
  bool idle;
  {
    std::lock_guard lock(queuesMu_);
    idle = --enqueues_ == 0 && queuesClosing_;
  }
  if (idle) enqueuesIdle_.Fire();
}

void Session::beginCloseQueues() {
  bool idle;
  {
    std::lock_guard lock(queuesMu_);
    queuesClosing_ = true;
    idle = enqueues_ == 0;
  }
  if (idle) enqueuesIdle_.Fire();
  queuesDone_.Fire();
}

void Session::waitAndDrain() {
  enqueuesIdle_.Wait();
  for (const auto* q : {&normal_, &download_}) {
    while (std::optional<std::shared_ptr<outboundPayload>> p = q->TryRecv()) (*p)->release();
  }
}

std::shared_ptr<outboundPayload> Session::takePendingHeartbeat() {
  uint8_t kind;
  if (heartbeat_->takePong()) {
    kind = e2eproto::kKindPong;
  } else if (heartbeat_->takePing()) {
    kind = e2eproto::kKindPing;
  } else {
    return nullptr;
  }
  auto p = std::make_shared<outboundPayload>();
  p->kind = kind;
  p->plaintext = std::make_shared<const std::string>();
  return p;
}

base::Result<std::shared_ptr<outboundPayload>> Session::next(const base::Context& ctx) {
  for (;;) {
    if (std::shared_ptr<outboundPayload> hb = takePendingHeartbeat()) return hb;
    if (normalBurst_ >= kNormalBurst) {
      if (auto p = download_.TryRecv()) {
        normalBurst_ = 0;
        return std::move(*p);
      }
    }
    if (auto p = normal_.TryRecv()) {
      normalBurst_ = std::min(normalBurst_ + 1, kNormalBurst);
      return std::move(*p);
    }
    if (auto p = download_.TryRecv()) {
      normalBurst_ = 0;
      return std::move(*p);
    }
    std::optional<std::shared_ptr<outboundPayload>> from_normal, from_download;
    const int chosen = base::Select({base::SignalCase(ctx.Done()), base::SignalCase(queuesDone_),
                                     heartbeat_->wakeChan().RecvCase(), download_.RecvCase(&from_download),
                                     normal_.RecvCase(&from_normal)});
    switch (chosen) {
      case 0:
        return ctx.Err();
      case 1:
        return base::ErrEOF;
      case 2:
        continue;
      case 3:
        normalBurst_ = 0;
        return std::move(*from_download);
      default:
        normalBurst_ = std::min(normalBurst_ + 1, kNormalBurst);
        return std::move(*from_normal);
    }
  }
}

base::Result<HeldBytes> Session::NextOutbound(const base::Context& ctx) {
  for (;;) {
    std::shared_ptr<outboundCursor> cursor = currentOutboundCursor();
    if (!cursor) {
      base::Result<std::shared_ptr<outboundPayload>> p = next(ctx);
      if (!p) return p.error();
      const std::shared_ptr<outboundPayload>& payload = *p;
      if (payload->kind != e2eproto::kKindLogical || payload->plaintext->size() <= kFragmentPieceSize) {
        base::Result<HeldBytes> frame = sealWholePayload(payload);
        if (frame && payload->kind != e2eproto::kKindPing && payload->kind != e2eproto::kKindPong) {
          heartbeat_->noteDataSent();
        }
        return frame;
      }
      setOutboundCursor(std::make_shared<outboundCursor>(outboundCursor{payload, 0}));
      continue;
    }
    // A heartbeat waits for at most one piece.
    if (std::shared_ptr<outboundPayload> hb = takePendingHeartbeat()) return sealWholePayload(hb);
    base::Result<HeldBytes> frame = sealFragmentPiece(cursor);
    if (!frame) {
      abortOutboundCursor(cursor);
      return frame.error();
    }
    if (!currentOutboundCursor()) heartbeat_->noteDataSent();
    return frame;
  }
}

bool Session::OutboundReady() {
  return currentOutboundCursor() != nullptr || normal_.Len() > 0 || download_.Len() > 0;
}

base::Result<HeldBytes> Session::sealWholePayload(const std::shared_ptr<outboundPayload>& p) {
  base::Result<sealed> s = sealOutboundFrame(p->kind, p->streamID, p->bytes.get(), p->kind, *p->plaintext);
  if (!s) {
    p->release();
    return s.error();
  }
  return HeldBytes{std::move(s->frame), Release([p] { p->release(); })};
}

base::Result<HeldBytes> Session::sealFragmentPiece(const std::shared_ptr<outboundCursor>& c) {
  const std::shared_ptr<outboundPayload> payload = c->payload;
  const std::string& plain = *payload->plaintext;
  const size_t p = std::min(kFragmentPieceSize, plain.size() - c->offset);
  const std::string_view piece = std::string_view(plain).substr(c->offset, p);
  const bool last = c->offset + p == plain.size();
  uint8_t frame_kind = e2eproto::kKindFragment;
  if (last) {
    frame_kind = e2eproto::kKindLogical;
    std::lock_guard lock(outboundCursorMu_);
    if (outboundCursor_ == c) outboundCursor_.reset();
  } else {
    c->offset += p;
  }
  base::Result<sealed> s =
      sealOutboundFrame(e2eproto::kKindLogical, payload->streamID, payload->bytes.get(), frame_kind, piece);
  if (!s) return s.error();
  if (last) return HeldBytes{std::move(s->frame), Release([c] { c->release(); })};
  std::shared_ptr<byteLease> lease = payload->bytes;
  const int64_t b = s->reserved;
  return HeldBytes{std::move(s->frame), Release([lease, b] { (void)lease->ReleaseN(b); })};
}

base::Result<Session::sealed> Session::sealOutboundFrame(uint8_t payload_kind, uint64_t stream_id, byteLease* lease,
                                                         uint8_t frame_kind, std::string_view piece) {
  const bool heartbeat = payload_kind == e2eproto::kKindPing || payload_kind == e2eproto::kKindPong;
  const int64_t b = heartbeat ? 0 : 2 * static_cast<int64_t>(piece.size()) + kSealOverhead;
  if (!heartbeat && (lease == nullptr || !lease->Grow(b))) return ErrBackpressure;
  auto give_back = [&] {
    if (!heartbeat) (void)lease->ReleaseN(b);
  };
  std::shared_ptr<Crypto> crypto = security_->crypto();
  if (!crypto) {
    give_back();
    return ErrInvalidHandshake;
  }
  base::Result<Crypto::Sealed> out = crypto->Seal(frame_kind, stream_id, piece);
  if (!out) {
    give_back();
    return out.error();
  }
  const size_t want = piece.size() + kHeartbeatFrameSize;
  if (out->Encoded.size() != want) {
    give_back();
    return base::Errorf("encoded frame size mismatch: got %d want %d", out->Encoded.size(), want);
  }
  return sealed{std::move(out->Encoded), b};
}

std::shared_ptr<outboundCursor> Session::currentOutboundCursor() {
  std::lock_guard lock(outboundCursorMu_);
  return outboundCursor_;
}

void Session::setOutboundCursor(std::shared_ptr<outboundCursor> c) {
  std::lock_guard lock(outboundCursorMu_);
  outboundCursor_ = std::move(c);
}

void Session::abortOutboundCursor(const std::shared_ptr<outboundCursor>& c) {
  {
    std::lock_guard lock(outboundCursorMu_);
    if (outboundCursor_ == c) outboundCursor_.reset();
  }
  c->release();
}

void Session::releaseOutboundCursor() {
  std::shared_ptr<outboundCursor> c;
  {
    std::lock_guard lock(outboundCursorMu_);
    c = std::move(outboundCursor_);
    outboundCursor_.reset();
  }
  if (c) c->release();
}

void Session::releaseFragments() {
  releaseOutboundCursor();
  releaseInboundFragment();
}

}  // namespace corvanta::relayagent::e2egateway
