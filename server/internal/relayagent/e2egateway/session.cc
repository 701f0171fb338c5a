#include "server/internal/relayagent/e2egateway/session.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/encoding/encoding.h"
#include "base/error/io.h"
#include "base/format/format.h"
#include "base/sync/defer.h"
#include "base/text/text.h"

namespace corvanta::relayagent::e2egateway {

using detail::byteLease;
using detail::sessionAuthState;
using e2eproto::E2ELogicalType;

namespace {

// Above this frame size the dispatch reservation is one byte more than any
// budget grants.
constexpr int64_t kLargestReservableFrame = 11'010'048;
constexpr int64_t kDispatchSlack = 524'288;

int64_t DispatchReservation(size_t n) {
  if (static_cast<int64_t>(n) > kLargestReservableFrame) return kMaxReservationBytes + 1;
  return 3 * static_cast<int64_t>(n) + kDispatchSlack;
}

// Reads until `want` bytes are in or the reader fails; the error is the
// reader's (ErrEOF at the end of the message).
struct readOutcome {
  size_t n = 0;
  base::Error err;
};
readOutcome ReadFull(MessageReader* r, char* p, size_t want) {
  size_t n = 0;
  while (n < want) {
    base::Result<size_t> got = r->Read(std::span<char>(p + n, want - n));
    if (!got) return {n, got.error()};
    n += *got;
  }
  return {n, base::Error()};
}

// After a full buffer: the message must end here. Nothing, or the reader's
// error other than the end of the message.
base::Error ExpectEndOfMessage(MessageReader* r) {
  char extra;
  base::Result<size_t> got = r->Read(std::span<char>(&extra, 1));
  if (got) return ErrInboundFrameTooLarge;
  if (got.error() == base::ErrEOF) return {};
  return got.error();
}

base::Error ValidateLogicalWSPayload(const e2eproto::LogicalFrameView& f) {
  const E2ELogicalType type = f.Metadata.Type;
  const bool open_with_body = type == E2ELogicalType::kWSOpen && f.Body.has_value();
  if (type != E2ELogicalType::kWSMessage && !open_with_body) return {};
  int32_t mt = f.Metadata.MessageType;
  if (type == E2ELogicalType::kWSOpen && mt == 0) mt = 1;
  switch (mt) {
    case 0:
      return e2eproto::ErrInvalidLogicalContainer;
    case 1:
      if (f.Body && !base::text::ValidUTF8(*f.Body)) return e2eproto::ErrInvalidLogicalContainer;
      return {};
    case 2:
      return {};
    default:
      return ErrUnknownWSMessageType;
  }
}

}  // namespace

void detail::outboundPayload::release() {
  if (released_.exchange(true)) return;
  if (bytes) bytes->Release();
  if (afterWrite) afterWrite();
}

std::shared_ptr<Session> NewSession(SessionConfig cfg) { return std::shared_ptr<Session>(new Session(std::move(cfg))); }

Session::Session(SessionConfig cfg)
    : log_(cfg.Log ? std::move(cfg.Log) : applog::DefaultStructured()),
      security_(std::make_unique<detail::sessionSecurity>(std::move(cfg.Identity), std::move(cfg.Authenticator), log_,
                                                          cfg.Clock, cfg.RevalidationInterval)),
      resources_(std::make_shared<detail::resourceScheduler>(
          security_.get(), cfg.Budget != nullptr ? cfg.Budget : &ProcessBudget::Default())),
      handler_(std::move(cfg.Handler)),
      heartbeat_(std::make_shared<detail::writerHeartbeat>(
          security_->clock(), detail::kHeartbeatInterval, detail::kHeartbeatProbeInterval,
          [sec = security_.get()] { return sec->state() == sessionAuthState::kAuthenticated; })) {
  // The revocation runs on the revalidation task that fires it, which Close joins.
  revokedWatch_ = security_->revoked().OnFire([this] { handleSecurityRevocation(); });
}

Session::~Session() { Close(); }

base::Result<std::string> Session::Handshake(std::string_view client_hello, HandshakeOptions opts) {
  base::Result<e2eproto::ClientHello> hello = DecodeClientHello(client_hello);
  if (!hello) return hello.error();
  ServerHandshake hs;
  hs.EphemeralPrivateKey = std::move(opts.EphemeralPrivateKey);
  hs.ServerNonce = std::move(opts.ServerNonce);
  hs.AuthCapability = std::move(opts.AuthCapability);
  hs.TerminalCapability = std::move(opts.TerminalCapability);
  const std::vector<std::string>& ext = hello->Capabilities.Extensions;
  if (std::find(ext.begin(), ext.end(), kExtensionAuthCapability) != ext.end()) {
    auto* provider = dynamic_cast<pairingauth::CapabilityProvider*>(&security_->authenticator());
    if (provider == nullptr) return ErrInvalidHandshake;
    base::Result<pairingproto::ServerAuthCapability> cap =
        provider->AuthCapability(base::Background(), base::encoding::HexEncode(security_->identity().Fingerprint));
    if (!cap) return cap.error();
    hs.AuthCapability = std::move(*cap);
  }
  if (base::Error err = security_->handshake(client_hello, hs)) return err;
  return std::move(hs.ServerHelloBytes);
}

base::Result<Session::boundedMessage> Session::readBounded(MessageReader* r, int64_t max, std::string prefix) {
  if (r == nullptr || max <= 0 || max > kMaxInboundMessageBytes) return ErrInboundFrameTooLarge;
  // The whole bound is charged before a byte is read; the buffer grows as
  // bytes arrive, so a short message costs no large allocation.
  const size_t base = prefix.size();
  auto lease = std::make_shared<byteLease>(resources_, 0);
  if (!lease->Grow(max + static_cast<int64_t>(base))) return ErrBackpressure;
  constexpr size_t kFirstBuffer = 16'384;
  // An announced size sizes a buffer up to this; past it the buffer grows
  // with the bytes that arrive.
  constexpr uint64_t kLargestHint = 1 << 20;
  const auto bound = static_cast<size_t>(max);
  std::string buf = std::move(prefix);
  size_t n = 0, room = 0;  // message bytes in buf, and room for them
  base::Error err;
  for (;;) {
    if (n == room) {
      if (n == bound) {
        err = ExpectEndOfMessage(r);
        break;
      }
      // A full buffer is grown only once more bytes arrive: a message that
      // fills it exactly keeps it as it is, without a larger allocation
      // (fresh pages are dear) and without the exact copy below.
      size_t probed = 0;
      std::array<char, 4096> probe;
      if (n > 0) {
        base::Result<size_t> got = r->Read(std::span<char>(probe.data(), std::min(probe.size(), bound - n)));
        if (!got) {
          if (got.error() != base::ErrEOF) err = got.error();
          break;
        }
        probed = *got;
      }
      // The frame's announced size makes a whole single-frame message one
      // allocation of its exact size; a peer announcing more than it sends
      // costs no more than the bound charged above.
      const auto hint = static_cast<size_t>(std::min(r->SizeHint(), kLargestHint));
      size_t want = n == 0 && hint > 0 ? hint : std::max({kFirstBuffer, 2 * n, n + probed + hint});
      room = std::min(bound, want);
      buf.resize(base + room);
      std::memcpy(buf.data() + base + n, probe.data(), probed);
      n += probed;
      continue;
    }
    base::Result<size_t> got = r->Read(std::span<char>(buf.data() + base + n, room - n));
    if (!got) {
      if (got.error() != base::ErrEOF) err = got.error();
      break;
    }
    n += *got;
  }
  if (err) {
    lease->Release();
    return err;
  }
  const size_t total = base + n;
  if (buf.capacity() != total) {
    // An exact copy, so that the memory kept is what the lease holds;
    // charged while both exist.
    if (!lease->Grow(static_cast<int64_t>(total))) {
      lease->Release();
      return ErrBackpressure;
    }
    std::string copy = buf.substr(0, total);
    std::string().swap(buf);
    buf = std::move(copy);
  }
  if (!lease->ShrinkTo(static_cast<int64_t>(total))) {
    lease->Release();
    return ErrBackpressure;
  }
  return boundedMessage{std::move(buf), std::move(lease)};
}

base::Result<HeldBytes> Session::ReadBoundedMessage(MessageReader* r, int64_t max) {
  base::Result<boundedMessage> m = readBounded(r, max);
  if (!m) return m.error();
  return HeldBytes{std::move(m->bytes), Release([lease = std::move(m->lease)] { lease->Release(); })};
}

base::Result<std::string> Session::readExactInboundFrame(MessageReader* r, std::string header, size_t size) {
  std::string frame = std::move(header);
  const size_t have = frame.size();
  frame.resize(size);
  const readOutcome got = ReadFull(r, frame.data() + have, size - have);
  if (got.err) return got.err;
  if (base::Error err = ExpectEndOfMessage(r)) return err;
  return frame;
}

base::Result<HeldBytes> Session::ReadInboundEncoded(MessageReader* r, int64_t max) {
  if (r == nullptr || max < static_cast<int64_t>(e2eproto::kFrameHeaderSize) || max > kMaxInboundMessageBytes) {
    return ErrInboundFrameTooLarge;
  }
  std::string header(e2eproto::kFrameHeaderSize, '\0');
  if (const readOutcome got = ReadFull(r, header.data(), header.size()); got.err) return got.err;
  base::Result<size_t> size = e2eproto::EncodedFrameSize(header);
  if (!size) return size.error();
  if (static_cast<int64_t>(*size) > max) return ErrInboundFrameTooLarge;
  const auto kind = static_cast<uint8_t>(header[1]);
  if (kind == e2eproto::kKindPing || kind == e2eproto::kKindPong) {
    // Heartbeats are never charged, so they work when the budget is exhausted.
    if (*size != kHeartbeatFrameSize) return ErrHeartbeatFrameInvalid;
    base::Result<std::string> frame = readExactInboundFrame(r, std::move(header), *size);
    if (!frame) return frame.error();
    return HeldBytes{std::move(*frame), Release()};
  }
  auto lease = std::make_shared<byteLease>(resources_, 0);
  if (!lease->Grow(max)) return ErrBackpressure;
  base::Result<std::string> frame = readExactInboundFrame(r, std::move(header), *size);
  if (!frame) {
    lease->Release();
    return frame.error();
  }
  if (!lease->ShrinkTo(static_cast<int64_t>(*size))) {
    lease->Release();
    return ErrBackpressure;
  }
  return HeldBytes{std::move(*frame), Release([lease] { lease->Release(); })};
}

base::Error Session::DispatchEncoded(const base::Context& ctx, std::string_view frame) {
  std::string copy(frame);
  return DispatchEncodedInPlace(ctx, copy);
}

base::Error Session::DispatchEncodedInPlace(const base::Context& ctx, std::span<char> frame) {
  const base::Time deadline = clock().Now().Add(kDispatchDeadline);
  const bool heartbeat = frame.size() >= e2eproto::kFrameHeaderSize &&
                         (static_cast<uint8_t>(frame[1]) == e2eproto::kKindPing ||
                          static_cast<uint8_t>(frame[1]) == e2eproto::kKindPong);
  if (heartbeat && frame.size() != kHeartbeatFrameSize) return ErrHeartbeatFrameInvalid;
  int64_t reserved = 0;
  if (!heartbeat) {
    reserved = DispatchReservation(frame.size());
    if (!reserveBufferedBytes(reserved)) return ErrBackpressure;
  }
  base::Defer give_back{[this, reserved] { releaseBufferedBytes(reserved); }};

  std::shared_ptr<Crypto> crypto = security_->crypto();
  if (!crypto) return ErrInvalidHandshake;
  base::Result<Crypto::OpenedView> opened = crypto->OpenEncodedInPlace(frame);
  if (!opened) return opened.error();
  const uint8_t kind = opened->Frame.Kind;
  const uint64_t stream_id = opened->Frame.StreamID;
  const sessionAuthState state = security_->state();
  if (state == sessionAuthState::kPreAuth && kind != e2eproto::kKindLogical) return ErrPreAuthKindForbidden;

  switch (kind) {
    case e2eproto::kKindLogical: {
      base::Result<std::optional<HeldBytes>> completed = completeInboundFragment(opened->Plaintext);
      if (!completed) return completed.error();
      if (!*completed) return dispatchLogical(ctx, stream_id, opened->Plaintext, deadline);
      HeldBytes container = std::move(**completed);
      const int64_t more = DispatchReservation(container.Bytes.size());
      if (!reserveBufferedBytes(more)) return ErrBackpressure;
      base::Defer give_back_more{[this, more] { releaseBufferedBytes(more); }};
      return dispatchLogical(ctx, stream_id, container.Bytes, deadline);
    }
    case e2eproto::kKindControl:
      if (reassemblyInProgress()) return e2eproto::ErrUnexpectedFragmentKind;
      return enqueueQueueWaitInternalAfterWrite(ctx, detail::outboundQueue::kNormal, e2eproto::kKindControl,
                                                stream_id, std::make_shared<const std::string>(), kControlReplyWait,
                                                0, true, nullptr, deadline);
    case e2eproto::kKindPing:
      if (state == sessionAuthState::kAuthenticated) heartbeat_->markPongOwed();
      return {};
    case e2eproto::kKindPong:
      heartbeat_->notePong();
      return {};
    case e2eproto::kKindFragment:
      return appendInboundFragment(opened->Plaintext);
    default:
      if (reassemblyInProgress()) return e2eproto::ErrUnexpectedFragmentKind;
      return ErrUnknownLogicalFrame;
  }
}

base::Error Session::dispatchLogical(const base::Context& ctx, uint64_t stream_id, std::string_view container,
                                     base::Time deadline) {
  // Bodies stay views into the container: each handler copies what it keeps.
  base::Result<e2eproto::LogicalFrameView> decoded =
      e2eproto::DecodeLogicalFrameView(container, e2eproto::kDirectionClientToServer);
  if (!decoded) {
    if (base::Is(decoded.error(), e2eproto::ErrLogicalContainerTooLarge)) {
      return base::Errorf("%w: %w", ErrInboundFrameTooLarge, decoded.error());
    }
    return decoded.error();
  }
  const e2eproto::E2ELogicalMetadata& md = decoded->Metadata;
  if (base::Error err = ValidateLogicalWSPayload(*decoded)) {
    if (base::Is(err, ErrUnknownWSMessageType) && security_->expectState(sessionAuthState::kAuthenticated)) {
      return rejectUnknownWSMessageType(ctx, stream_id, md, deadline);
    }
    return err;
  }
  switch (md.Type) {
    case E2ELogicalType::kClientAuth:
      return handleClientAuth(ctx, stream_id, md, deadline);
    case E2ELogicalType::kPairingRequest:
      return handlePairingRequest(ctx, stream_id, md, deadline);
    case E2ELogicalType::kHTTPRequest:
      return handleHTTP(ctx, stream_id, md, decoded->Body, deadline);
    case E2ELogicalType::kHTTPRequestBody:
      return handleHTTPBody(ctx, stream_id, md, decoded->Body, deadline);
    case E2ELogicalType::kWSOpen:
      return handleWS(ctx, stream_id, md, decoded->Body, deadline);
    case E2ELogicalType::kWSMessage:
      return handleWSMessage(ctx, stream_id, md, decoded->Body, deadline);
    case E2ELogicalType::kWSClose:
    case E2ELogicalType::kWSError:
      return handleWSClose(ctx, stream_id, md);
    case E2ELogicalType::kCancel: {
      // Before authentication this ends the session's authentication; its result is not the dispatch's.
      (void)handleWSClose(ctx, stream_id, md);
      deleteHTTPRequest(stream_id);
      cancelHTTPJobs(stream_id);
      return {};
    }
    default: {
      auto [go_on, err] = requireAuthed(ctx, stream_id, md.Type);
      if (!go_on) return err;
      return enqueueError(ctx, stream_id, "unknown logical frame", deadline);
    }
  }
}

base::Error Session::rejectUnknownWSMessageType(const base::Context& ctx, uint64_t stream_id,
                                                const e2eproto::E2ELogicalMetadata& md, base::Time deadline) {
  e2eproto::E2ELogicalMetadata refusal;
  refusal.Type = E2ELogicalType::kWSError;
  refusal.Id = md.Id;
  refusal.CloseCode = 1003;
  refusal.CloseReason = "unsupported ws message type";
  base::Error err = enqueueLogicalKindQueueWaitAfterWrite(ctx, detail::outboundQueue::kNormal, e2eproto::kKindControl,
                                                          stream_id, kUnsupportedWSTypeWait, 0, nullptr, refusal,
                                                          std::nullopt, deadline);
  closeWSBridgeWith(stream_id, 1003, "unsupported ws message type");
  if (!base::Is(err, ErrBackpressure)) return err;
  if (pendingStreamErrors_.fetch_add(1) + 1 > kMaxPendingStreamErrors) {
    pendingStreamErrors_.fetch_sub(1);
    return ErrBackpressure;
  }
  // Delivered later, waiting as long as it takes; Close ends the wait.
  base::Error started = base::Go(deferred_, "e2e-ws-refusal", [this, stream_id, refusal] {
    base::Error late = enqueueLogicalKindQueueWaitAfterWrite(base::Background(), detail::outboundQueue::kNormal,
                                                             e2eproto::kKindControl, stream_id, kWaitForever, 0,
                                                             nullptr, refusal, std::nullopt, base::Time());
    if (late) {
      log_->Debug("ws_error for unknown message type not delivered", {{"stream_id", stream_id}, {"err", late}});
    }
    pendingStreamErrors_.fetch_sub(1);
  });
  if (started) pendingStreamErrors_.fetch_sub(1);
  return {};
}

base::Error Session::appendInboundFragmentLocked(std::string_view piece) {
  const size_t have = fragment_ ? fragment_->payload.size() : 0;
  const size_t p = piece.size();
  auto discard = [this] {
    if (fragment_) fragment_->lease->Release();
    fragment_.reset();
  };
  if (p > static_cast<size_t>(kMaxInboundReassemblyBytes) - have) {
    discard();
    return ErrInboundFrameTooLarge;
  }
  if (!fragment_) {
    // Refused once the scheduler is closing.
    if (!resources_->reserveBytes(0)) return ErrBackpressure;
    fragment_.emplace(detail::inboundReassembly{std::make_shared<byteLease>(resources_, 0), std::string()});
  }
  if (p == 0) return {};
  detail::inboundReassembly& f = *fragment_;
  const int64_t held = f.lease->Bytes();
  const int64_t target = std::max<int64_t>(2 * held, static_cast<int64_t>(have + p));
  if (!f.lease->Grow(target - held)) {
    discard();
    return ErrBackpressure;
  }
  f.payload.reserve(static_cast<size_t>(target));
  f.payload.append(piece);
  const auto actual = static_cast<int64_t>(f.payload.capacity());
  if (actual > f.lease->Bytes() && !f.lease->Grow(actual - f.lease->Bytes())) {
    discard();
    return ErrBackpressure;
  }
  if (f.lease->Bytes() > actual) (void)f.lease->ShrinkTo(actual);
  return {};
}

base::Error Session::appendInboundFragment(std::string_view piece) {
  std::lock_guard lock(fragmentMu_);
  return appendInboundFragmentLocked(piece);
}

base::Result<std::optional<HeldBytes>> Session::completeInboundFragment(std::string_view piece) {
  std::lock_guard lock(fragmentMu_);
  if (!fragment_) return std::optional<HeldBytes>();
  if (base::Error err = appendInboundFragmentLocked(piece)) return err;
  detail::inboundReassembly f = std::move(*fragment_);
  fragment_.reset();
  std::shared_ptr<byteLease> lease = f.lease;
  return std::optional<HeldBytes>(HeldBytes{std::move(f.payload), Release([lease] { lease->Release(); })});
}

bool Session::reassemblyInProgress() {
  std::lock_guard lock(fragmentMu_);
  return fragment_.has_value();
}

void Session::releaseInboundFragment() {
  std::optional<detail::inboundReassembly> f;
  {
    std::lock_guard lock(fragmentMu_);
    f.swap(fragment_);
  }
  if (f) f->lease->Release();
}

void Session::requestOuterClose() {
  std::call_once(closeRequestOnce_, [this] { closeRequested_.Fire(); });
}

bool Session::businessAdmissionClosedLocked() const {
  return closing_ || resources_->snapshot().closing || !security_->businessAdmitted();
}

void Session::cancelBusinessWork() {
  releaseInboundFragment();
  websockets_.stopSetup();
  std::vector<std::shared_ptr<detail::httpJob>> jobs;
  std::vector<std::shared_ptr<detail::wsBridge>> bridges;
  std::vector<std::pair<uint64_t, std::shared_ptr<detail::httpRequestStream>>> streams;
  {
    std::lock_guard lock(mu_);
    jobs = resources_->snapshotJobs();
    bridges = websockets_.closeAndSnapshot();
    streams = httpRequests_.closeAndSnapshot();
  }
  for (const auto& j : jobs) std::static_pointer_cast<detail::httpHandlerJob>(j)->abandon();
  for (const auto& b : bridges) b->close();
  for (const auto& [id, s] : streams) teardownHTTPRequest(id, s, base::ErrClosedPipe);
}

void Session::Close() {
  std::call_once(closeOnce_, [this] {
    heartbeat_->stop();
    websockets_.stopSetup();
    std::vector<std::shared_ptr<detail::httpJob>> jobs;
    std::vector<std::shared_ptr<detail::wsBridge>> bridges;
    std::vector<std::pair<uint64_t, std::shared_ptr<detail::httpRequestStream>>> streams;
    {
      std::lock_guard lock(mu_);
      jobs = resources_->closeAndSnapshotJobs();
      closing_ = true;
      bridges = websockets_.closeAndSnapshot();
      streams = httpRequests_.closeAndSnapshot();
    }
    // Ends the revalidation task (and a revocation it is handling) and waits for it.
    security_->close();
    (void)revokedWatch_.Stop();
    // Stopped, not completed: a job's completion follows its last frame or its end.
    for (const auto& j : jobs) std::static_pointer_cast<detail::httpHandlerJob>(j)->stop();
    closed_.Fire();
    beginCloseQueues();
    waitAndDrain();
    releaseFragments();
    for (const auto& b : bridges) b->close();
    bridges.clear();
    for (const auto& [id, s] : streams) teardownHTTPRequest(id, s, base::ErrClosedPipe);
    drains_.Wait();
    // Deferred refusals see closed_ and end.
    deferred_.Wait();
    joinHTTPJobs(jobs);
    closeHandlersDoneAfter(jobs);
    websockets_.wait();
    wsReaders_.Wait();
  });
}

}  // namespace corvanta::relayagent::e2egateway
