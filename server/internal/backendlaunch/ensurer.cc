// The Ensurer: trial order, one attempt per backend at a time, probes,
// throttled launches, readiness waits and the failure records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format/format.h"
#include "base/fs/fs.h"
#include "base/path/path.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "server/internal/backendlaunch/backendlaunch.h"
#include "server/internal/tmuxcli/socket.h"

namespace corvanta::backendlaunch {

namespace {

constexpr size_t kDetailBytes = 8192;
constexpr int64_t kMaxLaunchLogBytes = 1 << 20;

const base::Error& errReadyTimeout = base::Sentinel("ready timeout");

// The started process ended before the backend answered.
class processExitError : public base::ErrorNode {
 public:
  processExitError(base::Error err, std::optional<int> exit_code) : Err(std::move(err)), ExitCode(exit_code) {}
  std::string Message() const override { return Err ? Err.Message() : "process exited before ready"; }
  std::vector<base::Error> Causes() const override {
    if (!Err) return {};
    return {Err};
  }
  base::Error Err;
  std::optional<int> ExitCode;
};

std::string Trim(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// The exit code a launch failure shows; none for zero.
std::optional<int64_t> waitExitCode(const base::Error& err, const ExecResult& res) {
  if (res.ExitCode != 0) return res.ExitCode;
  if (const auto* e = base::As<base::process::ExitError>(err); e && e->code() != 0) return e->code();
  if (int errnum = base::ErrnoOf(err); errnum != 0) return errnum;
  return std::nullopt;
}

}  // namespace

std::string BinaryNotFoundError::Message() const {
  if (!Err) return base::Sprintf("%s binary not found", Backend);
  return base::Sprintf("%s binary not found: %v", Backend, Err);
}

std::vector<base::Error> BinaryNotFoundError::Causes() const {
  if (!Err) return {};
  return {Err};
}

std::string VersionUnsupportedError::Message() const {
  return base::Sprintf("%s version unsupported: %v", Backend, Err);
}

std::string UnavailableError::Message() const {
  if (Failures.empty()) return ErrUnavailable.Message();
  return base::Sprintf("%s: %s: %s", ErrUnavailable.Message(), Failures[0].Backend, Failures[0].Message);
}

std::optional<std::vector<SessionBackendFailureDTO>> FailuresOf(const base::Error& err) {
  if (const auto* u = base::As<UnavailableError>(err)) return u->Failures;
  return std::nullopt;
}

std::string probeFailureCode(const base::Error& err) {
  if (base::As<BinaryNotFoundError>(err)) return "binary_not_found";
  if (base::As<VersionUnsupportedError>(err)) return "version_unsupported";
  return "probe_failed";
}

struct flight {
  base::Signal done;
  std::optional<SessionBackendFailureDTO> result;  // set before done fires
};

struct Ensurer::State {
  explicit State(Config c) : cfg(std::move(c)), clock(cfg.Clock ? *cfg.Clock : base::RealClock()) {}

  using Failure = std::optional<SessionBackendFailureDTO>;

  // ---- records ----

  SessionBackendFailureDTO failure(std::string_view backend, std::string_view stage, std::string_view code,
                                   std::string message, std::string command = "",
                                   std::optional<int64_t> exit_code = std::nullopt, std::string detail = "") const {
    SessionBackendFailureDTO f;
    f.Backend = std::string(backend);
    f.Stage = std::string(stage);
    f.Command = std::move(command);
    f.ExitCode = exit_code;
    f.Message = std::move(message);
    f.Detail = std::move(detail);
    f.At = clock.Now().UTC().FormatRFC3339();
    f.Code = std::string(code);
    return f;
  }

  void store(const std::string& backend, const SessionBackendFailureDTO& f) {
    std::lock_guard lock(mu);
    lastFailure[backend] = f;
  }

  Failure stored(const std::string& backend) {
    std::lock_guard lock(mu);
    auto it = lastFailure.find(backend);
    if (it == lastFailure.end()) return std::nullopt;
    return it->second;
  }

  // Stores and returns `f`.
  Failure fail(const std::string& backend, SessionBackendFailureDTO f) {
    store(backend, f);
    return f;
  }

  void clearFailure(const std::string& backend) {
    std::lock_guard lock(mu);
    lastFailure.erase(backend);
    if (backend == kHerdr) lastDiscoverMsg.clear();
  }

  std::string command(const std::string& backend) {
    std::lock_guard lock(mu);
    auto it = lastCommand.find(backend);
    return it == lastCommand.end() ? std::string() : it->second;
  }

