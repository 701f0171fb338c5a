// One multiplexed connection: its runtime (tasks, stop signal, scope and
// socket), its writer, and its registry of terminal channels.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "server/internal/linkdelay/linkdelay.h"
#include "server/internal/transport/queue.h"
#include "server/internal/wsapi/writer.h"
#include "server/internal/wsapi/wsapi.h"

namespace corvanta::netadapter {
class WsConn;
}  // namespace corvanta::netadapter
namespace corvanta::wire {
class ClientFrame;
class TerminalClientMessage;
class FlowUpdate;
class SetLiveMode;
class LiveOverload;
}  // namespace corvanta::wire

namespace corvanta::wsapi::detail {

class terminalChannel;
class agentSubscriptionRuntime;

inline constexpr int kMaxTerminalChannels = 64;
inline constexpr size_t kReadLimitBytes = 65536;
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kClosePolicy = 1008;
inline constexpr int kCloseTryAgainLater = 1013;

// The device id in a connection scope.
extern const base::ContextKey deviceIDContextKey;

class connectionRuntime {
 public:
  connectionRuntime(std::shared_ptr<netadapter::WsConn> conn, multiplexWriter* writer, base::Context ctx,
                    base::CancelFunc cancel, base::Signal stop, const base::Clock& clock)
      : conn(std::move(conn)),
        writer(writer),
        ctx(std::move(ctx)),
        cancel(std::move(cancel)),
        stopCh(std::move(stop)),
        clock(clock) {}

  // Starts and counts a task of the connection.
  void StartTask(std::string_view name, std::function<void()> task);
  // Once per connection: fires the stop signal, cancels the scope, then runs
  // `onStop`.
  void Stop(const std::function<void()>& onStop);
  // Closes the socket without a close frame; shares its guard with
  // CloseForShutdown.
  void Close();
  void CloseForShutdown(const std::function<void()>& first, const std::function<void()>& second);
  void sendPing(base::Time deadline);
  // Waits for every task started through StartTask.
  void Wait() { wg.Wait(); }

  std::shared_ptr<netadapter::WsConn> conn;
  multiplexWriter* writer;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Signal stopCh;
  const base::Clock& clock;

 private:
  std::once_flag stopOnce_;
  std::once_flag closeOnce_;
  base::TaskGroup wg;
};

// The terminal channels of one connection by terminal id. Only the reader
// task writes the map; others read through snapshot.
struct terminalRegistry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<terminalChannel>> channels;

  std::vector<std::shared_ptr<terminalChannel>> snapshot();
};

class MultiplexConnection final : public Connection, public std::enable_shared_from_this<MultiplexConnection> {
 public:
  MultiplexConnection(std::shared_ptr<netadapter::WsConn> conn, std::string wire, std::string deviceID, Deps deps);
  ~MultiplexConnection() override;

  // Runs the connection until it has ended completely.
  void Handle(const base::Context& requestCtx);
  void CloseForShutdown() override;

  base::Signal stopSignal() const { return runtime_->stopCh; }
  void signalStop();
  void closeConn() { runtime_->Close(); }
  void stopConnectionWork();
  // Queues close 1008 with `text`, then stops.
  void protocolError(const std::string& text);
  void trySendControlError(int code);
  void trySendNotice(int kind);

  // The reader's dispatch of one message.
  void handleClientMessage(int messageType, const std::string& data);
  void handleTerminalMessage(const wire::TerminalClientMessage& msg);
  // The client's first update turns credit on; later ones move its books.
  void handleControlFlowUpdate(const wire::FlowUpdate& update);
  void handleControlSetLiveMode(const wire::SetLiveMode& msg);
  void handleControlLiveOverload(const wire::LiveOverload& msg);

  // Unacked live output: overloads, recoveries and the downgrade.
  void noteUnackedLiveOverload(const wire::LiveOverload& report);
  void downgradeUnackedLive(int64_t generation, int reason);
  void recoverUnackedLive(int64_t generation, bool capRepaint);
  void watchLinkDelay(std::shared_ptr<linkdelay::Probe> probe);

  const Deps& deps() const { return deps_; }
  connectionRuntime& runtime() { return *runtime_; }
  multiplexWriter& writer() { return *writer_; }
  terminalRegistry& terminals() { return terminals_; }
  agentSubscriptionRuntime* agentSubscriptions() { return agents_.get(); }
  const std::string& wire() const { return wire_; }
  // The event budget all state queues of the connection share.
  const std::shared_ptr<transport::SharedEventBudget>& stateBudget() const { return stateBudget_; }

  std::atomic<int64_t> jobQueueBackpressure{0};
  std::atomic<int64_t> commandQueueBackpressure{0};

 private:
  void runReader();
  void watchWriterExit(base::Signal writerDone);
  void watchHandleContext(base::Context requestCtx);
  void sendUnsupportedAnswer(const std::string& terminalID, uint64_t generation,
                           const std::optional<TerminalTargetV3>& target);

  Deps deps_;
  const base::Clock& clock_;
  std::shared_ptr<flowController> flow_;
  std::unique_ptr<multiplexWriter> writer_;
  std::unique_ptr<connectionRuntime> runtime_;
  std::shared_ptr<transport::SharedEventBudget> stateBudget_;
  std::string wire_;
  terminalRegistry terminals_;
  std::shared_ptr<linkdelay::Probe> linkProbe_;
  std::shared_ptr<agentSubscriptionRuntime> agents_;
};

// The whole Origin rule of the upgrade.
bool checkOrigin(const std::string& origin, const std::string& host);
// "corvanta.v3" when any of the Sec-WebSocket-Protocol values offers it.
bool selectMultiplexAppSubprotocol(const std::vector<std::string>& values);

}  // namespace corvanta::wsapi::detail
