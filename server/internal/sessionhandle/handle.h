// What a terminal lease needs from one attachable terminal session: the
// attachment backend with its window-size policy, and the session's
// capabilities, each a small interface. Open attaches one client and hands
// back the lease with the capabilities.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "server/internal/ptyproc/history.h"
#include "server/internal/sessionattach/lease.h"
#include "server/internal/state/state.h"
#include "server/internal/transport/events.h"
#include "server/internal/transport/queue.h"

namespace corvanta::sessionhandle {

inline const base::Error& ErrIncomplete = base::Sentinel("session handle capabilities are incomplete");

class Input {
 public:
  virtual ~Input() = default;
  virtual base::Error WriteInputContext(const base::Context& ctx, std::string_view data) = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual ptyproc::OutputHistory* History() = 0;
};

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual base::Signal ExitReceiver() = 0;
  // True once the process exited (also when there is none).
  virtual bool Exited() = 0;
};

class Events {
 public:
  virtual ~Events() = default;
  virtual int64_t SubscribeEvents(const std::shared_ptr<transport::EventQueue>& queue) = 0;
  virtual void UnsubscribeEvents(int64_t id) = 0;
};

class State {
 public:
  virtual ~State() = default;
  using Loaded = std::pair<uint64_t, std::optional<transport::Message>>;
  virtual Loaded LoadPaneState() = 0;
  virtual Loaded LoadSizeState() = 0;
  virtual Loaded LoadWindowState() = 0;
  virtual state::Notifier& StateNotifier() = 0;
};

using ResizeOrdering = sessionattach::ResizeApplyWaiter;

// Optional: the generation of the backend session behind the handle.
class BackendGenerationReporter {
 public:
  virtual ~BackendGenerationReporter() = default;
  virtual std::string BackendGeneration() = 0;
};

struct Opened {
  std::shared_ptr<sessionattach::Lease> Lease;
  std::shared_ptr<sessionhandle::Input> Input;
  std::shared_ptr<sessionhandle::Output> Output;
  std::shared_ptr<sessionhandle::Lifecycle> Lifecycle;
  std::shared_ptr<sessionhandle::Events> Events;
  std::shared_ptr<sessionhandle::State> State;
  sessionclient::Size Effective;
  bool SizeChanged = false;
  base::Error ResizeErr;
  // Present only when a resize-ordering waiter was used.
  base::Chan<base::Error> ResizeApplied = nullptr;
};

// A plain value, copied freely.
struct Handle {
  std::string SessionID;
  std::shared_ptr<sessionattach::Policy> Policy;
  std::shared_ptr<sessionattach::Backend> Backend;
  std::shared_ptr<sessionhandle::Lifecycle> Lifecycle;
  std::shared_ptr<sessionhandle::Input> Input;
  std::shared_ptr<sessionhandle::Output> Output;
  std::shared_ptr<sessionhandle::Events> Events;
  std::shared_ptr<sessionhandle::State> State;
  std::shared_ptr<sessionhandle::ResizeOrdering> ResizeOrdering;

  // Attaches one client of cols × rows. On any error the result is empty.
  base::Result<Opened> Open(const base::Context& ctx, uint16_t cols, uint16_t rows, bool lock_tty,
                            bool wait_resize_ordering) const;
};

// A handle whose backend and capabilities are whichever of the interfaces
// `value` implements; a missing one makes Open refuse the handle.
template <class T>
Handle New(std::string session_id, std::shared_ptr<sessionattach::Policy> policy, const std::shared_ptr<T>& value) {
  Handle h;
  h.SessionID = std::move(session_id);
  h.Policy = std::move(policy);
  h.Backend = std::dynamic_pointer_cast<sessionattach::Backend>(value);
  h.Lifecycle = std::dynamic_pointer_cast<sessionhandle::Lifecycle>(value);
  h.Input = std::dynamic_pointer_cast<sessionhandle::Input>(value);
  h.Output = std::dynamic_pointer_cast<sessionhandle::Output>(value);
  h.Events = std::dynamic_pointer_cast<sessionhandle::Events>(value);
  h.State = std::dynamic_pointer_cast<sessionhandle::State>(value);
  return h;
}

}  // namespace corvanta::sessionhandle
