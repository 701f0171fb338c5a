// Launching of the session backends: the Ensurer makes sure that at least
// one of "tmux", "herdr", "luvus", "hc" and "shell" is live. It probes each
// enabled backend, starts the backend's server when that would help (never
// the shell), waits until the started backend answers and until the
// server's own view of it has caught up, and turns every failure into one
// record per backend. It knows tmux and herdr directly; luvus, hc, the shell
// and herdr's discovery are functions the wiring hands it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/process/process.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/time/time.h"
#include "server/internal/transport/events.h"

namespace corvanta::backendlaunch {

using transport::SessionBackendFailureDTO;

inline constexpr std::string_view kTmux = "tmux";
inline constexpr std::string_view kHerdr = "herdr";
inline constexpr std::string_view kLuvus = "luvus";
inline constexpr std::string_view kHc = "hc";
inline constexpr std::string_view kShell = "shell";

inline const base::Error& ErrUnavailable = base::Sentinel("session backend unavailable");
// A probe error wrapping this says the backend's program answers but runs
// no session, so a launch would help.
inline const base::Error& ErrNoRunningSession = base::Sentinel("backend has no running session");

// The backend's executable cannot be resolved.
class BinaryNotFoundError : public base::ErrorNode {
 public:
  BinaryNotFoundError(std::string backend, base::Error err) : Backend(std::move(backend)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;

  std::string Backend;
  base::Error Err;  // may be null
};

// The backend's program is too old.
class VersionUnsupportedError : public base::ErrorNode {
 public:
  VersionUnsupportedError(std::string backend, base::Error err) : Backend(std::move(backend)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {Err}; }

  std::string Backend;
  base::Error Err;
};

// A start that failed with an exit code and output; reads as its cause.
class LaunchError : public base::ErrorNode {
 public:
  LaunchError(std::optional<int> exit_code, std::string detail, base::Error err)
      : ExitCode(exit_code), Detail(std::move(detail)), Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  std::vector<base::Error> Causes() const override { return {Err}; }

  std::optional<int> ExitCode;
  std::string Detail;
  base::Error Err;
};

// The launch failures of the session backends, one per backend tried;
// matches ErrUnavailable.
class UnavailableError : public base::ErrorNode {
 public:
  explicit UnavailableError(std::vector<SessionBackendFailureDTO> failures) : Failures(std::move(failures)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {ErrUnavailable}; }

  std::vector<SessionBackendFailureDTO> Failures;
};

// The failures of the first UnavailableError in the chain of `err`.
std::optional<std::vector<SessionBackendFailureDTO>> FailuresOf(const base::Error& err);
// "binary_not_found", "version_unsupported" or "probe_failed".
std::string probeFailureCode(const base::Error& err);

// ---- running programs ----

struct EarlyExit {
  base::Error Err;
  std::optional<int> ExitCode;  // absent for status 0
};

struct ExecOpts {
  bool Detach = false;
  int LogFile = -1;  // standard output and error of a detached start; -1: discarded
};

struct ExecResult {
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  // A detached start reports its process's end here once; null otherwise.
  base::Chan<backendlaunch::EarlyExit> EarlyExit = nullptr;
};

using ExecFunc = std::function<std::pair<ExecResult, base::Error>(
    const base::Context& ctx, const std::string& bin, const std::vector<std::string>& args, const ExecOpts& opts)>;

// A log line at level "info" or "warn", formatted already.
using Logger = std::function<void(std::string_view level, const std::string& line)>;

// Everything the Ensurer is given. Absent functions are reported when
// needed.
struct Config {
  std::vector<std::string> Enabled;  // in configured order
  std::string StateDir;              // launch logs lie below it
  std::string TmuxBin;
  std::string TmuxSocket;
  std::string HerdrBin;
  std::string HerdrSocket;
  std::function<base::Result<std::string>(const base::Context&)> ResolveTmuxBin;
  std::function<base::Result<std::string>(const base::Context&)> ResolveHerdrBin;
  std::function<base::Error(const base::Context&)> Discover;  // herdr's named sessions can be listed
  std::function<base::Error(const base::Context&, const std::string& socket)> DialHerdr;
  std::function<base::Error(const base::Context&)> WaitReady;  // the server's herdr view is ready
  std::function<bool()> ReadyNow;
  std::function<base::Error(const base::Context&)> ProbeShell;
  std::function<base::Error(const base::Context&)> ProbeLuvus;
  std::function<base::Error(const base::Context&)> LuvusLive;
  std::function<base::Result<std::string>(const base::Context&)> LaunchLuvus;  // the command line it ran
  std::function<base::Error(const base::Context&)> SyncLuvus;
  std::function<base::Error(const base::Context&)> ProbeHc;
  std::function<base::Result<std::string>(const base::Context&)> LaunchHc;
  std::function<base::Error(const base::Context&)> SyncHc;  // the server's first hc snapshot
  std::function<base::Error(const std::string& socket)> TmuxSocketReady;
  ExecFunc Exec;
  // Every time, deadline, poll and throttle; the real clock when null.
  const base::Clock* Clock = nullptr;
  base::Duration ReadyTimeout;    // zero or less: 10 s
  base::Duration LaunchInterval;  // zero or less: 10 s
  base::Duration ReadyPoll;       // zero or less: 100 ms
  Logger Log;
};

class Ensurer {
 public:
  // Stops the waiters of detached starts (the processes keep running).
  ~Ensurer();
  Ensurer(const Ensurer&) = delete;
  Ensurer& operator=(const Ensurer&) = delete;