  void setCommand(const std::string& backend, std::string cmd) {
    std::lock_guard lock(mu);
    lastCommand[backend] = std::move(cmd);
  }

  void log(std::string_view level, const std::string& line) const {
    if (cfg.Log) cfg.Log(level, line);
  }

  bool enabled(std::string_view backend) const {
    return std::find(cfg.Enabled.begin(), cfg.Enabled.end(), backend) != cfg.Enabled.end();
  }

  // ---- trial order ----

  // The backends to try and whether each is enabled.
  std::vector<std::pair<std::string, bool>> walk(const std::vector<std::string>& requested) const {
    std::vector<std::pair<std::string, bool>> out;
    if (requested.empty()) {
      if (enabled(kHerdr)) out.emplace_back(kHerdr, true);
      for (const std::string& b : cfg.Enabled) {
        if (b != kHerdr) out.emplace_back(b, true);
      }
      return out;
    }
    std::vector<std::string> names;
    for (const std::string& r : requested) {
      std::string name = Trim(r);
      if (!name.empty()) names.push_back(std::move(name));
    }
    auto asked = [&](std::string_view b) { return std::find(names.begin(), names.end(), b) != names.end(); };
    for (const std::string& b : cfg.Enabled) {
      if (asked(b)) out.emplace_back(b, true);
    }
    for (const std::string& name : names) {
      const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
      if (!enabled(name) && !seen) out.emplace_back(name, false);
    }
    return out;
  }

  // ---- one attempt per backend ----

  Failure ensureOne(const base::Context& ctx, const std::string& backend) {
    std::unique_lock lock(mu);
    if (auto it = inflight.find(backend); it != inflight.end()) {
      std::shared_ptr<flight> f = it->second;
      lock.unlock();
      base::Select({base::SignalCase(f->done), base::SignalCase(ctx.Done())});
      if (f->done.Fired()) return f->result;
      return failure(backend, "ready", "ready_failed", ctx.Err().Message());
    }
    auto f = std::make_shared<flight>();
    inflight[backend] = f;
    lock.unlock();
    Failure result = ensureOneLocked(ctx, backend);
    lock.lock();
    f->result = result;
    inflight.erase(backend);
    lock.unlock();
    f->done.Fire();
    return result;
  }

  Failure ensureOneLocked(const base::Context& ctx, const std::string& backend) {
    base::Error err = probeLive(ctx, backend);
    if (!err) return storeSynced(ctx, backend, clock.Now().Add(cfg.ReadyTimeout));
    if (!launchable(backend, err)) {
      return fail(backend, failure(backend, "probe", probeFailureCode(err), err.Message()));
    }
    if (Failure f = launchIfAllowed(ctx, backend)) return fail(backend, *f);

    const base::Time deadline = clock.Now().Add(cfg.ReadyTimeout);
    if (base::Error ready = waitReady(ctx, backend, deadline)) {
      std::string code = "ready_failed";
      std::optional<int64_t> exit_code;
      if (const auto* pe = base::As<processExitError>(ready)) {
        code = "process_exited";
        exit_code = pe->ExitCode;
      } else if (base::Is(ready, errReadyTimeout)) {
        code = "ready_timeout";
      } else if (probeFailureCode(ready) == "version_unsupported") {
        code = "version_unsupported";
      }
      return fail(backend, failure(backend, "ready", code, ready.Message(), command(backend), exit_code,
                                   tailLaunchLog(backend)));
    }
    if (backend == kLuvus && cfg.SyncLuvus) {
      if (base::Error sync = cfg.SyncLuvus(ctx)) {
        return fail(backend, failure(backend, "ready", "ready_failed", sync.Message(), command(backend)));
      }
    }
    if (Failure f = storeSynced(ctx, backend, deadline)) return f;
    log("info", base::Sprintf("%s launched", backend));
    return std::nullopt;
  }

  base::Error probeLive(const base::Context& ctx, const std::string& backend) {
    if (base::Error err = probe(ctx, backend)) return err;
    if (backend == kLuvus && cfg.LuvusLive) return cfg.LuvusLive(ctx);
    return {};
  }

  bool launchable(const std::string& backend, const base::Error& err) const {
    if (backend == kShell) return false;
    if (backend == kLuvus) return cfg.LaunchLuvus && base::Is(err, ErrNoRunningSession);
    if (backend == kHc) return cfg.LaunchHc && base::Is(err, ErrNoRunningSession);
    return true;
  }

