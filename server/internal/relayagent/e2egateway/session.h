// The server side of one end-to-end connection. The endpoint makes a Session
// per accepted WebSocket and drives it: the client hello through
// ReadBoundedMessage and Handshake; then one reader feeding every further
// message, in order, through ReadInboundEncoded and DispatchEncoded (or its
// in-place form), one writer taking sealed frames from NextOutbound, and a
// watcher of CloseRequested (the endpoint may split the reader and the
// writer over two threads each, one call at a time);
// Close at the end. The session owns everything that lives as long as the
// connection: the frame crypto and authentication state, the work and byte
// budget, the outbound queues and heartbeat, and the reassembly of
// fragmented inbound messages.
//
// Lock order: the session's mu_ first, then the scheduler's, the queues' and
// the security record's locks; the fragment and cursor locks are leaves
// under which only the budget's own locks are taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "server/internal/applog/slog.h"
#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/pairingauth/pairingauth.h"
#include "server/internal/relayagent/e2egateway/handshake.h"
#include "server/internal/relayagent/e2egateway/heartbeat.h"
#include "server/internal/relayagent/e2egateway/http.h"
#include "server/internal/relayagent/e2egateway/release.h"
#include "server/internal/relayagent/e2egateway/resource_scheduler.h"
#include "server/internal/relayagent/e2egateway/security.h"
#include "server/internal/relayagent/e2egateway/wsbridge.h"

namespace corvanta::relayagent::e2egateway {

// A message or frame longer than its bound, a reassembly past 4 MiB.
inline const base::Error& ErrInboundFrameTooLarge = base::Sentinel("inbound_frame_too_large");
inline const base::Error& ErrHeartbeatFrameInvalid = base::Sentinel("heartbeat_frame_invalid");
inline const base::Error& ErrPreAuthKindForbidden = base::Sentinel("pre_auth_kind_forbidden");
inline const base::Error& ErrUnknownLogicalFrame = base::Sentinel("unknown_logical_frame");
// An outbound logical message too large to queue.
inline const base::Error& ErrResponseTooLarge = base::Sentinel("response_too_large");

inline constexpr int64_t kMaxInboundMessageBytes = 33'554'432;
inline constexpr int64_t kMaxInboundReassemblyBytes = 4'194'304;
inline constexpr size_t kHeartbeatFrameSize = 39;
inline constexpr base::Duration kDispatchDeadline = 10 * base::Second;
inline constexpr base::Duration kControlReplyWait = 5 * base::Second;
inline constexpr base::Duration kUnsupportedWSTypeWait = 1 * base::Second;
inline constexpr int32_t kMaxPendingStreamErrors = 32;

inline constexpr size_t kOutboundQueueCapacity = 32;
inline constexpr int kNormalBurst = 8;
inline constexpr size_t kFragmentPieceSize = 262'144;
inline constexpr int64_t kMaxOutboundUpperBound = 16'777'216;
inline constexpr int64_t kMaxOutboundContainer = 6'291'456;
inline constexpr int64_t kSealOverhead = 311;
inline constexpr base::Duration kWSMessageQueueWait = 30 * base::Second;
// A queue wait without a time limit (the session's close still ends it).
inline constexpr base::Duration kWaitForever{std::numeric_limits<int64_t>::max()};

// What a session is made with; every field may be left empty.
struct SessionConfig {
  e2eidentity::Identity Identity;
  // The internal routes that logical requests and WebSocket opens are served against.
  std::shared_ptr<netadapter::Handler> Handler;
  // A registry-less authenticator (which refuses everything) when null.
  std::shared_ptr<pairingauth::Authenticator> Authenticator;
  // The connection's logger; the default structured logger when null.
  std::shared_ptr<const applog::StructuredLogger> Log;
  // The real clock when null.
  const base::Clock* Clock = nullptr;
  // 300 s when zero or less.
  base::Duration RevalidationInterval;
  // The process's when null.
  ProcessBudget* Budget = nullptr;
};

// Options of one handshake; the endpoint leaves them all empty.
struct HandshakeOptions {
  std::string EphemeralPrivateKey;
  std::string ServerNonce;
  std::optional<pairingproto::ServerAuthCapability> AuthCapability;
  std::optional<e2egateway::TerminalCapability> TerminalCapability;
};

namespace detail {

enum class outboundQueue { kNormal, kDownload };

// One queued unit of outbound traffic. Held in shared ownership, because
// Close may release it while the writer still seals from it.
struct outboundPayload {
  uint8_t kind = 0;
  uint64_t streamID = 0;
  std::shared_ptr<const std::string> plaintext;
  std::shared_ptr<byteLease> bytes;  // null for heartbeats
  std::function<void()> afterWrite;

