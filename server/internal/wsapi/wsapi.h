// The multiplexed terminal WebSocket ("/v3/ws", subprotocol "corvanta.v3"):
// the HTTP endpoint, what it is given, and what the server sees of each
// connection. Every message is one flags byte (0) and one ClientFrame or
// ServerFrame.
#pragma once

#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/wsapi/backend.h"

namespace corvanta::applog {
class Logger;
}  // namespace corvanta::applog

namespace corvanta::wsapi {

// What the server may do with a live connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Tells the client the server is going away and ends the connection.
  virtual void CloseForShutdown() = 0;
};

// Connection slots and the set of active connections; the composition root
// implements it.
class ConnLimits {
 public:
  virtual ~ConnLimits() = default;
  // True when a connection may be admitted; the slot is then taken.
  virtual bool AcquireSlot() = 0;
  virtual void RegisterActive(std::shared_ptr<Connection> conn) = 0;
  virtual void ReleaseSlot() = 0;
  virtual void UnregisterActive(std::shared_ptr<Connection> conn) = 0;
};

struct Deps {
  base::Duration ReadTimeout;  // idle read timeout of the socket
  std::string Version;         // carried, not used here
  std::shared_ptr<wsapi::TerminalBackend> TerminalBackend;  // absent: terminal opens fail
  std::shared_ptr<ConnLimits> Limits;                // required
  std::shared_ptr<wsapi::AppState> AppState;         // required
  std::shared_ptr<AgentChangeSource> AgentChanges;
  std::shared_ptr<AgentConfigHintSource> AgentConfigHints;
  applog::Logger* Log = nullptr;  // carried; entries go to the process log
  // Times reads, pings, deadlines and credit waits; the real clock when null.
  const base::Clock* Clock = nullptr;

  base::Error Validate() const;
};

// The endpoint: checks the subprotocol, the caller and the slot, upgrades,
// and runs one connection for the life of the socket.
class MultiplexHandler final : public netadapter::Handler {
 public:
  explicit MultiplexHandler(Deps deps) : deps_(std::move(deps)) {}
  void ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) override;

 private:
  Deps deps_;
};

}  // namespace corvanta::wsapi
