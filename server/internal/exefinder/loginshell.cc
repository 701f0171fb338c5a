#include "server/internal/exefinder/loginshell.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/clock/clock.h"
#include "base/format/format.h"
#include "base/path/path.h"
#include "base/process/process.h"
#include "base/rand/rand.h"
#include "base/sync/signal.h"
#include "server/internal/applog/applog.h"

namespace corvanta::exefinder {

namespace {

constexpr base::Duration kDefaultTimeout = 3 * base::Second;
constexpr int64_t kDefaultMaxOutput = 65536;

constexpr std::string_view kPosixScript = "printf '%s\\n%s\\n%s\\n' \"$1\" \"$PATH\" \"$1\"";
constexpr std::string_view kArgvScript = "printf '%s\\n%s\\n%s\\n' \"$argv[2]\" \"$PATH\" \"$argv[2]\"";

void emitHomeMismatchWarning(const std::string& message) {
  std::cerr << message << "\n" << std::flush;
  applog::Warn("EXEFINDER", "%s", message);
}

std::string ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

}  // namespace

struct LoginShellCollector::Flight {
  base::Signal done;
  LoginShellOutcome outcome;
};

namespace detail {

base::Result<LoginShellCommand> loginShellCommand(const std::string& shell, const std::string& sentinel) {
  const std::string name = base::path::Base(base::path::Clean(shell));
  static const char* const kFlagShells[] = {"sh", "ash", "ksh", "zsh", "bash", "dash", "mksh", "ksh93"};
  for (const char* known : kFlagShells) {
    if (name == known) {
      return LoginShellCommand{shell, {"-l", "-c", std::string(kPosixScript), "corvanta-path", sentinel}};
    }
  }
  if (name == "fish") return LoginShellCommand{shell, {"-l", "-c", std::string(kArgvScript), "corvanta-path", sentinel}};
  if (name == "csh" || name == "tcsh") {
    // These shells take "-l" only alone; a leading "-" in their own name
    // marks the login shell instead.
    return LoginShellCommand{"-" + name, {"-c", std::string(kArgvScript), "corvanta-path", sentinel}};
  }
  return ErrUnsupportedLoginShell;
}

base::Result<std::vector<std::string>> parseLoginShellOutput(std::string_view output, const std::string& sentinel) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    if (output[i] == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line.push_back(output[i]);
    }
  }
  lines.push_back(std::move(line));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != sentinel) continue;
    if (i + 2 < lines.size() && lines[i + 2] == sentinel) return splitAbsolutePath(lines[i + 1]);
    break;
  }
  return ErrLoginShellMalformedOutput;
}

std::string stableCollectionReason(const base::Error& err) {
  if (base::Is(err, ErrIdentityUnavailable)) return "identity_unavailable";
  if (base::Is(err, ErrLoginShellUnavailable)) return "login_shell_unavailable";
  if (base::Is(err, ErrUnsupportedLoginShell)) return "unsupported_login_shell";
  if (base::Is(err, ErrLoginShellTimeout) || base::Is(err, base::ErrDeadlineExceeded)) return "login_shell_timeout";
  if (base::Is(err, ErrOutputLimitExceeded)) return "output_limit_exceeded";
  if (base::Is(err, ErrLoginShellMalformedOutput)) return "login_shell_malformed_output";
  return "login_shell_failed";
}

}  // namespace detail

base::Result<std::string> runLoginShell(const base::Context& ctx, const struct Identity& identity, size_t limit,
                                        const std::string& sentinel) {
  base::Result<detail::LoginShellCommand> command = detail::loginShellCommand(identity.Shell, sentinel);
  if (!command) return command.error();
  std::vector<std::string> argv;
  if (command->argv0 == identity.Shell) {
    argv.push_back(identity.Shell);
  } else {
    // The process helper names a child by its path; bash's exec gives the
    // shell the login name it needs.
    argv = {"/bin/bash", "-c", "exec -a \"$0\" \"$@\"", command->argv0, identity.Shell};
  }
  argv.insert(argv.end(), command->args.begin(), command->args.end());
  base::process::Env env = base::process::Env::Current();
  env.Remove("HOME");
  std::vector<std::string> entries = env.entries();
  entries.push_back("HOME=" + identity.Home);

  detail::GroupedRun run = detail::runGrouped(ctx, std::move(argv), std::move(entries), limit, true, base::Second);
  if (run.exceeded) return ErrOutputLimitExceeded;
  if (base::Error ended = ctx.Err(); ended && run.err) {
    return base::Is(ended, base::ErrDeadlineExceeded) ? ErrLoginShellTimeout : ended;
  }
  if (run.err) {
    if (base::As<base::process::ExitError>(run.err) == nullptr) return base::Errorf("start login shell: %w", run.err);
    return base::Errorf("login shell exited: %w", run.err);
  }
  return std::move(run.output);
}

