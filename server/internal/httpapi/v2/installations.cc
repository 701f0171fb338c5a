// Backend installation and executable discovery: start an installation of a
// terminal backend, follow its task, and search again for the outside
// programs the server runs, at most once per device in 10 seconds.
#include "base/format/format.h"
#include "server/internal/auth/auth.h"
#include "server/internal/backendinstall/backendinstall.h"
#include "server/internal/backendinstall/task.h"
#include "server/internal/exefinder/cache.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_backend_installation.pb.h"
#include "server/internal/wirepb/http_common.pb.h"
#include "server/internal/wirepb/http_executable_discovery.pb.h"

namespace corvanta::httpapi::v2::detail {
namespace {

constexpr int64_t kDiscoveryWindow = 10'000'000'000;  // nanoseconds

// The status of a refusal code; the wire code is the code's own value.
int installationRefusalStatus(std::string_view code) {
  static const auto* const table = new std::map<std::string, int, std::less<>>{
      {backendinstall::kCodeInvalidRequest, 400},       {backendinstall::kCodeUnsupportedBackend, 400},
      {backendinstall::kCodeUnsupportedPlatform, 422},  {backendinstall::kCodeBackendNotEnabled, 409},
      {backendinstall::kCodeBackendInitFailed, 409},    {backendinstall::kCodeInstallationInProgress, 409},
  };
  auto it = table->find(code);
  return it == table->end() ? 400 : it->second;
}

void backendInstallationError(ResponseWriter& w, const Deps& d, int status, std::string_view message,
                              std::string_view code, const std::string& backend, const std::string& active_task_id) {
  wire::ErrorResponse resp;
  resp.set_error(std::string(message));
  resp.set_code(static_cast<wire::ErrorCode>(ErrorCodeFromString(code)));
  auto* detail = resp.mutable_backend_installation();
  if (!backend.empty()) detail->set_backend(backend);
  if (!active_task_id.empty()) detail->set_active_task_id(active_task_id);
  WriteError(d.Log, w, status, &resp);
}

void wireBackendInstallationTask(const backendinstall::Task& t, wire::BackendInstallationTask* m) {
  m->set_id(t.ID);
  m->set_backend(t.Backend);
  m->set_platform(t.Platform);
  m->set_arch(t.Arch);
  m->set_status(t.Status);
  m->set_phase(t.Phase);
  m->set_created_at(t.CreatedAt);
  m->set_updated_at(t.UpdatedAt);
  if (!t.FinishedAt.empty()) m->set_finished_at(t.FinishedAt);
  m->set_backend_available(t.BackendAvailable);
  if (t.Error) {
    auto* e = m->mutable_error();
    e->set_code(t.Error->Code);
    e->set_message(WireText(t.Error->Message));
    if (!t.Error->Detail.empty()) e->set_detail(WireText(t.Error->Detail));
  }
  if (t.Recovery) {
    auto* r = m->mutable_recovery();
    for (const auto& c : t.Recovery->ManualCommands) r->add_manual_commands(c);
    r->set_verify_command(t.Recovery->VerifyCommand);
    r->set_retry_hint(t.Recovery->RetryHint);
  }
}

wire::ExecutableDiscoveryRefreshResponse wireExecutableDiscoveryRefresh(const exefinder::RefreshResult& res) {
  wire::ExecutableDiscoveryRefreshResponse m;
  m.set_status(res.Status);
  m.set_generation(static_cast<int64_t>(res.Generation));
  m.set_refreshed_at(res.RefreshedAt);
  auto* shell = m.mutable_login_shell_path();
  shell->set_status(res.LoginShellPath.Status);
  for (const auto& dir : res.LoginShellPath.Directories) shell->add_directories(WireText(dir));
  if (!res.LoginShellPath.WarningCode.empty()) shell->set_warning_code(res.LoginShellPath.WarningCode);
  for (const exefinder::Resolution& r : res.Dependencies) {
    auto* dep = m.add_dependencies();
    dep->set_dependency(r.Dependency);
    dep->set_cache_policy(r.CachePolicy);
    dep->set_status(r.Status);
    if (!r.Path.empty()) dep->set_path(WireText(r.Path));
    if (!r.Layer.empty()) dep->set_layer(r.Layer);
    for (const auto& a : r.Attempts) wireExecutableDiscoveryAttempt(a, dep->add_attempts());
  }
  return m;
}

}  // namespace

executableDiscoveryLimiter::Verdict executableDiscoveryLimiter::accept(const std::string& key, base::Time now) {
  std::lock_guard lock(mu_);
  for (auto it = accepted_.begin(); it != accepted_.end();) {
    if (now.Sub(it->second).count() > kDiscoveryWindow - 1) {
      it = accepted_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto it = accepted_.find(key); it != accepted_.end()) {
    const int64_t age = now.Sub(it->second).count();
    return {false, (kDiscoveryWindow + 999'999'999 - age) / 1'000'000'000};
  }
  accepted_[key] = now;
  return {true, 0};
}

void handleBackendInstallationStart(ResponseWriter& w, Request& r, const Deps& d) {
  if (!requireDevicePrincipal(w, r, d)) return;
  wire::BackendInstallationRequest body;
  BodyOptions o;
  o.Log = d.Log;
  o.OnReject = [&d](ResponseWriter& rw, int kind) {
    const char* message = kind == kBodyRejectContentType ? "Content-Type must be application/x-protobuf"
                          : kind == kBodyRejectTooLarge  ? "request body too large"
                                                         : "invalid backend installation request";
    backendInstallationError(rw, d, BodyRejectionStatus(kind), message, backendinstall::kCodeInvalidRequest, "", "");
  };
  if (!decodeProtoBody(w, r, &body, o)) return;
  if (!d.BackendInstallations) {
    writeError(w, d, 503, "backend installation unavailable");
    return;
  }
  auto started = d.BackendInstallations->Start(r.ctx, body.backend());
  if (!started.ok()) {
    if (const auto* refusal = base::As<backendinstall::StartError>(started.error())) {
      backendInstallationError(w, d, installationRefusalStatus(refusal->Code), refusal->Message(), refusal->Code,
                               refusal->Backend, refusal->ActiveTaskID);
      return;
    }
    d.Log->Errorf("BACKEND", "start backend installation: %v", started.error());
    writeError(w, d, 500, "backend installation failed to start");
    return;
  }
  wire::BackendInstallationStartResponse msg;
  msg.set_outcome(started->Outcome);
  msg.set_backend(started->Backend);
  if (started->Task) wireBackendInstallationTask(*started->Task, msg.mutable_task());
  WriteProtoResponse(d.Log, w, started->Outcome == backendinstall::kOutcomeAccepted ? 202 : 200, msg);
}

void handleBackendInstallationGet(ResponseWriter& w, Request& r, const Deps& d) {
  if (!requireDevicePrincipal(w, r, d)) return;
  if (!d.BackendInstallations) {
    writeError(w, d, 503, "backend installation unavailable");
    return;
  }
  std::optional<backendinstall::Task> task = d.BackendInstallations->Get(std::string(r.PathValue("id")));
  if (!task) {
    backendInstallationError(w, d, 404, "backend installation task not found", "task_not_found", "", "");
    return;
  }
  wire::BackendInstallationTask msg;
  wireBackendInstallationTask(*task, &msg);
  WriteProtoResponse(d.Log, w, 200, msg);
}

void handleExecutableDiscoveryRefresh(ResponseWriter& w, Request& r, const Deps& d,
                                      executableDiscoveryLimiter& limiter) {
  if (!requireDevicePrincipal(w, r, d)) return;
  wire::ExecutableDiscoveryRefreshRequest body;
  BodyOptions o;
  o.InvalidMessage = "invalid executable discovery refresh request";
  o.Log = d.Log;
  if (!decodeProtoBody(w, r, &body, o)) return;
  if (body.scope() != "all") {
    writeError(w, d, 400, "invalid executable discovery refresh request");
    return;
  }
  const auto principal = auth::PrincipalFromRequest(&r);
  const std::string key = principal ? principal->CacheKey() : "";
  const auto verdict = limiter.accept(key, r.ctx.clock().Now());
  if (!verdict.allowed) {
    w.header().Set("Retry-After", std::to_string(verdict.retry_after_seconds));
    wire::ErrorResponse resp;
    resp.set_error("executable discovery refresh rate limited");
    resp.set_code(static_cast<wire::ErrorCode>(ErrorCodeFromString("executable_discovery_refresh_rate_limited")));
    resp.set_retry_after_seconds(static_cast<int32_t>(verdict.retry_after_seconds));
    WriteError(d.Log, w, 429, &resp);
    return;
  }
  if (!d.ExecutableDiscovery) {
    writeError(w, d, 500, "executable discovery unavailable");
    return;
  }
  auto refreshed = d.ExecutableDiscovery->Refresh(r.ctx);
  if (!refreshed.ok()) {
    d.Log->Errorf("DISCOVERY", "refresh failed: %v", refreshed.error());
    writeError(w, d, 500, "executable discovery refresh failed");
    return;
  }
  auto msg = wireExecutableDiscoveryRefresh(*refreshed);
  WriteProtoResponse(d.Log, w, 200, msg);
}

}  // namespace corvanta::httpapi::v2::detail