  // ---- launching ----

  Failure launchIfAllowed(const base::Context& ctx, const std::string& backend) {
    {
      std::unique_lock lock(mu);
      auto last = lastLaunch.find(backend);
      if (last != lastLaunch.end() && clock.Now().Sub(last->second) < cfg.LaunchInterval) {
        if (auto s = lastFailure.find(backend); s != lastFailure.end() && s->second.Message != "launch throttled") {
          return s->second;
        }
        lock.unlock();
        return failure(backend, "launch", "launch_throttled", "launch throttled", command(backend), std::nullopt,
                       tailLaunchLog(backend));
      }
    }
    Failure f = launch(ctx, backend);
    std::lock_guard lock(mu);
    lastLaunch[backend] = clock.Now();
    return f;
  }

  Failure launch(const base::Context& ctx, const std::string& backend) {
    if (backend == kTmux) return launchTmux(ctx);
    if (backend == kHerdr) return launchHerdr(ctx);
    if (backend == kLuvus || backend == kHc) return launchByFunction(ctx, backend);
    return failure(backend, "launch", "launch_failed", "unknown backend");
  }

  Failure launchTmux(const base::Context& ctx) {
    const std::string backend(kTmux);
    auto bin = resolveBin(ctx, backend);
    if (!bin.ok()) return failure(backend, "launch", probeFailureCode(bin.error()), bin.error().Message());
    std::string cmd = Trim(*bin + " -S " + cfg.TmuxSocket + " start-server");
    setCommand(backend, cmd);
    auto [res, err] = cfg.Exec(ctx, *bin, {"-S", cfg.TmuxSocket, "start-server"}, ExecOpts{});
    if (!err) return std::nullopt;
    std::string out = Trim(res.Stderr).empty() ? res.Stdout : res.Stderr;
    return failure(backend, "launch", "launch_failed", err.Message(), cmd, waitExitCode(err, res),
                   detail::utf8Tail(out, kDetailBytes));
  }

  Failure launchHerdr(const base::Context& ctx) {
    const std::string backend(kHerdr);
    auto bin = resolveBin(ctx, backend);
    if (!bin.ok()) return failure(backend, "launch", probeFailureCode(bin.error()), bin.error().Message());
    std::string cmd = Trim(*bin + " server");
    setCommand(backend, cmd);
    auto log_fd = openLaunchLog(backend);
    if (!log_fd.ok()) return failure(backend, "launch", "launch_failed", log_fd.error().Message(), cmd);
    ExecOpts opts;
    opts.Detach = true;
    opts.LogFile = *log_fd;
    auto [res, err] = cfg.Exec(ctx, *bin, {"server"}, opts);
    close(*log_fd);
    if (err) {
      return failure(backend, "launch", "launch_failed", err.Message(), cmd, waitExitCode(err, res),
                     tailLaunchLog(backend));
    }
    std::lock_guard lock(mu);
    earlyExit[backend] = res.EarlyExit;
    return std::nullopt;
  }

  Failure launchByFunction(const base::Context& ctx, const std::string& backend) {
    const auto& fn = backend == kLuvus ? cfg.LaunchLuvus : cfg.LaunchHc;
    auto cmd = fn(ctx);
    std::string line = cmd.ok() ? *cmd : std::string();
    if (!line.empty()) setCommand(backend, line);
    if (cmd.ok()) return std::nullopt;
    const base::Error& err = cmd.error();
    if (backend == kLuvus) return failure(backend, "launch", "launch_failed", err.Message(), line);
    if (const auto* le = base::As<LaunchError>(err)) {
      std::optional<int64_t> exit_code;
      if (le->ExitCode) exit_code = *le->ExitCode;
      return failure(backend, "launch", "launch_failed", err.Message(), command(backend), exit_code,
                     detail::utf8Tail(le->Detail, kDetailBytes));
    }
    const std::string code = probeFailureCode(err) == "binary_not_found" ? "binary_not_found" : "launch_failed";
    return failure(backend, "launch", code, err.Message(), command(backend));
  }

  // ---- waiting ----

  std::pair<base::Context, base::CancelFunc> budgetContext(const base::Context& ctx, base::Time deadline) const {
    base::Duration left = std::max(deadline.Sub(clock.Now()), base::Duration());
    return base::WithTimeout(base::WithClock(ctx, clock), left);
  }

