// The PATH of the user's login shell. A server started by a service manager
// inherits a minimal environment; the user's own PATH is set up in the login
// shell's start-up files, so the shell is run once and asked to print it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/exefinder/exefinder.h"

namespace corvanta::exefinder {

inline constexpr std::string_view kLoginShellRefreshed = "refreshed";
inline constexpr std::string_view kLoginShellRetainedPrevious = "retained_previous";
inline constexpr std::string_view kLoginShellUnavailable = "unavailable";

// The outcome of one collection.
struct LoginShellRefresh {
  std::string Status;
  std::vector<std::string> Directories;
  base::Time CollectedAt;
  uint64_t Generation = 0;  // the new generation
  std::string WarningCode;  // empty unless the collection failed
};

// A collection's outcome and, when it failed, why.
struct LoginShellOutcome {
  LoginShellRefresh Refresh;
  base::Error Err;
};

// Runs the shell: (context, identity, output limit, sentinel) -> output.
using LoginShellRunner = std::function<base::Result<std::string>(const base::Context&, const struct Identity&,
                                                                 size_t, const std::string&)>;

// Collects the login-shell PATH on demand, one shell run at a time, and keeps
// the last result with a generation that every collection moves up by one.
class LoginShellCollector {
 public:
  LoginShellCollector() = default;
  LoginShellCollector(const LoginShellCollector&) = delete;
  LoginShellCollector& operator=(const LoginShellCollector&) = delete;

  // Unset fields take their defaults: the current user, 3 s, 64 KiB, the
  // real clock, the process environment, the log warning, the real shell.
  IdentityProvider Identity;
  base::Duration Timeout;
  int64_t MaxOutput = 0;
  std::function<base::Time()> Now;
  std::function<std::string(const std::string& name)> Getenv;
  std::function<void(const std::string& message)> Warn;
  LoginShellRunner run;

  // Callers that arrive while a collection runs share its outcome.
  LoginShellOutcome CollectAtStartup(const base::Context& ctx) { return collect(ctx); }
  LoginShellOutcome Refresh(const base::Context& ctx) { return collect(ctx); }
  LoginShellOutcome collect(const base::Context& ctx);

  LoginShellSnapshot Snapshot() const;
  uint64_t Generation() const;

 private:
  LoginShellOutcome collectOne(const base::Context& ctx);

  struct Flight;
  std::mutex flight_mu_;
  std::shared_ptr<Flight> flight_;  // guarded by flight_mu_

  mutable std::shared_mutex mu_;
  LoginShellSnapshot snapshot_;  // guarded by mu_
  uint64_t generation_ = 0;      // guarded by mu_
};

// The one collector of the process, shared by every resolver.
LoginShellCollector& DefaultLoginShellCollector();

// The default shell runner.
base::Result<std::string> runLoginShell(const base::Context& ctx, const struct Identity& identity, size_t limit,
                                        const std::string& sentinel);

namespace detail {
// The directories printed between the two sentinel lines.
base::Result<std::vector<std::string>> parseLoginShellOutput(std::string_view output, const std::string& sentinel);
// The stable warning code of a failed collection.
std::string stableCollectionReason(const base::Error& err);

// How a shell is started: the name it sees as its own (argv[0]) and the
// arguments after it.
struct LoginShellCommand {
  std::string argv0;
  std::vector<std::string> args;
};
base::Result<LoginShellCommand> loginShellCommand(const std::string& shell, const std::string& sentinel);
}  // namespace detail

}  // namespace corvanta::exefinder
