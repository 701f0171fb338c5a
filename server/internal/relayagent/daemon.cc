#include "server/internal/relayagent/daemon.h"

#include "server/internal/relayagent/link_daemon.h"

namespace corvanta::relayagent::detail {

base::Result<NotifyResponse> linkDaemon::sendNotification(const base::Context&, const NotifyRequest&) {
  return ErrNotifyUnavailable;
}

bool linkDaemon::supportsNotifySchema(std::string_view) const { return false; }

std::optional<std::vector<std::string>> linkDaemon::notifyProviders() const { return std::nullopt; }

std::shared_ptr<linkDaemon> newDaemonWithAuthenticator(daemonParams params) {
  return std::make_shared<daemonInstance>(std::move(params));
}

}  // namespace corvanta::relayagent::detail