  base::Error waitReady(const base::Context& ctx, const std::string& backend, base::Time deadline) {
    base::Chan<EarlyExit> early = nullptr;
    {
      std::lock_guard lock(mu);
      if (auto it = earlyExit.find(backend); it != earlyExit.end()) early = it->second;
    }
    base::Context probe_ctx = ctx;
    base::CancelFunc cancel = [] {};
    if (backend == kHc) std::tie(probe_ctx, cancel) = budgetContext(ctx, deadline);
    struct Cancel {
      base::CancelFunc& fn;
      ~Cancel() { fn(); }
    } cancel_at_end{cancel};

    for (;;) {
      if (base::Error err = ctx.Err()) return err;
      base::Error err = probeLive(probe_ctx, backend);
      const bool expired = !clock.Now().Before(deadline) || probe_ctx.Err();
      if (err && probeFailureCode(err) == "version_unsupported") return err;
      if (!err && !(backend == kHc && expired)) return {};
      if (expired) return ctx.Err() ? ctx.Err() : errReadyTimeout;

      base::Timer tick = base::NewTimer(clock, cfg.ReadyPoll);
      std::optional<EarlyExit> exited;
      const int chosen =
          base::Select({tick.C().RecvCase(), base::SignalCase(probe_ctx.Done()), early.RecvCase(&exited)});
      if (chosen == 0) continue;
      tick.Stop();
      base::Error tick_err = probe_ctx.Err();
      if (chosen == 2) {
        tick_err = base::Error(std::make_shared<processExitError>(exited ? exited->Err : base::Error(),
                                                                  exited ? exited->ExitCode : std::nullopt));
      }
      if (!ctx.Err() && probe_ctx.Err()) return errReadyTimeout;
      return tick_err;
    }
  }

  Failure storeSynced(const base::Context& ctx, const std::string& backend, base::Time deadline) {
    Failure f = waitSynced(ctx, backend, deadline);
    if (f) store(backend, *f);
    return f;
  }

  Failure waitSynced(const base::Context& ctx, const std::string& backend, base::Time deadline) {
    if (backend == kHerdr && cfg.WaitReady) {
      if (base::Error err = cfg.WaitReady(ctx)) return failure(backend, "ready", "ready_failed", err.Message());
    }
    if (backend == kHc) return waitHcSynced(ctx, deadline);
    return std::nullopt;
  }

  Failure waitHcSynced(const base::Context& ctx, base::Time deadline) {
    if (!cfg.SyncHc) return std::nullopt;
    auto [budget, cancel] = budgetContext(ctx, deadline);
    base::Error err = cfg.SyncHc(budget);
    const bool budget_over = base::Is(budget.Err(), base::ErrDeadlineExceeded);
    const bool past = !clock.Now().Before(deadline);
    cancel();
    if (!err) {
      if (!budget_over && !past) return std::nullopt;
      err = base::Errorf("hc snapshot arrived after the ready wait: %w", base::ErrDeadlineExceeded);
    }
    std::string code = "ready_failed";
    if (probeFailureCode(err) == "version_unsupported") {
      code = "version_unsupported";
    } else if (!ctx.Err() && (budget_over || past)) {
      code = "ready_timeout";
    }
    return failure(kHc, "ready", code, err.Message(), command(std::string(kHc)));
  }

  // ---- probes ----

  base::Error probe(const base::Context& ctx, const std::string& backend) {
    if (backend == kTmux) return probeTmux(ctx);
    if (backend == kHerdr) return probeHerdr(ctx);
    if (backend == kLuvus) return call(cfg.ProbeLuvus, ctx, "luvus provider is not configured");
    if (backend == kShell) return call(cfg.ProbeShell, ctx, "shell provider is not configured");
    if (backend == kHc) return call(cfg.ProbeHc, ctx, "hc provider is not configured");
    return base::Errorf("unknown backend %q", backend);
  }

  static base::Error call(const std::function<base::Error(const base::Context&)>& fn, const base::Context& ctx,
                          const char* missing) {
    if (!fn) return base::New(missing);
    return fn(ctx);
  }