LoginShellOutcome LoginShellCollector::collect(const base::Context& ctx) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(flight_mu_);
    if (flight_) {
      flight = flight_;
    } else {
      flight_ = std::make_shared<Flight>();
    }
  }
  if (flight) {
    flight->done.Wait();
    return flight->outcome;
  }
  LoginShellOutcome outcome = collectOne(ctx);
  {
    std::lock_guard lock(flight_mu_);
    flight = std::move(flight_);
  }
  flight->outcome = outcome;
  flight->done.Fire();
  return outcome;
}

LoginShellOutcome LoginShellCollector::collectOne(const base::Context& ctx) {
  base::Error err;
  bool no_login_shell = false;
  std::vector<std::string> dirs;
  base::Result<struct Identity> id = Identity ? Identity() : CurrentIdentity();
  if (!id) {
    err = base::Is(id.error(), ErrIdentityUnavailable) ? id.error()
                                                       : base::Errorf("%w: %v", ErrIdentityUnavailable, id.error());
  } else if (id->NoLoginShell) {
    no_login_shell = true;
  } else {
    if (id->UID >= 0) {
      const std::string home = Getenv ? Getenv("HOME") : ProcessGetenv("HOME");
      if (home.empty() || base::path::Clean(home) != id->Home) {
        const std::string message = base::Sprintf("corvanta: $HOME=%q does not match euid %d home %q; using passwd home",
                                                  home, id->UID, id->Home);
        Warn ? Warn(message) : emitHomeMismatchWarning(message);
      }
    }
    const std::string& shell = id->Shell;
    if (shell.empty() || shell.front() != '/' || !detail::validateExecutable(base::path::Clean(shell)).empty()) {
      err = ErrLoginShellUnavailable;
    } else if (!detail::loginShellCommand(shell, "")) {
      err = ErrUnsupportedLoginShell;
    }
    if (!err) {
      base::Result<std::string> sentinel = base::rand::Hex(16);
      if (!sentinel) err = base::Errorf("generate login-shell sentinel: %w", sentinel.error());
      if (!err) {
        auto [limited, cancel] = base::WithTimeout(ctx, Timeout > base::Duration() ? Timeout : kDefaultTimeout);
        const size_t limit = static_cast<size_t>(MaxOutput > 0 ? MaxOutput : kDefaultMaxOutput);
        base::Result<std::string> output =
            run ? run(limited, *id, limit, *sentinel) : runLoginShell(limited, *id, limit, *sentinel);
        cancel();
        if (!output) {
          err = output.error();
        } else if (base::Result<std::vector<std::string>> parsed = detail::parseLoginShellOutput(*output, *sentinel);
                   !parsed) {
          err = parsed.error();
        } else {
          dirs = std::move(*parsed);
        }
      }
    }
  }

  LoginShellOutcome outcome;
  LoginShellRefresh& r = outcome.Refresh;
  std::unique_lock lock(mu_);
  r.Generation = ++generation_;
  if (no_login_shell) {
    snapshot_ = LoginShellSnapshot{{}, {}, generation_, false};
    r.Status = kLoginShellUnavailable;
  } else if (err) {
    if (snapshot_.Available) {
      snapshot_.Generation = generation_;
      r.Status = kLoginShellRetainedPrevious;
      r.Directories = snapshot_.Directories;
      r.CollectedAt = snapshot_.CollectedAt;
    } else {
      snapshot_ = LoginShellSnapshot{{}, {}, generation_, false};
      r.Status = kLoginShellUnavailable;
    }
    r.WarningCode = detail::stableCollectionReason(err);
    outcome.Err = err;
  } else {
    const base::Time now = (Now ? Now() : base::RealClock().Now()).UTC();
    snapshot_ = LoginShellSnapshot{dirs, now, generation_, true};
    r.Status = kLoginShellRefreshed;
    r.Directories = std::move(dirs);
    r.CollectedAt = now;
  }
  return outcome;
}

LoginShellSnapshot LoginShellCollector::Snapshot() const {
  std::shared_lock lock(mu_);
  return snapshot_;
}

uint64_t LoginShellCollector::Generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

LoginShellCollector& DefaultLoginShellCollector() {
  static LoginShellCollector* collector = new LoginShellCollector();
  return *collector;
}

}  // namespace corvanta::exefinder
