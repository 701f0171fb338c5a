// Logical WebSockets inside a session: each WS_OPEN becomes a real WebSocket
// handshake against the internal routes over an in-process connection pair
// (a bridge), whose messages are relayed both ways until either side closes;
// the registry of a session's bridges; and the once-per-stream close towards
// the phone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/time/time.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/relayagent/e2egateway/memconn.h"
#include "server/internal/relayagent/e2egateway/release.h"
#include "server/internal/relayagent/e2egateway/resource_scheduler.h"
#include "server/internal/relayagent/e2egateway/streamtable.h"

namespace corvanta::relayagent::e2egateway {

inline constexpr int32_t kWSMaxQueueDepth = 32;
inline constexpr base::Duration kWSHandshakeTimeout = 10 * base::Second;
inline constexpr int64_t kWSMaxInternalMessage = 4'194'304;
inline constexpr base::Duration kWSMessageBodyRead = 15 * base::Second;
inline constexpr base::Duration kWSCloseWrite = 1 * base::Second;
inline constexpr base::Duration kWSCloseDrain = 100 * base::Millisecond;
inline constexpr base::Duration kWSPhoneFailureCloseWait = 1 * base::Second;
inline constexpr base::Duration kWSInternalEndCloseWait = 5 * base::Second;
inline constexpr base::Duration kWSGhostGrace = 3 * base::Second;
inline constexpr size_t kWSGhostTableLimit = 4096;
inline constexpr char kWSDialPrefix[] = "ws://127.0.0.1:0";

// A WebSocket message of the connection as a MessageReader.
class WSMessageReader final : public MessageReader {
 public:
  explicit WSMessageReader(netadapter::WsMessageReader r) : r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  uint64_t SizeHint() const override { return r_.Announced(); }

 private:
  netadapter::WsMessageReader r_;
};

namespace detail {

// Whether a logical WebSocket may open `path`: "/v3/ws" or "/v3/tunnel",
// with an optional query.
bool isAllowedLogicalWSPath(std::string_view path);
// The requested subprotocols: comma-separated items, trimmed, without empty
// ones and without bearer tokens ("bearer." items).
std::vector<std::string> removeBearerSubprotocols(const std::vector<std::string>& values);

// A Conn handed to the HTTP and WebSocket code that leaves its memConn
// reachable to the bridge, which closes it and discards its buffers.
class sharedMemConn final : public netadapter::Conn {
 public:
  explicit sharedMemConn(std::shared_ptr<memConn> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
  base::Error Write(std::span<const char> data) override { return c_->Write(data); }
  base::Error Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(base::Time t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<memConn> c_;
};

// One open logical WebSocket.
class wsBridge {
 public:
  wsBridge(const base::Clock& clock, std::shared_ptr<netadapter::WsConn> conn,
           std::unique_ptr<netadapter::Server> server, std::shared_ptr<memConn> server_conn,
           std::shared_ptr<memConn> client_conn, std::shared_ptr<workLease> work);
  ~wsBridge();
  wsBridge(const wsBridge&) = delete;
  wsBridge& operator=(const wsBridge&) = delete;

  // Writes one whole message within `allowed`.
  base::Error writeBudget(netadapter::MessageType type, std::string_view data, base::Duration allowed);
  // Writes a close frame (payload empty for 1005) within one second; nothing on a closed bridge.
  base::Error writeClose(int code, std::string_view reason);
  // Closes the connections and returns the budget; once.
  void close();
  // Waits until the route's handler has returned; after close.
  void join();

  netadapter::WsConn& conn() const { return *conn_; }

 private:
  const base::Clock& clock_;
  const std::shared_ptr<netadapter::WsConn> conn_;
  const std::shared_ptr<memConn> serverConn_, clientConn_;
  std::mutex mu_;
  bool closed_ = false;      // guarded by mu_
  bool drainClose_ = false;  // guarded by mu_
  std::unique_ptr<netadapter::Server> httpServer_;  // guarded by mu_ until closed, then join's
  std::shared_ptr<workLease> work_;                 // guarded by mu_
};

// A session's bridges by stream id, the streams whose close towards the
// phone was sent or is being queued, and the count of WebSocket lifecycles.
class wsRegistry {
 public:
  wsRegistry();
  ~wsRegistry();

  // Counts one lifecycle unless closing.
  bool begin();
  void done();
  // The bridge replaced (if any), and whether `b` was accepted.
  std::pair<std::shared_ptr<wsBridge>, bool> add(uint64_t id, std::shared_ptr<wsBridge> b);
  std::shared_ptr<wsBridge> get(uint64_t id);
  // Removes the entry when it is `expected` (or any when null).
  std::shared_ptr<wsBridge> remove(uint64_t id, const wsBridge* expected);
  // The attempt to queue the stream's close towards the phone, or none when
  // no close may be sent: one was delivered; or, unless forced, one is being
  // queued or failed less than its grace ago. A forced attempt that finds one
  // being queued waits for its outcome and goes only if it failed, so the
  // phone never sees two closes for one opening of a stream.
  std::optional<uint64_t> beginGhostClose(uint64_t id, base::Time now, bool force);
  // The outcome of `attempt`'s enqueue: delivered, or retry after a grace.
  void finishGhostClose(uint64_t id, uint64_t attempt, base::Time now, const base::Error& err);
  // Runs, under the registry's lock, when a forced close starts waiting for
  // another attempt of its stream (tests hold that attempt until then).
  void setGhostWaitHook(std::function<void(uint64_t id)> hook) {
    std::lock_guard lock(mu_);
    ghostWaitHook_ = std::move(hook);
  }
  // Refuses later lifecycles and bridges; every registered bridge.
  std::vector<std::shared_ptr<wsBridge>> closeAndSnapshot();
  // Cancels the set-up context: handshakes under way fail.
  void stopSetup() { setupStop_(); }
  const base::Context& setupCtx() const { return setupCtx_; }
  // Waits until every lifecycle has ended; after closeAndSnapshot.
  void wait() { idle_.Wait(); }
  int64_t lifecycles() {
    std::lock_guard lock(mu_);
    return lifecycles_;
  }

 private:
  std::mutex mu_;
  int64_t lifecycles_ = 0;             // guarded by mu_
  streamTable<wsBridge> bridges_;      // guarded by mu_
  // A stream's close towards the phone: being queued (attempt set; settled
  // fires when it ends), delivered, or failed (a new unforced attempt after
  // retryAfter).
  struct ghostEntry {
    uint64_t attempt = 0;
    base::Signal settled{nullptr};
    bool delivered = false;
    base::Time retryAfter;
  };
  std::map<uint64_t, ghostEntry> ghostClosed_;   // guarded by mu_
  uint64_t lastGhostAttempt_ = 0;                // guarded by mu_
  std::function<void(uint64_t)> ghostWaitHook_;  // guarded by mu_
  base::Context setupCtx_;
  base::CancelFunc setupStop_;
  const base::Signal idle_;  // fires once closing with no lifecycle
};

}  // namespace detail

}  // namespace corvanta::relayagent::e2egateway
