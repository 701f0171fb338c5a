#include "server/internal/app/tmux_prep.h"

#include <map>
#include <string>

#include "base/sync/select.h"
#include "base/text/text.h"
#include "server/internal/app/app.h"
#include "server/internal/applog/applog.h"
#include "server/internal/config/config.h"
#include "server/internal/ptyorch/stale_clients.h"
#include "server/internal/tmuxcli/socket.h"

namespace corvanta::app {
namespace {

constexpr char kTmuxSocketKey[] = "CORVANTA_TMUX_SOCKET";
constexpr base::Duration kTmuxBootstrapTimeout = 30 * base::Second;

}  // namespace

std::atomic<reapZombiesFunc> reapInheritedZombies{&ptyorch::ReapInheritedZombies};
std::atomic<cleanupOrphanAttachesFunc> cleanupOrphanTmuxAttaches{&ptyorch::CleanupStaleOrphanTmuxAttaches};

base::Error prepareTmuxSocketForBackend(RuntimeConfig& cfg) {
  if (!backendEnabled(cfg, "tmux")) return {};
  const std::string source =
      base::text::TrimSpace(cfg.TmuxSocket).empty() ? std::string("default") : std::string(kTmuxSocketKey);
  base::Result<tmuxcli::PreparedSocket> prepared =
      tmuxcli::EvaluateStickySocket(cfg.TmuxSocket, source, processLookup(cfg));
  if (!prepared) return prepared.error();
  if (prepared->Rebaked) {
    if (!base::text::TrimSpace(cfg.ConfigPath).empty()) {
      if (base::Error err = config::WriteKeys(cfg.ConfigPath, {{kTmuxSocketKey, prepared->Path}})) {
        return base::Errorf("failed to rebake %s: %w", kTmuxSocketKey, err);
      }
    }
    applog::Info("CONFIG", "rebaked %s %s -> %s", kTmuxSocketKey, prepared->PreviousPath, prepared->Path);
  }
  // From here on the default socket is named explicitly too.
  cfg.TmuxSocket = prepared->Path;
  return prepared->EnsureDir();
}

void ensureTmuxSocketDirForBackend(RuntimeConfig& cfg) {
  base::Error err = prepareTmuxSocketForBackend(cfg);
  if (!err) return;
  cfg.BackendInitFailures.push_back(
      backendInitFailure("tmux", base::Errorf("tmux socket directory rejected: %w", err)));
  applog::Default().Error(
      "SERVER",
      "%v; refusing tmux backend. Use a real, non-symlink socket directory. On Unix it must be private, "
      "current-user-owned, and mode 0700 — e.g. $XDG_RUNTIME_DIR/tmux (/run/user/<uid>, writable by a systemd "
      "user service), or an admin-provisioned /run/tmux (root can create it via tmpfiles for a system service). "
      "Windows does not infer ACL security from POSIX mode bits. The server keeps running without tmux",
      err);
}

void reapInheritedZombiesForBackend(const RuntimeConfig& cfg) {
  if (!backendEnabled(cfg, "tmux")) return;
  reapInheritedZombies.load()();
}

void cleanupOrphanTmuxAttachesForBackend(const base::Context& ctx, const RuntimeConfig& cfg) {
  if (!backendEnabled(cfg, "tmux")) return;
  cleanupOrphanTmuxAttaches.load()(ctx, cfg.TmuxSocket);
}

base::Signal bootstrapTmuxStateForBackend(app* a, const std::optional<base::Context>& ctx,
                                          const RuntimeConfig& cfg) {
  if (a == nullptr || !backendEnabled(cfg, "tmux")) return nullptr;
  std::shared_ptr<ptyorch::Hub> hub = a->ptyHub();
  if (!hub) return nullptr;
  auto [bounded, cancel] = base::WithTimeout(ctx ? *ctx : base::Background(), kTmuxBootstrapTimeout);
  base::Result<base::Signal> done = hub->BootstrapTmuxState(bounded);
  cancel();
  if (!done) {
    applog::Warn("SERVER", "bootstrap tmux state skipped; server will continue and retry during reconcile: %v",
                 done.error());
    return base::FiredSignal();
  }
  return *done;
}

void startStaleTmuxClientSweep(app* a, const base::Context& ctx, base::Signal bootstrapped) {
  if (a == nullptr || !bootstrapped) return;
  a->goBackground("stale-tmux-client-sweep", [a, ctx, bootstrapped] {
    if (base::Select({base::SignalCase(bootstrapped), base::SignalCase(ctx.Done())}) == 1) return;
    if (!a->backendEnabled("tmux") || !a->pty) return;
    a->pty->SweepStaleTmuxClients(ctx);
  });
}

exefinder::LoginShellRefresh collectLoginShellPathAtStartup(const std::optional<base::Context>& ctx,
                                                            exefinder::LoginShellCollector* collector,
                                                            const std::function<void(const base::Error&)>& onFailure) {
  if (collector == nullptr) {
    if (onFailure) onFailure(base::New("login-shell PATH collector is unavailable"));
    exefinder::LoginShellRefresh refresh;
    refresh.Status = exefinder::kLoginShellUnavailable;
    refresh.WarningCode = "login_shell_unavailable";
    return refresh;
  }
  exefinder::LoginShellOutcome outcome = collector->CollectAtStartup(ctx ? *ctx : base::Background());
  if (outcome.Err && onFailure) onFailure(outcome.Err);
  return outcome.Refresh;
}

}  // namespace corvanta::app
