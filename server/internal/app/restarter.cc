#include "server/internal/app/restarter.h"

#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "base/format/format.h"
#include "base/fs/fs.h"
#include "base/process/process.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "server/internal/app/shutdown.h"
#include "server/internal/applog/applog.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/update/executable.h"

namespace corvanta::app {
namespace {

constexpr int64_t kCmdlineLimit = 1 << 20;

// This process's argument list as the kernel holds it.
std::vector<std::string> processArgs() {
  std::vector<std::string> args;
  auto raw = base::fs::ReadRegularFileLimited("/proc/self/cmdline", kCmdlineLimit);
  if (!raw.ok()) return args;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

bool droppedFromRelaunch(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return true;
  std::string_view name = entry.substr(0, eq);
  return name == "TMUX" || name == "TMUX_PANE" || name == "TMUX_TMPDIR" || name.starts_with("CORVANTA_");
}

std::vector<char*> cStrings(const std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (const std::string& s : list) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> ensureConfigArg(const std::vector<std::string>& args, std::string_view settingsPath) {
  const std::string path(base::text::TrimSpace(settingsPath));
  if (path.empty() || args.empty()) return args;
  std::vector<std::string> out = args;
  // The first element is the program name, never the flag.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] == "--config") {
      if (i + 1 < out.size()) {
        out[i + 1] = path;
      } else {
        out.push_back(path);
      }
      return out;
    }
    if (out[i].starts_with("--config=")) {
      out[i] = "--config=" + path;
      return out;
    }
  }
  out.push_back("--config");
  out.push_back(path);
  return out;
}

std::vector<std::string> sanitizeServerRelaunchEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    if (!droppedFromRelaunch(entry)) out.push_back(entry);
  }
  return out;
}

base::Result<processRelaunchSpec> captureProcessRelaunchSpec(const std::string& settingsPath) {
  auto exe = update::ResolveExecutablePath();
  if (!exe.ok()) return exe.error();
  processRelaunchSpec spec;
  spec.executablePath = *exe;
  spec.argv = ensureConfigArg(processArgs(), settingsPath);
  if (spec.argv.empty()) spec.argv = {spec.executablePath};
  spec.env = sanitizeServerRelaunchEnv(base::process::Env::Current().entries());
  return spec;
}

base::Error serverRestartPreflight(const base::Context& ctx, const std::string& path) {
  auto version = update::BinaryVersionAtPath(ctx, path);
  return version.ok() ? base::Error() : version.error();
}

base::Error unavailableRestarter::Restart() { return lifecycle::ErrRestartUnavailable; }

processRestarter::~processRestarter() {
  tasks_.Close();
  tasks_.Wait();
}

base::Error processRestarter::Restart() {
  bool expected = false;
  if (!requested_.compare_exchange_strong(expected, true)) {
    applog::Warn("SERVER", "server restart requested while another restart is already in progress");
    return lifecycle::ErrRestartInProgress;
  }
  if (base::Error err = preflight()) {
    requested_.store(false);
    return err;
  }
  applog::Info("SERVER", "server restart requested: exe=%s args=%d env=%d", spec.executablePath, spec.argv.size(),
               spec.env.size());
  if (base::Error err = base::Go(tasks_, "restart-prepare", [this] { prepare(); })) {
    // Nothing has been shut down yet: the server keeps running.
    requested_.store(false);
    return base::Errorf("%w: %v", lifecycle::ErrRestartUnavailable, err);
  }
  return {};
}

base::Error processRestarter::preflight() {
  auto check = preflightBinary ? preflightBinary : serverRestartPreflight;
  auto [ctx, cancel] = base::WithTimeout(base::WithClock(base::Background(), *clock), kRestartPreflightTimeout);
  base::Error err = check(ctx, spec.executablePath);
  cancel();
  if (!err) return {};
  applog::Warn("SERVER", "server restart preflight failed: exe=%s err=%v", spec.executablePath, err);
  return base::Errorf("%w: restart preflight failed: %v", lifecycle::ErrRestartUnavailable, err);
}

void processRestarter::prepare() {
  struct Done {
    const base::Signal& s;
    ~Done() { s.Fire(); }
  } done{prepareDone_};
  if (prepareShutdown) prepareShutdown();
  if (kRestartShutdownDelay > base::Duration()) {
    (void)base::Select({base::NewTimer(*clock, kRestartShutdownDelay).C().RecvCase()});
  }
  if (killChildren) killChildren();
  serverShutdownSteps steps;
  steps.broadcastClose = broadcastClose;
  steps.cleanup = cleanup;
  steps.shutdownServer = shutdownServer;
  steps.forceClose = forceClose;
  if (base::Error err = runServerShutdown(steps, tasks_, *clock)) {
    applog::Default().Error("SERVER", "restart shutdown error: %v", err);
  }
}

base::Error processRestarter::relaunchIfRequested(const std::function<void()>& beforeExec) {
  if (!requested_.load()) return {};
  base::Timer timer = base::NewTimer(*clock, kRestartPrepareWait);
  if (base::Select({base::SignalCase(prepareDone_), timer.C().RecvCase()}) == 1 && !prepareDone_.Fired()) {
    applog::Warn("SERVER", "restart prepare timed out after %s, forcing exec", kRestartPrepareWait);
  }
  timer.Stop();
  applog::Info("SERVER", "executing restarted server binary: %s", spec.executablePath);
  if (beforeExec) beforeExec();
  return exec(spec.executablePath, spec.argv, spec.env);
}

base::Error processRestarter::exec(const std::string& path, const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env) {
  if (path.empty()) return base::Errorf("%w: empty executable path", lifecycle::ErrRestartUnavailable);
  if (execProcess) return execProcess(path, argv, env);
  // The new image starts as a fresh process would: default signal actions
  // (an ignored signal would otherwise stay ignored) and nothing blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  const std::vector<std::string> program_only{path};
  std::vector<char*> c_argv = cStrings(argv.empty() ? program_only : argv);
  std::vector<char*> c_env = cStrings(env);
  ::execve(path.c_str(), c_argv.data(), c_env.data());
  return base::PathErr("fork/exec", path, errno);
}

bool runRecovering(const base::Context& ctx, std::string_view name,
                   const std::function<void(const base::Context&)>& body) {
  std::string what;
  try {
    body(ctx);
    return false;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  applog::Default().Error("DV2", "%s panicked, restarting: %v", name, what);
  return true;
}

void runRestartingOnPanic(const base::Context& ctx, std::string_view name,
                          const std::function<void(const base::Context&)>& body, const base::Clock& clock) {
  for (;;) {
    if (ctx.Err()) return;
    if (!runRecovering(ctx, name, body)) return;
    base::Timer pause = base::NewTimer(clock, kPanicRestartDelay);
    if (base::Select({base::SignalCase(ctx.Done()), pause.C().RecvCase()}) == 0) {
      pause.Stop();
      return;
    }
  }
}

}  // namespace corvanta::app