  // The first backend of the trial order that is live or could be made
  // live, with the failures of those tried before it; an UnavailableError
  // when none.
  struct Live {
    std::string Backend;
    std::vector<SessionBackendFailureDTO> Failures;
    base::Error Err;
  };
  Live EnsureLive(const base::Context& ctx, const std::vector<std::string>& requested);
  // Null when the backend is usable now.
  base::Error Probe(const base::Context& ctx, std::string_view backend);
  // Whether the backend is healthy, and the failure to show when not.
  std::pair<bool, std::optional<SessionBackendFailureDTO>> Healthy(const base::Context& ctx, std::string_view backend);
  bool NeedsLaunch(const base::Context& ctx, std::string_view backend);
  // Forgets the backend's last launch time and failure (for herdr also the
  // last discovery message), so that a fresh install launches at once.
  void ResetLaunchThrottle(std::string_view backend);
  // Records a failure of herdr's discovery; the same text only once.
  void NoteDiscoverError(const base::Error& err);

  struct State;

 private:
  friend std::unique_ptr<Ensurer> New(Config cfg);
  explicit Ensurer(Config cfg);
  std::unique_ptr<State> st_;
};

std::unique_ptr<Ensurer> New(Config cfg);

// herdr's socket for this system and environment.
std::string DefaultHerdrSocket();

namespace detail {
// The tasks that wait for detached processes and report their end. The
// destructor stops and joins them; the processes keep running.
class ExitWaiters {
 public:
  ExitWaiters();
  ~ExitWaiters();
  ExitWaiters(const ExitWaiters&) = delete;
  ExitWaiters& operator=(const ExitWaiters&) = delete;
  // Starts a task that reports the end of `p` once on the returned
  // channel (capacity 1).
  base::Result<base::Chan<EarlyExit>> Watch(base::process::Process p);

  struct State;

 private:
  std::unique_ptr<State> st_;
};

// Runs a program: attached under `ctx` with output combined, or detached in
// a session of its own, its end reported through `waiters`.
std::pair<ExecResult, base::Error> defaultExec(const base::Context& ctx, const std::string& bin,
                                               const std::vector<std::string>& args, const ExecOpts& opts,
                                               ExitWaiters& waiters);
base::Error defaultDialUnix(const base::Context& ctx, const std::string& socket);
std::string defaultHerdrSocketFor(std::string_view os,
                                  const std::function<std::string(std::string_view)>& getenv);
// The last `n` bytes of `data` as valid UTF-8, starting at a character.
std::string utf8Tail(std::string_view data, size_t n);
std::string launchLogPath(std::string_view state_dir, std::string_view backend);
}  // namespace detail

}  // namespace corvanta::backendlaunch
