#include "server/internal/app/startup_diagnostics.h"

#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "server/internal/app/app.h"
#include "server/internal/app/tray_host.h"
#include "server/internal/applog/applog.h"
#include "server/internal/update/executable.h"
#include "server/internal/uilang/uilang.h"

namespace corvanta::app {
namespace {

constexpr char kDoctorCategory[] = "DOCTOR";

}  // namespace

std::vector<std::string> startupDoctorArgs(const std::string& settingsPath, std::string_view lang) {
  std::vector<std::string> args{"doctor", "--json", "--ui-lang", std::string(lang)};
  if (!base::text::TrimSpace(settingsPath).empty()) {
    args.push_back("--config");
    args.push_back(settingsPath);
  }
  return args;
}

void InterruptDoctorOnCancel(base::process::Options& cmd, base::Duration grace) { cmd.kill_grace = grace; }

base::Error runStartupDoctorChild(const base::Context& ctx, const std::string& executable,
                                  const std::vector<std::string>& args) {
  base::process::Options cmd;
  cmd.path = executable;
  cmd.argv.push_back(executable);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = base::process::Env::Current();
  cmd.in = base::process::Stdio::Null();
  cmd.out = base::process::Stdio::Null();
  cmd.err = base::process::Stdio::Null();
  InterruptDoctorOnCancel(cmd, kStartupDoctorGrace);
  if (ctx.Err()) return ctx.Err();
  auto child = base::process::Start(std::move(cmd));
  if (!child.ok()) return child.error();
  base::Error err = child->Wait(ctx);
  if (const auto* exit = base::As<base::process::ExitError>(err); exit != nullptr && exit->code() == 1 && !ctx.Err()) {
    return {};
  }
  return err;
}

startupDoctor newStartupDoctorAt(const std::string& executable, const RuntimeConfig& cfg, const base::Clock& clock,
                                 systemLanguagesFunc systemLanguages) {
  startupDoctor d;
  d.clock = &clock;
  d.timeout = kStartupDoctorTimeout;
  const std::string settingsPath = cfg.ConfigPath;
  std::function<std::string(std::string_view)> getenv = cfg.ProcessGetenv;
  d.args = [settingsPath, getenv, systemLanguages] {
    uilang::Lang lang = trayLanguage(settingsPath, processEnvLookup(getenv), readSettingsFile, systemLanguages);
    return startupDoctorArgs(settingsPath, uilang::String(lang));
  };
  d.run = [executable](const base::Context& ctx, const std::vector<std::string>& args) {
    return runStartupDoctorChild(ctx, executable, args);
  };
  return d;
}

base::Result<startupDoctor> newStartupDoctor(const RuntimeConfig& cfg, const base::Clock& clock,
                                             systemLanguagesFunc systemLanguages) {
  auto exe = update::ResolveExecutablePath();
  if (!exe.ok()) return exe.error();
  return newStartupDoctorAt(*exe, cfg, clock, std::move(systemLanguages));
}

void startupDoctor::runOnce(const base::Context& ctx) const {
  base::Context clocked = base::WithClock(ctx, *clock);
  base::Timer delay = base::NewTimer(*clock, kStartupDoctorDelay);
  int chosen = base::Select({delay.C().RecvCase(), base::SignalCase(base::Signal(clocked.Done()))});
  delay.Stop();
  if (chosen != 0) return;
  auto [runCtx, cancel] = base::WithTimeout(clocked, timeout);
  base::Error err = run ? run(runCtx, args ? args() : std::vector<std::string>{}) : base::Error();
  if (ctx.Err()) {
    applog::Info(kDoctorCategory, "startup diagnostics stopped: the server is shutting down");
  } else if (base::Is(runCtx.Err(), base::ErrDeadlineExceeded)) {
    applog::Warn(kDoctorCategory, "startup diagnostics did not finish within %s", timeout);
  } else if (err) {
    applog::Warn(kDoctorCategory, "startup diagnostics failed: %v", err);
  } else {
    applog::Info(kDoctorCategory, "startup diagnostics finished");
  }
  cancel();
}

void startStartupDoctor(app& a, const std::optional<base::Context>& ctx, const RuntimeConfig& cfg,
                        systemLanguagesFunc systemLanguages) {
  auto doctor = newStartupDoctor(cfg, *a.clock, std::move(systemLanguages));
  if (!doctor.ok()) {
    applog::Warn(kDoctorCategory, "startup diagnostics skipped: resolve server executable: %v", doctor.error());
    return;
  }
  base::Context run_ctx = ctx ? *ctx : base::Background();
  a.goBackground("startup diagnostics", [d = std::move(*doctor), run_ctx] { d.runOnce(run_ctx); });
}

}  // namespace corvanta::app