  // Releases the lease, then runs the after-write action; once.
  void release();

 private:
  std::atomic<bool> released_{false};
};

// A payload sent in pieces; offset is touched by the writer only.
struct outboundCursor {
  std::shared_ptr<outboundPayload> payload;
  size_t offset = 0;
  void release() { payload->release(); }
};

// An upper bound of the encoded container's length; none past 128 MiB.
std::optional<int64_t> logicalEncodedUpperBound(const e2eproto::E2ELogicalMetadata& md,
                                                std::optional<std::string_view> body);
// What the decoded metadata occupies in memory, roughly (the body aside).
int64_t logicalMetadataBytes(const e2eproto::E2ELogicalMetadata& md);
// `wait`, shortened to the time left until a set deadline (possibly negative).
base::Duration effectiveWait(const base::Clock& clock, base::Duration wait, base::Time deadline);

struct inboundReassembly {
  std::shared_ptr<byteLease> lease;  // always the payload's capacity
  std::string payload;
};

}  // namespace detail

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Answers the client hello with the server hello bytes.
  base::Result<std::string> Handshake(std::string_view client_hello, HandshakeOptions opts = {});
  // One whole message of at most `max` bytes, charged to the budget.
  base::Result<HeldBytes> ReadBoundedMessage(MessageReader* r, int64_t max);
  // One message that holds exactly one encoded frame of at most `max` bytes.
  base::Result<HeldBytes> ReadInboundEncoded(MessageReader* r, int64_t max);
  // Opens and dispatches one frame; an error ends the connection.
  base::Error DispatchEncoded(const base::Context& ctx, std::string_view frame);
  // As DispatchEncoded, deciphering in the frame's own bytes (what they hold
  // afterwards is unspecified): the reader's way, sparing a copy.
  base::Error DispatchEncodedInPlace(const base::Context& ctx, std::span<char> frame);
  // The next sealed frame for the single writer task, which writes it and
  // then runs its release whether the write succeeded or not.
  base::Result<HeldBytes> NextOutbound(const base::Context& ctx);
  // Whether NextOutbound has a further frame at hand (a piece of a cut
  // message, a queued message): a writer that seals ahead of its sends
  // overlaps the two only then.
  bool OutboundReady();
  // Tears everything down; once.
  void Close();
  // Fires when the endpoint should close the outer WebSocket.
  const base::Signal& CloseRequested() const { return closeRequested_; }
  // Fires when every HTTP handler job has ended, after Close.
  const base::Signal& HandlersDone() const { return handlersDone_; }
  const base::Signal& PreauthCompleted() const { return security_->preauthCompleted(); }
  std::optional<std::string> ManagedDeviceID() const { return security_->managedDeviceID(); }
  // Whether the session is past pre-authentication with a device (authenticated or paired).
  bool AuthenticatedOrPaired() const {
    const detail::sessionAuthState s = security_->state();
    return s == detail::sessionAuthState::kAuthenticated || s == detail::sessionAuthState::kPaired;
  }
  // Fires when the session's device was revoked.
  const base::Signal& DeviceRevoked() const { return security_->revoked(); }
  bool IssuanceCompleted() const { return security_->issuanceCompleted(); }
  // The session's budget counts (for the endpoint's log and for tests).
  detail::resourceScheduler::counts BudgetCounts() const { return resources_->snapshot(); }
  // Logical WebSockets being opened or open (their reader tasks still running).
  int64_t WSLifecycles() { return websockets_.lifecycles(); }
  // The heartbeat, which is also the link-delay probe of the logical WebSockets.
  const std::shared_ptr<detail::writerHeartbeat>& heartbeat() const { return heartbeat_; }

  // ---- For the handlers of logical messages inside this package. ----

