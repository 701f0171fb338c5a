#include "server/internal/relayagent/link_daemon.h"

namespace corvanta::relayagent::detail {

// A binding without a site cannot be leased; until it can be moved to the
// current cloud the daemon holds it and waits to be stopped.
void daemonInstance::runMigrationLoop(const base::Context& ctx) { ctx.Done().Wait(); }

}  // namespace corvanta::relayagent::detail