  base::Error probeTmux(const base::Context& ctx) {
    auto bin = resolveBin(ctx, std::string(kTmux));
    if (!bin.ok()) return bin.error();
    if (auto [res, err] = cfg.Exec(ctx, *bin, {"-V"}, ExecOpts{}); err) return base::Errorf("tmux -V: %w", err);
    std::string socket = Trim(cfg.TmuxSocket);
    if (socket.empty()) {
      auto resolved = tmuxcli::ResolveSocketPath("", [](const std::string& name) {
        const char* v = std::getenv(name.c_str());
        return v ? std::string(v) : std::string();
      });
      if (!resolved.ok()) return resolved.error();
      socket = *resolved;
    }
    if (cfg.TmuxSocketReady) return cfg.TmuxSocketReady(socket);
    return tmuxcli::EnsureSocketDir(socket);
  }

  base::Error probeHerdr(const base::Context& ctx) {
    if (cfg.ResolveHerdrBin) {
      if (auto bin = resolveBin(ctx, std::string(kHerdr)); !bin.ok()) return bin.error();
    }
    std::string socket = Trim(cfg.HerdrSocket);
    if (socket.empty()) return base::New("herdr socket path is empty");
    if (!cfg.DialHerdr) return base::New("herdr dial is not configured");
    if (base::Error err = cfg.DialHerdr(ctx, socket)) return err;
    if (!cfg.Discover) return base::New("herdr discover is not configured");
    return cfg.Discover(ctx);
  }

  base::Result<std::string> resolveBin(const base::Context& ctx, const std::string& backend) {
    const bool tmux = backend == kTmux;
    if (!tmux && backend != kHerdr) return base::Errorf("unknown backend %q", backend);
    const auto& resolver = tmux ? cfg.ResolveTmuxBin : cfg.ResolveHerdrBin;
    const std::string& configured = tmux ? cfg.TmuxBin : cfg.HerdrBin;
    auto not_found = [&](base::Error cause) {
      return base::Error(std::make_shared<BinaryNotFoundError>(backend, std::move(cause)));
    };
    if (resolver) {
      auto path = resolver(ctx);
      if (!path.ok()) return not_found(path.error());
      if (Trim(*path).empty()) return not_found({});
      return *path;
    }
    if (!Trim(configured).empty()) return configured;
    return not_found(base::New(backend + "_bin is empty"));
  }

  bool probeResolvesBinary(std::string_view backend) const {
    return backend == kTmux || (backend == kHerdr && cfg.ResolveHerdrBin);
  }

  // ---- launch log ----

  base::Result<int> openLaunchLog(const std::string& backend) const {
    const std::string path = detail::launchLogPath(cfg.StateDir, backend);
    if (base::Error err = base::fs::MkdirAll(base::path::Dir(path), 0700)) return err;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    struct stat st {};
    flags |= (stat(path.c_str(), &st) == 0 && st.st_size > kMaxLaunchLogBytes) ? O_TRUNC : O_APPEND;
    const int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) return base::PathErr("open", path, errno);
    return fd;
  }

  std::string tailLaunchLog(const std::string& backend) const {
    const std::string path = detail::launchLogPath(cfg.StateDir, backend);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      const off_t start = std::max<off_t>(0, st.st_size - static_cast<off_t>(kDetailBytes));
      out.resize(static_cast<size_t>(st.st_size - start));
      const ssize_t n = pread(fd, out.data(), out.size(), start);
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    return detail::utf8Tail(out, kDetailBytes);
  }

  // ---- round log ----

  void logRoundFailure(const std::vector<SessionBackendFailureDTO>& failures) {
    if (failures.empty()) return;
    std::string key;
    for (const auto& f : failures) {
      for (const std::string* part : {&f.Backend, &f.Stage, &f.Code, &f.Message}) {
        key += *part;
        key += '\0';
      }
    }
    {
      std::lock_guard lock(mu);
      if (key == lastRoundFailure) return;
      lastRoundFailure = key;
    }
    log("warn", "all session backends unavailable");
    for (const auto& f : failures) {
      log("warn", base::Sprintf("%s: stage=%s exit=%s msg=%s", f.Backend, f.Stage,
                                f.ExitCode ? std::to_string(*f.ExitCode) : std::string(), f.Message));
    }
  }

