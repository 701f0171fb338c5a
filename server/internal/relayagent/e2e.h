// The /e2e endpoint: turns one WebSocket into one running gateway session,
// for the direct listener (with pre-authentication admission per client
// address and the registry of direct connections that shutdown drains) and
// for the relay link (relay entry: neither). Also the connection's session
// log record and the rate limiter of unauthenticated log lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "server/internal/applog/slog.h"
#include "server/internal/auth/auth.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/pairingauth/pairingauth.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"

namespace corvanta::relayagent::e2egateway {
class ProcessBudget;
}  // namespace corvanta::relayagent::e2egateway

namespace corvanta::relayagent {

inline constexpr int64_t kE2EMaxActive = 100;
inline constexpr int kPreauthPerIP = 4;
inline constexpr int kPreauthAttemptsPerWindow = 10;
inline constexpr base::Duration kPreauthWindow = 60 * base::Second;
inline constexpr int kPreauthSharedLimit = 60;
inline constexpr size_t kPreauthMaxWindows = 4096;
inline constexpr size_t kPreauthMaxKnown = 256;
inline constexpr base::Duration kPreauthKnownFor = 7 * 24 * base::Hour;
inline constexpr int64_t kE2EReadLimit = 4'194'304;
inline constexpr int64_t kE2EMaxClientHello = 16'384;
inline constexpr base::Duration kE2EHelloRead = 15 * base::Second;
inline constexpr base::Duration kE2EWrite = 10 * base::Second;
inline constexpr base::Duration kE2EAuthWindow = 10 * base::Second;
inline constexpr base::Duration kE2EIdleRead = 12 * base::Second;
inline constexpr base::Duration kE2ECloseWrite = 1 * base::Second;
inline constexpr base::Duration kE2EShutdownCloseWrite = 250 * base::Millisecond;
inline constexpr base::Duration kE2ELogWindow = 60 * base::Second;
inline constexpr size_t kE2ELogSlots = 256;

// A data write refused once the connection's writes are suppressed.
inline const base::Error& ErrE2EWriteSuppressed = base::Sentinel("e2e write suppressed");

// The process-wide count of running sessions past pre-authentication.
class E2ESessionCounter {
 public:
  int64_t Active() const { return active.load(); }
  std::atomic<int64_t> active{0};
};

namespace detail {

// The address key of admission: the host of "host:port", else the text,
// else "unknown".
std::string preauthRemoteIP(std::string_view addr);

struct preauthWindow {
  uint64_t id = 0;
  base::Time started;  // zero: no window
  int count = 0;
};

class preauthAdmission;

// One admitted direct connection's charge.
struct preauthTicket {
  preauthAdmission* admission = nullptr;
  std::string ip;
  uint64_t windowID = 0;
  bool shared = false;
  std::once_flag releaseOne, refundOne;

  // Gives back the concurrent pre-authentication slot; once.
  void release();
  // Gives back the window's attempt while the window lasts; once.
  void refund();
};

// Pre-authentication admission per client address.
class preauthAdmission {
 public:
  explicit preauthAdmission(const base::Clock& clock) : clock_(clock) {}
  // A ticket when admitted, else null.
  std::shared_ptr<preauthTicket> acquire(std::string_view addr);
  // Remembers an address whose connection authenticated or paired.
  void markKnown(std::string_view addr);

 private:
  friend struct preauthTicket;
  bool knownLocked(const std::string& key, base::Time now);
  void makeRoomLocked(base::Time now);
  void evictKnownLocked(base::Time now);

  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, preauthWindow> byIP_;
  uint64_t nextWindowID_ = 0;
  int active_ = 0;
  std::map<std::string, int> activeByIP_;
  std::map<std::string, base::Time> known_;
};

// At most one info line per address and minute for unauthenticated traffic.
class e2ePreauthLogLimiter {
 public:
  explicit e2ePreauthLogLimiter(const base::Clock& clock) : clock_(clock) {}
  // Whether the line may be written at info level, and the suppressed count to report.
  std::pair<bool, int> allow(std::string_view addr);

 private:
  struct slot {
    base::Time start;
    int suppressed = 0;
  };
  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, slot> slots_;
};

// What ended a connection.
struct e2eCloseObservation {
  std::string ServerDetail;
  bool PeerClosed = false;
  int PeerCode = 0;
  bool WriteFailed = false;
  bool ReadTimeout = false;
  bool ReadFailed = false;
  bool Managed = false;
};

// The log record of one upgraded connection.
class e2eSessionLife {
 public:
  e2eSessionLife(std::shared_ptr<const applog::StructuredLogger> log, const base::Clock& clock, std::string remote,
                 std::string entry);

  void addRecv(int64_t bytes);
  void addSend(int64_t bytes);
  void setServer(std::string_view detail);
  void setWriteFailed();
  void noteRead(const base::Error& err);
  struct classification {
    std::string reason;
    int code = 0;
    std::string detail;
  };
  classification classify();
  void logManagedAuth(std::string_view device_id);
  void setHandshakeAt(base::Time t) { handshakeAt_ = t; }
  bool authed() const { return authed_.load(); }

