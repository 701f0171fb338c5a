// The start-up diagnostics run: some time after start the server runs its
// own executable once with "doctor --json" as a child, bounds it in time,
// stops it at shutdown and logs how it ended. What the diagnostics find is
// theirs to record; the server does not read the child's output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "server/internal/app/runtime_config.h"

namespace corvanta::app {

class app;

// From the start of the background task to the start of the child.
inline constexpr base::Duration kStartupDoctorDelay = 30 * base::Second;
inline constexpr base::Duration kStartupDoctorTimeout = 120 * base::Second;
// Between the interrupt and the forced kill of the child.
inline constexpr base::Duration kStartupDoctorGrace = 2 * base::Second;

struct startupDoctor {
  // The wait and the run limit are timed on this clock.
  const base::Clock* clock = &base::RealClock();
  base::Duration timeout = kStartupDoctorTimeout;
  // The child's arguments, built when the run starts.
  std::function<std::vector<std::string>()> args;
  // Runs the child and waits for it.
  std::function<base::Error(const base::Context&, const std::vector<std::string>&)> run;

  // Waits, runs the diagnostics once and logs the outcome; returns silently
  // when `ctx` ends during the wait.
  void runOnce(const base::Context& ctx) const;
};

// The language argument is the menu's language; `systemLanguages` (may be
// absent) gives the system's preferred languages.
using systemLanguagesFunc = std::function<std::vector<std::string>()>;

// The diagnostics of the server's own executable.
base::Result<startupDoctor> newStartupDoctor(const RuntimeConfig& cfg, const base::Clock& clock = base::RealClock(),
                                             systemLanguagesFunc systemLanguages = nullptr);
// The same with the executable given.
startupDoctor newStartupDoctorAt(const std::string& executable, const RuntimeConfig& cfg,
                                 const base::Clock& clock = base::RealClock(),
                                 systemLanguagesFunc systemLanguages = nullptr);

// "doctor", "--json", "--ui-lang", `lang`, then "--config" and the path
// when the path is not blank.
std::vector<std::string> startupDoctorArgs(const std::string& settingsPath, std::string_view lang);

// Makes the cancellation of the child's wait interrupt it (SIGTERM) and kill
// it only when it has not ended `grace` later.
void InterruptDoctorOnCancel(base::process::Options& cmd, base::Duration grace);

// Runs `executable` with `args` under `ctx`, its standard streams on the null
// device, with this process's environment. Exit status 1 counts as success
// while `ctx` has not ended: it reports findings, not a failure to run.
base::Error runStartupDoctorChild(const base::Context& ctx, const std::string& executable,
                                  const std::vector<std::string>& args);

// Registers the run as background work; a server whose executable is
// unknown logs a warning and skips it.
void startStartupDoctor(app& a, const std::optional<base::Context>& ctx, const RuntimeConfig& cfg,
                        systemLanguagesFunc systemLanguages = nullptr);

}  // namespace corvanta::app