  Config cfg;
  const base::Clock& clock;
  std::mutex mu;  // guards everything below; never held while probing, launching, waiting or logging
  std::map<std::string, std::shared_ptr<flight>> inflight;
  std::map<std::string, base::Time> lastLaunch;
  std::map<std::string, SessionBackendFailureDTO> lastFailure;
  std::map<std::string, std::string> lastCommand;
  std::map<std::string, base::Chan<EarlyExit>> earlyExit;
  std::string lastDiscoverMsg;
  std::string lastRoundFailure;
  // Last: its destructor stops the exit waiters before the rest goes.
  detail::ExitWaiters waiters;
};

Ensurer::Ensurer(Config cfg) : st_(std::make_unique<State>(std::move(cfg))) {
  Config& c = st_->cfg;
  if (!c.Exec) {
    State* st = st_.get();
    c.Exec = [st](const base::Context& ctx, const std::string& bin, const std::vector<std::string>& args,
                  const ExecOpts& opts) { return detail::defaultExec(ctx, bin, args, opts, st->waiters); };
  }
  if (c.ReadyTimeout <= base::Duration()) c.ReadyTimeout = 10 * base::Second;
  if (c.LaunchInterval <= base::Duration()) c.LaunchInterval = 10 * base::Second;
  if (c.ReadyPoll <= base::Duration()) c.ReadyPoll = 100 * base::Millisecond;
  if (!c.DialHerdr) c.DialHerdr = detail::defaultDialUnix;
}

Ensurer::~Ensurer() = default;

std::unique_ptr<Ensurer> New(Config cfg) { return std::unique_ptr<Ensurer>(new Ensurer(std::move(cfg))); }

Ensurer::Live Ensurer::EnsureLive(const base::Context& ctx, const std::vector<std::string>& requested) {
  State& s = *st_;
  Live out;
  for (const auto& [backend, enabled] : s.walk(requested)) {
    if (!enabled) {
      out.Failures.push_back(
          *s.fail(backend, s.failure(backend, "probe", "not_enabled", "backend is not enabled")));
      continue;
    }
    if (State::Failure f = s.ensureOne(ctx, backend)) {
      out.Failures.push_back(*f);
      continue;
    }
    s.clearFailure(backend);
    {
      std::lock_guard lock(s.mu);
      s.lastRoundFailure.clear();
    }
    out.Backend = backend;
    return out;
  }
  s.logRoundFailure(out.Failures);
  out.Err = base::Error(std::make_shared<UnavailableError>(out.Failures));
  return out;
}

base::Error Ensurer::Probe(const base::Context& ctx, std::string_view backend) {
  return st_->probe(ctx, std::string(backend));
}

std::pair<bool, std::optional<SessionBackendFailureDTO>> Ensurer::Healthy(const base::Context& ctx,
                                                                         std::string_view name) {
  State& s = *st_;
  const std::string backend(name);
  if (!s.enabled(backend)) return {false, std::nullopt};
  base::Error err = s.probe(ctx, backend);
  State::Failure stored = s.stored(backend);
  if (err) {
    const std::string code = probeFailureCode(err);
    const bool fresh = !stored || code == "version_unsupported" ||
                       (stored->Code == "binary_not_found" && code != "binary_not_found" &&
                        s.probeResolvesBinary(backend));
    if (fresh) return {false, s.failure(backend, "probe", code, err.Message())};
    return {false, stored};
  }
  if (backend == kHerdr && stored && stored->Stage == "ready" && !(s.cfg.ReadyNow && s.cfg.ReadyNow())) {
    return {false, stored};
  }
  s.clearFailure(backend);
  return {true, std::nullopt};
}

bool Ensurer::NeedsLaunch(const base::Context& ctx, std::string_view name) {
  State& s = *st_;
  const std::string backend(name);
  if (!s.enabled(backend)) return false;
  base::Error err = s.probe(ctx, backend);
  if (!err) return false;
  const std::string code = probeFailureCode(err);
  return code != "binary_not_found" && code != "version_unsupported" && s.launchable(backend, err);
}

void Ensurer::ResetLaunchThrottle(std::string_view name) {
  State& s = *st_;
  std::lock_guard lock(s.mu);
  s.lastLaunch.erase(std::string(name));
  s.lastFailure.erase(std::string(name));
  if (name == kHerdr) s.lastDiscoverMsg.clear();
}

void Ensurer::NoteDiscoverError(const base::Error& err) {
  if (!err) return;
  State& s = *st_;
  const std::string msg = err.Message();
  {
    std::lock_guard lock(s.mu);
    if (msg == s.lastDiscoverMsg) return;
    s.lastDiscoverMsg = msg;
  }
  SessionBackendFailureDTO f = s.failure(kHerdr, "probe", "discover_failed", msg, "", std::nullopt, msg);
  s.store(std::string(kHerdr), f);
  s.log("warn", base::Sprintf("%s: stage=%s exit= msg=%s", f.Backend, f.Stage, f.Message));
}

}  // namespace corvanta::backendlaunch