  // One whole message of at most `max` bytes after `prefix` (so that a
  // container can be built around it in place), and the lease that charges
  // the whole.
  struct boundedMessage {
    std::string bytes;
    std::shared_ptr<detail::byteLease> lease;
  };
  base::Result<boundedMessage> readBounded(MessageReader* r, int64_t max, std::string prefix = {});

  base::Error dispatchLogical(const base::Context& ctx, uint64_t stream_id, std::string_view container,
                              base::Time deadline);
  void requestOuterClose();
  void cancelBusinessWork();
  // mu_ held by the caller.
  bool businessAdmissionClosedLocked() const;
  bool reserveBufferedBytes(int64_t n) { return resources_->reserveBytes(n); }
  void releaseBufferedBytes(int64_t n) { resources_->releaseBytes(n); }

  // Enqueues; a zero deadline means none. See outbound.cc.
  base::Error enqueueLogical(const base::Context& ctx, uint64_t stream_id, const e2eproto::E2ELogicalMetadata& md,
                             std::optional<std::string_view> body, base::Time deadline);
  base::Error enqueueLogicalWait(const base::Context& ctx, uint64_t stream_id, const e2eproto::E2ELogicalMetadata& md,
                                 std::optional<std::string_view> body, base::Duration wait, base::Time deadline);
  base::Error enqueueError(const base::Context& ctx, uint64_t stream_id, std::string_view reason,
                           base::Time deadline);
  base::Error enqueueTerminalLogical(const base::Context& ctx, uint64_t stream_id,
                                     const e2eproto::E2ELogicalMetadata& md, std::optional<std::string_view> body,
                                     base::Time deadline);
  // Enqueues a logical WebSocket message whose container was built in place:
  // its first header_size bytes are EncodeLogicalHeader's, the rest the body;
  // `reserved` covers the container's own bytes.
  base::Error enqueueWSContainerWithReservation(const base::Context& ctx, uint64_t stream_id, std::string container,
                                                size_t header_size, int64_t reserved, base::Time deadline);
  base::Error enqueueLogicalKindQueueWaitAfterWrite(const base::Context& ctx, detail::outboundQueue queue,
                                                    uint8_t kind, uint64_t stream_id, base::Duration wait,
                                                    int64_t reserved, std::function<void()> after_write,
                                                    const e2eproto::E2ELogicalMetadata& md,
                                                    std::optional<std::string_view> body, base::Time deadline);
  base::Error enqueueQueueWaitInternalAfterWrite(const base::Context& ctx, detail::outboundQueue queue, uint8_t kind,
                                                 uint64_t stream_id, std::shared_ptr<const std::string> plaintext,
                                                 base::Duration wait, int64_t held, bool grow,
                                                 std::function<void()> after_write, base::Time deadline);

  detail::sessionSecurity& security() const { return *security_; }
  const std::shared_ptr<detail::resourceScheduler>& resources() const { return resources_; }
  const base::Clock& clock() const { return security_->clock(); }
  const applog::StructuredLogger& log() const { return *log_; }

 private:
  friend std::shared_ptr<Session> NewSession(SessionConfig cfg);
  explicit Session(SessionConfig cfg);

  // Authentication (security_handlers.cc).
  base::Error handleClientAuth(const base::Context& ctx, uint64_t stream_id, const e2eproto::E2ELogicalMetadata& md,
                               base::Time deadline);
  base::Error handlePairingRequest(const base::Context& ctx, uint64_t stream_id,
                                   const e2eproto::E2ELogicalMetadata& md, base::Time deadline);
  // Whether the business handler may go on (authenticated), and the error of
  // the refusal it queued otherwise.
  std::pair<bool, base::Error> requireAuthed(const base::Context& ctx, uint64_t stream_id,
                                             e2eproto::E2ELogicalType type);
  base::Error terminateAuth(const base::Context& ctx, uint64_t stream_id, const std::string& request_id,
                            std::string_view code, std::string_view reason, base::Time deadline);
  void handleSecurityRevocation();

