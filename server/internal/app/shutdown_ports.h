// What the shutdown needs of services that other subsystems provide: the
// relay runtime, the registry of direct end-to-end connections and the
// pairing lifecycle lease. The composition root plugs them in.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"

namespace corvanta::app {

// The relay agent's loops.
class relayRuntime {
 public:
  virtual ~relayRuntime() = default;
  virtual void Stop() = 0;
};

// The direct end-to-end connections admitted on the listener.
class directE2ERegistry {
 public:
  virtual ~directE2ERegistry() = default;
  // Admits no new connection from now on.
  virtual void BeginShutdown() = 0;
  // Cancels every admitted connection and waits until all are gone or `ctx`
  // ends (then fails).
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

// The shared pairing lifecycle lease a running server holds.
class pairingLifecycleLease {
 public:
  virtual ~pairingLifecycleLease() = default;
  virtual base::Error Close() = 0;
};

}  // namespace corvanta::app
