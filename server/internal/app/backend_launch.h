// Keeping a session backend live from inside the server: what the launcher
// asks of the outside backends' services, and the one retry of an operation
// that met an unavailable backend. The methods themselves belong to `app`
// (backend_launch.cc, backend_health.cc, backend_install.cc).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/app/app.h"
#include "server/internal/backendlaunch/backendlaunch.h"
#include "server/internal/wsapi/target.h"

namespace corvanta::app {

// luvus answers but runs no session; its running-session check reports this.
inline const base::Error& errNoLuvusSession = base::Sentinel("no luvus session is running");
// The luvus service is absent.
inline const base::Error& errLuvusNotInstalled = base::Sentinel("luvus is not installed");

// A line of the launcher or the installer in the server log under "BACKEND":
// level "warn" as a warning, any other as an info line.
void logBackendLine(std::string_view level, const std::string& line);

// One retry of `op` after bringing `backend` back: when the first call fails
// with a terminal target error "backend_unavailable", the backend is made
// live and `op` runs once more; when that cannot be done, the first error
// comes back carrying the ensure's failures. Other outcomes are returned as
// they are.
template <typename T>
base::Result<T> retryAfterEnsure(app* application, const base::Context& ctx, const std::string& backend,
                                 const std::function<base::Result<T>()>& op) {
  base::Result<T> first = op();
  if (first.ok()) return first;
  const auto* target = base::As<wsapi::TerminalTargetError>(first.error());
  if (target == nullptr || target->Code != wsapi::kCodeBackendUnavailable || application == nullptr) return first;
  backendlaunch::Ensurer::Live live = application->ensureLive(ctx, {backend});
  if (live.Err) {
    std::vector<transport::SessionBackendFailureDTO> failures = live.Failures;
    if (failures.empty()) failures = backendlaunch::FailuresOf(live.Err).value_or(failures);
    return wsapi::AttachBackendFailures(first.error(), failures);
  }
  return op();
}

}  // namespace corvanta::app