  // Logical HTTP (http.cc, stream.cc).
  base::Error handleHTTP(const base::Context& ctx, uint64_t stream_id, const e2eproto::E2ELogicalMetadata& md,
                         std::optional<std::string_view> body, base::Time deadline);
  base::Error handleHTTPBody(const base::Context& ctx, uint64_t stream_id, const e2eproto::E2ELogicalMetadata& md,
                             std::optional<std::string_view> body, base::Time deadline);
  void serveHTTPAsync(const base::Context& ctx, uint64_t stream_id, const e2eproto::E2ELogicalMetadata& md,
                      std::shared_ptr<detail::workLease> work, std::shared_ptr<netadapter::Body> reader,
                      int64_t content_length, std::function<void()> finish);
  void serveHTTPWithRecover(const base::Context& ctx, uint64_t stream_id, const e2eproto::E2ELogicalMetadata& md,
                            const std::shared_ptr<detail::httpHandlerJob>& job,
                            std::shared_ptr<netadapter::Body> reader, int64_t content_length,
                            const std::function<void()>& finish);
  // Whether the queued response took over the job's completion, and the error.
  std::pair<bool, base::Error> serveHTTP(const base::Context& ctx, uint64_t stream_id,
                                         const e2eproto::E2ELogicalMetadata& md,
                                         const std::shared_ptr<detail::httpHandlerJob>& job,
                                         std::shared_ptr<netadapter::Body> reader, int64_t content_length);
  base::Error handleStreamingHTTP(const netadapter::Request& r, uint64_t stream_id,
                                  const e2eproto::E2ELogicalMetadata& md,
                                  const std::shared_ptr<detail::httpHandlerJob>& job);
  void cancelHTTPJobs(uint64_t stream_id);
  void joinHTTPJobs(const std::vector<std::shared_ptr<detail::httpJob>>& jobs);
  void closeHandlersDoneAfter(const std::vector<std::shared_ptr<detail::httpJob>>& jobs);
  bool setHTTPRequest(uint64_t stream_id, const std::shared_ptr<detail::httpRequestStream>& stream);
  void deleteHTTPRequest(uint64_t stream_id);
  void teardownHTTPRequest(uint64_t stream_id, const std::shared_ptr<detail::httpRequestStream>& stream,
                           const base::Error& err);
  bool startHTTPBodyDrain(const base::Context& ctx, uint64_t stream_id,
                          const std::shared_ptr<detail::httpRequestStream>& stream);
  void drainHTTPBody(const base::Context& ctx, uint64_t stream_id,
                     const std::shared_ptr<detail::httpRequestStream>& stream);

  // Logical WebSockets (wsbridge.cc).
  base::Error handleWS(const base::Context& ctx, uint64_t stream_id, const e2eproto::E2ELogicalMetadata& md,
                       std::optional<std::string_view> body, base::Time deadline);
  base::Error handleWSMessage(const base::Context& ctx, uint64_t stream_id, const e2eproto::E2ELogicalMetadata& md,
                              std::optional<std::string_view> body, base::Time deadline);
  base::Error handleWSClose(const base::Context& ctx, uint64_t stream_id, const e2eproto::E2ELogicalMetadata& md);
  // A WS_ERROR for the stream as a control frame without queue wait.
  base::Error enqueueWSError(const base::Context& ctx, uint64_t stream_id, const std::string& id, int32_t status,
                             int32_t code, std::string_view reason, base::Time deadline);
  bool beginWSLifecycle();
  bool setWSBridge(uint64_t stream_id, const std::shared_ptr<detail::wsBridge>& b);
  void runWSReader(const base::Context& ctx, uint64_t stream_id, const std::string& id,
                   const std::shared_ptr<detail::wsBridge>& b);
  // Sends the stream's WS_CLOSE unless one was delivered or is being queued;
  // a forced one waits for the one being queued and goes if that failed, and
  // ignores the grace after a failed one.
  void enqueueStreamCloseOnce(const base::Context& ctx, uint64_t stream_id, const std::string& id, int32_t code,
                              std::string_view reason, base::Duration wait, bool force, base::Time deadline);
  // Removes the stream's bridge, writes it a close frame and closes it.
  void closeWSBridgeWith(uint64_t stream_id, int code, std::string_view reason);

  // Inbound (session.cc).
  base::Result<std::string> readExactInboundFrame(MessageReader* r, std::string header, size_t size);
  base::Error rejectUnknownWSMessageType(const base::Context& ctx, uint64_t stream_id,
                                         const e2eproto::E2ELogicalMetadata& md, base::Time deadline);
  base::Error appendInboundFragment(std::string_view piece);
  base::Error appendInboundFragmentLocked(std::string_view piece);
  // The completed container, if a reassembly was in progress.
  base::Result<std::optional<HeldBytes>> completeInboundFragment(std::string_view piece);
  bool reassemblyInProgress();
  void releaseInboundFragment();

