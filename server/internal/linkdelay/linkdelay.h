// The link-delay probe: the end-to-end gateway, which carries a WebSocket
// stream inside its channel, puts its probe into the context of each request
// it serves, so that the terminal WebSocket API can tell how long the
// channel's own probe has been waiting for an answer and notice a stalled link.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/time/time.h"

namespace corvanta::linkdelay {

// Implemented by the link; called from other tasks than the one that made it,
// so an implementation guards its own state.
class Probe {
 public:
  virtual ~Probe() = default;
  // Asks the link to start sending its probes.
  virtual void EnableProbes() = 0;
  // When the probe still waiting for its answer was sent; the zero time when
  // none is waiting.
  virtual base::Time OutstandingSince() = 0;
};

// A context carrying `probe`; `ctx` itself when `probe` is null.
base::Context WithProbe(const base::Context& ctx, std::shared_ptr<Probe> probe);

// The probe that `ctx` carries; null when it carries none.
std::shared_ptr<Probe> FromContext(const base::Context& ctx);

}  // namespace corvanta::linkdelay
