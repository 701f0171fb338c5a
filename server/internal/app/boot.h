// The whole life of one serve run: prepare tmux, build the application,
// attach the routes, listen, serve, prove that the listener answers, signal
// readiness, start the background work, the relay agent and the runtime
// hooks, and block until the HTTP server stops. A fatal failure ends the
// process through a fatal log entry; a requested restart replaces it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/task.h"
#include "server/internal/app/runtime_config.h"
#include "server/internal/netadapter/http.h"

namespace corvanta::app {

class app;

// Runs the server until it has stopped in order.
void BootServer(RuntimeConfig cfg);

// The options of serve's HTTP listener: its time limits, and the socket
// setting applied to each accepted connection.
netadapter::ServerOptions serveListenerOptions();

// A context that ends at the first SIGINT or SIGTERM, or at Stop. Stop also
// gives both signals their default action back, so a later one ends the
// process. The handler only writes to a pipe that a watcher task reads.
class signalContext {
 public:
  // Catches the two signals from now on; one at a time per process.
  explicit signalContext(const base::Context& parent);
  ~signalContext();
  signalContext(const signalContext&) = delete;
  signalContext& operator=(const signalContext&) = delete;

  const base::Context& ctx() const { return ctx_; }
  void Stop();

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::once_flag stopped_;
  base::TaskGroup tasks_;
};

// The addresses to probe for a bound listener address.
std::vector<std::string> httpServeProbeAddrs(const std::string& addr);
// One GET of /v3/healthz on host:port; status 200 is success.
base::Error probeHTTPHealth(const base::Context& ctx, const std::string& hostport);
// Probes every address at once; the first success wins.
base::Error probeHTTPServeListener(const base::Context& ctx, const std::string& addr);
// Decides the start probe from the serve result and the probe's result.
base::Error waitForHTTPServeStartResult(const base::Context& signalCtx, const base::Context& probeCtx,
                                        const base::Chan<base::Error>& serveResult,
                                        const base::Chan<base::Error>& probeResult);
// Whether either context has ended.
bool startupAborted(const base::Context& signalCtx, const base::Context& shutdownCtx);

}  // namespace corvanta::app