  // Outbound (outbound.cc).
  // Why the session takes no more outbound messages, if it does not.
  base::Error enqueueRefusal();
  base::Result<std::shared_ptr<detail::outboundPayload>> next(const base::Context& ctx);
  std::shared_ptr<detail::outboundPayload> takePendingHeartbeat();
  base::Result<HeldBytes> sealWholePayload(const std::shared_ptr<detail::outboundPayload>& p);
  base::Result<HeldBytes> sealFragmentPiece(const std::shared_ptr<detail::outboundCursor>& c);
  struct sealed {
    std::string frame;
    int64_t reserved = 0;
  };
  base::Result<sealed> sealOutboundFrame(uint8_t payload_kind, uint64_t stream_id, detail::byteLease* lease,
                                         uint8_t frame_kind, std::string_view piece);
  std::shared_ptr<detail::outboundCursor> currentOutboundCursor();
  void setOutboundCursor(std::shared_ptr<detail::outboundCursor> c);
  void abortOutboundCursor(const std::shared_ptr<detail::outboundCursor>& c);
  void releaseOutboundCursor();
  void releaseFragments();
  bool beginEnqueue();
  void endEnqueue();
  void beginCloseQueues();
  void waitAndDrain();
  const base::Chan<std::shared_ptr<detail::outboundPayload>>& queueFor(detail::outboundQueue q) const {
    return q == detail::outboundQueue::kDownload ? download_ : normal_;
  }

  const std::shared_ptr<const applog::StructuredLogger> log_;
  const std::unique_ptr<detail::sessionSecurity> security_;
  const std::shared_ptr<detail::resourceScheduler> resources_;
  const std::shared_ptr<netadapter::Handler> handler_;
  const std::shared_ptr<detail::writerHeartbeat> heartbeat_;

  // Outbound queues; normalBurst_ is the writer's alone.
  const base::Chan<std::shared_ptr<detail::outboundPayload>> normal_{kOutboundQueueCapacity};
  const base::Chan<std::shared_ptr<detail::outboundPayload>> download_{kOutboundQueueCapacity};
  int normalBurst_ = 0;
  std::mutex queuesMu_;
  bool queuesClosing_ = false;  // guarded by queuesMu_
  int enqueues_ = 0;            // guarded by queuesMu_
  const base::Signal queuesDone_;
  // Fires once the queues are closing and no enqueue is registered.
  const base::Signal enqueuesIdle_;

  mutable std::mutex mu_;
  bool closing_ = false;  // guarded by mu_
  std::once_flag closeOnce_;
  std::once_flag closeRequestOnce_;
  std::once_flag revokeHandleOnce_;
  const base::Signal closed_;
  const base::Signal closeRequested_;
  const base::Signal handlersDone_;
  base::Registration revokedWatch_;
  std::atomic<int32_t> pendingStreamErrors_{0};
  // Deferred refusals; ended by Close through closed_.
  base::TaskGroup deferred_;

  std::mutex outboundCursorMu_;
  std::shared_ptr<detail::outboundCursor> outboundCursor_;  // guarded by outboundCursorMu_
  std::mutex fragmentMu_;
  std::optional<detail::inboundReassembly> fragment_;  // guarded by fragmentMu_

  detail::httpRequestRegistry httpRequests_;
  detail::wsRegistry websockets_;
  // Bridge reader tasks; each holds one lifecycle of websockets_.
  base::TaskGroup wsReaders_;
  // Watches of the handler jobs still running at Close.
  std::vector<base::Registration> jobDoneWatches_;
  // Request-body drains; Close waits for them.
  base::TaskGroup drains_;
  // HTTP handler tasks. Last, so that destruction waits for them first: a
  // handler may outlive Close (HandlersDone tells when none is left).
  base::TaskGroup httpJobs_;
};

// A new session; never fails.
std::shared_ptr<Session> NewSession(SessionConfig cfg);

}  // namespace corvanta::relayagent::e2egateway
