// The tmux steps around start-up. The tmux server, its sessions and the
// clients we attached outlive a crash or restart of this process, so before
// the application is built the socket path is settled and its directory
// checked, and inherited zombies are reaped; once the server is ready,
// orphaned attach clients are removed, the running tmux state is loaded and
// then stale clients are recycled. Every step acts only while tmux is
// enabled, and none stops the server: a failure disables tmux or is logged.
// The start-up collection of the login shell's PATH lives here too.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "server/internal/app/runtime_config.h"
#include "server/internal/exefinder/loginshell.h"

namespace corvanta::app {

class app;

// Settles TmuxSocket (a configured socket whose directory is gone falls
// back to the default one, which is saved to the settings file) and makes
// sure its directory is a private directory of this user.
base::Error prepareTmuxSocketForBackend(RuntimeConfig& cfg);
// prepareTmuxSocketForBackend; a failure records tmux as failed for the run.
void ensureTmuxSocketDirForBackend(RuntimeConfig& cfg);

// What the two process-wide steps call; replaceable as a whole (tests).
using reapZombiesFunc = void (*)();
using cleanupOrphanAttachesFunc = void (*)(const base::Context& ctx, std::string_view socket_path);
extern std::atomic<reapZombiesFunc> reapInheritedZombies;
extern std::atomic<cleanupOrphanAttachesFunc> cleanupOrphanTmuxAttaches;

void reapInheritedZombiesForBackend(const RuntimeConfig& cfg);
void cleanupOrphanTmuxAttachesForBackend(const base::Context& ctx, const RuntimeConfig& cfg);
// Loads the tmux state through the hub (30 s bound); the signal fires when
// the background preparation that follows has ended. Null when tmux is off
// or there is no application; already fired when the bootstrap failed.
base::Signal bootstrapTmuxStateForBackend(app* a, const std::optional<base::Context>& ctx,
                                          const RuntimeConfig& cfg);
// Once `bootstrapped` fires (and unless `ctx` ends first), recycles stale
// tmux clients once, as background work of the application.
void startStaleTmuxClientSweep(app* a, const base::Context& ctx, base::Signal bootstrapped);

// The collector's start-up collection; without a collector an
// "unavailable" record. `onFailure` receives the failure.
exefinder::LoginShellRefresh collectLoginShellPathAtStartup(const std::optional<base::Context>& ctx,
                                                            exefinder::LoginShellCollector* collector,
                                                            const std::function<void(const base::Error&)>& onFailure);

}  // namespace corvanta::app