  const std::shared_ptr<const applog::StructuredLogger>& log() const { return log_; }
  const std::string& remote() const { return remote_; }
  base::Time opened() const { return opened_; }
  int64_t recvFrames() const { return recvFrames_.load(); }
  int64_t sendFrames() const { return sendFrames_.load(); }
  int64_t recvBytes() const { return recvBytes_.load(); }
  int64_t sendBytes() const { return sendBytes_.load(); }

 private:
  const std::shared_ptr<const applog::StructuredLogger> log_;
  const base::Clock& clock_;
  const std::string remote_, entry_;
  const base::Time opened_;
  base::Time handshakeAt_;  // set by the handshake, before the other tasks start
  std::once_flag authOnce_;
  std::atomic<bool> authed_{false};
  std::atomic<int64_t> recvFrames_{0}, sendFrames_{0}, recvBytes_{0}, sendBytes_{0};
  std::mutex mu_;
  e2eCloseObservation obs_;  // guarded by mu_
};

// A dispatch error's share of the observation.
void e2eNoteDispatchErr(e2eSessionLife* life, const base::Error& err);
// Whether the error is a time-out of the network or of a context.
bool e2eErrTimeout(const base::Error& err);
// 4 random bytes as 8 lower-case hexadecimal digits.
std::string newE2ESessionID(const applog::StructuredLogger* log);

}  // namespace detail

// The registry of direct connections, which shutdown refuses, closes and drains.
class E2EConnections {
 public:
  class Entry;

  // An entry (null without a registry) and whether the connection may go on.
  static std::pair<std::shared_ptr<Entry>, bool> admit(const std::shared_ptr<E2EConnections>& registry,
                                                       base::CancelFunc cancel);
  // Refuses new connections from now on.
  void BeginShutdown();
  // Closes every connection with 1001 and waits until all have ended or `ctx` ends.
  base::Error Shutdown(const base::Context& ctx);
  int Active();

  // Writes the shutdown close frame (1001 "server shutting down"), without
  // the endpoint's write lock.
  static void writeShutdownClose(netadapter::WsConn& conn);

  class Entry {
   public:
    Entry(std::weak_ptr<E2EConnections> owner, base::CancelFunc cancel)
        : owner_(std::move(owner)), cancel_(std::move(cancel)) {}
    // Whether the connection may go on; false once shutdown reached the entry.
    bool attach(std::shared_ptr<netadapter::WsConn> conn);
    void closeForShutdown();
    // Leaves the registry once `handlers_done` fires (at once when null or fired).
    void releaseAfter(const base::Signal* handlers_done);

   private:
    const std::weak_ptr<E2EConnections> owner_;
    const base::CancelFunc cancel_;
    std::mutex mu_;
    std::shared_ptr<netadapter::WsConn> conn_;  // guarded by mu_
    bool shutdown_ = false;                     // guarded by mu_
  };

 private:
  void remove(const Entry* e);

  std::mutex mu_;
  bool closed_ = false;
  std::map<const Entry*, std::shared_ptr<Entry>> entries_;
  std::optional<base::Signal> drained_;
  base::TaskGroup closers_;
};

class e2eGatewayHandler final : public netadapter::Handler {
 public:
  e2eGatewayHandler(std::shared_ptr<netadapter::Handler> mux, e2eidentity::Store identity,
                    std::shared_ptr<pairingauth::Authenticator> auth,
                    std::shared_ptr<const applog::StructuredLogger> log, const base::Clock& clock);

  void ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) override;
  // Connections past the admission checks.
  int64_t Active() const { return active_.load(); }

  // Set by the composition root (direct entry) or the relay daemon (relay entry) before serving.
  std::optional<auth::TrustedProxies> trustedProxies;
  std::shared_ptr<E2ESessionCounter> sessions;
  std::shared_ptr<E2EConnections> connections;
  bool relayEntry = false;
  // The budget the sessions share; the process's when null.
  e2egateway::ProcessBudget* budget = nullptr;

 private:
  struct conn;
  bool acquireActive();
  std::string preauthClientKey(const netadapter::Request& r) const;
  base::Error handshake(conn& c);
  void run(const base::Context& ctx, conn& c);
  void finishSessionLog(conn& c);
  void logUnauthenticated(std::string_view addr, const applog::StructuredLogger* log, std::string_view event);
  base::Error writeBinary(conn& c, std::string_view data);
  void writeClose(conn& c, int code, std::string_view reason);
  void closeForDispatchError(conn& c, const base::Error& err);

  const std::shared_ptr<netadapter::Handler> mux_;
  const e2eidentity::Store identity_;
  const std::shared_ptr<pairingauth::Authenticator> auth_;
  const std::shared_ptr<const applog::StructuredLogger> log_;
  const base::Clock& clock_;
  detail::preauthAdmission preauth_;
  detail::e2ePreauthLogLimiter preauthLogs_;
  std::atomic<int64_t> active_{0};
};

// The handler of both entries; a default pairing authenticator and the
// default structured logger stand in for absent ones.
std::shared_ptr<e2eGatewayHandler> newE2EGatewayHandlerWithAuthenticator(
    std::shared_ptr<netadapter::Handler> mux, e2eidentity::Store identity,
    std::shared_ptr<pairingauth::Authenticator> auth, std::shared_ptr<const applog::StructuredLogger> log,
    const base::Clock& clock = base::RealClock());

}  // namespace corvanta::relayagent
