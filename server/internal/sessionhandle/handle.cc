#include "server/internal/sessionhandle/handle.h"

#include "server/internal/ptyproc/session.h"

namespace corvanta::sessionhandle {

base::Result<Opened> Handle::Open(const base::Context& ctx, uint16_t cols, uint16_t rows, bool lock_tty,
                                  bool wait_resize_ordering) const {
  if (!Backend || !Lifecycle || !Input || !Output || !Events || !State) return ErrIncomplete;
  if (Lifecycle->Exited()) return ptyproc::ErrSessionExited;
  sessionattach::AcquireOptions opts;
  opts.SessionID = SessionID;
  if (auto gen = std::dynamic_pointer_cast<BackendGenerationReporter>(Backend)) opts.BackendGeneration = gen->BackendGeneration();
  opts.Size = sessionclient::Size{cols, rows};
  opts.LockTTY = lock_tty;
  if (wait_resize_ordering) opts.ResizeApplyWaiter = ResizeOrdering;
  auto acquired = sessionattach::Acquire(ctx, Backend, Policy, std::move(opts));
  if (!acquired.ok()) return acquired.error();
  if (base::Error err = ctx.Err()) {
    // Never hand out a lease made after the caller gave up.
    (void)acquired->Lease->StartClose(base::Background());
    return err;
  }
  Opened out;
  out.Lease = acquired->Lease;
  out.Input = Input;
  out.Output = Output;
  out.Lifecycle = Lifecycle;
  out.Events = Events;
  out.State = State;
  out.Effective = acquired->Effective;
  out.SizeChanged = acquired->SizeChanged;
  out.ResizeErr = acquired->ResizeErr;
  out.ResizeApplied = acquired->ResizeApplied;
  return out;
}

}  // namespace corvanta::sessionhandle
