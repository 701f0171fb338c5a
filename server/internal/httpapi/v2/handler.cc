#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "server/internal/applog/applog.h"
#include "server/internal/httpapi/middleware.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/protolog.h"

namespace corvanta::httpapi::v2 {
namespace detail {

bool v2bypassAPIRequestTimeout(const Request& r) {
  const std::string_view path = r.Path();
  return (r.method == "POST" && path == "/v3/api/update") || (r.method == "GET" && path == "/v3/api/files/download") ||
         (r.method == "POST" && path == "/v3/api/git/execute") || (r.method == "POST" && path == "/v3/api/files/update");
}

base::Duration v2requestTimeout(const Request& r) {
  if (r.method != "POST") return base::Duration(0);
  if (r.Path() == "/v3/api/files/upload") return 900 * base::Second;
  if (r.Path() == "/v3/api/sessions") return 30 * base::Second;
  return base::Duration(0);
}

Middleware v2timeoutMiddleware() {
  return TimeoutMiddleware(10 * base::Second, v2bypassAPIRequestTimeout, v2requestTimeout);
}

HandlerFunc fileUploadReadDeadlineMiddleware(HandlerFunc next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (r.method == "POST" && r.Path() == "/v3/api/files/upload") {
      // A writer that cannot move deadlines leaves the upload unbounded here.
      (void)netadapter::SetReadDeadline(w, r.ctx.clock().Now().Add(900 * base::Second));
    }
    next(w, r);
  };
}

HandlerFunc unmatchedRouteErrorResponse(std::shared_ptr<const Router> router, const Deps& deps) {
  return [router = std::move(router), log = deps.Log](ResponseWriter& w, Request& r) {
    Router::Match m = router->Find(r);
    if (m.handler) {
      (*m.handler)(w, r);
      return;
    }
    if (!m.allow.empty()) w.header().Set("Allow", m.allow);
    WriteErrorResponse(log, w, m.status, m.status == 405 ? "Method Not Allowed" : "Not Found", "");
  };
}

bool requireDevicePrincipal(ResponseWriter& w, Request& r, const Deps& deps) {
  return RequireDevicePrincipal(w, r, deps.Log);
}

void writeUnsupported(ResponseWriter& w, const std::string& backend, const Deps& deps) {
  writeServiceError(w, deps, base::Error(std::make_shared<sessionbackend::UnsupportedError>(backend)));
}

namespace {

using Route = void (*)(ResponseWriter&, Request&, const Deps&);
// A route that shares the discovery limiter of its handler.
using LimitedRoute = void (*)(ResponseWriter&, Request&, const Deps&, executableDiscoveryLimiter&);

struct routeEntry {
  const char* pattern;
  Route handler;
  LimitedRoute limited = nullptr;  // instead of handler
};

// The route table, in registration order.
constexpr routeEntry kRoutes[] = {
    {"/v3/api/update", handleUpdate},
    {"POST /v3/api/restart", handleRestart},
    {"GET /v3/api/update/auto", handleAutoUpdate},
    {"PUT /v3/api/update/auto", handleAutoUpdate},
    {"GET /v3/api/sessions", handleSessionsList},
    {"GET /v3/api/sessions/capabilities", handleSessionCapabilities},
    {"GET /v3/api/sessions/backends", handleSessionBackends},
    {"POST /v3/api/sessions", handleSessionCreate},
    {"DELETE /v3/api/sessions/{sid}", handleSessionDelete},
    {"POST /v3/api/sessions/{sid}/rename", handleSessionRename},
    {"POST /v3/api/sessions/{sid}/cwd", handleSessionSetCWD},
    {"POST /v3/api/sessions/{sid}/execute", handleSessionExecute},
    {"GET /v3/api/sessions/{sid}/panes", handleSessionPanes},
    {"POST /v3/api/sessions/{sid}/panes/{pane_id}/select", handlePaneSelect},
    {"POST /v3/api/sessions/{sid}/panes/{pane_id}/zoom", handlePaneZoom},
    {"POST /v3/api/sessions/{sid}/panes/{pane_id}/select-zoom", handlePaneSelectZoom},
    {"DELETE /v3/api/sessions/{sid}/panes/{pane_id}/delete", handlePaneDelete},
    {"GET /v3/api/tmux/pane/{paneId}/cwd", handlePaneCWD},
    {"GET /v3/api/sessions/{sid}/windows", handleSessionWindowsList},
    {"POST /v3/api/sessions/{sid}/windows", handleSessionWindowCreate},
    {"POST /v3/api/sessions/{sid}/windows/agent", handleSessionAgentWindowCreate},
    {"POST /v3/api/sessions/{sid}/windows/{window_id}/select", handleWindowSelect},
    {"POST /v3/api/sessions/{sid}/windows/{window_id}/select-zoom", handleWindowSelectZoom},
    {"DELETE /v3/api/sessions/{sid}/windows/{window_id}/delete", handleWindowDelete},
    {"POST /v3/api/sessions/{sid}/windows/{window_id}/rename", handleWindowRename},
    {"GET /v3/api/files/capability", handleFileCapability},
    {"POST /v3/api/files/enable", handleFileEnable},
    {"GET /v3/api/files", handleFileList},
    {"GET /v3/api/files/preview", handleFilePreview},
    {"GET /v3/api/files/stat", handleFileStat},
    {"POST /v3/api/files/update", handleFileUpdate},
    {"POST /v3/api/files/rename", handleFileRename},
    {"POST /v3/api/files/mkdir", handleFileMkdir},
    {"POST /v3/api/files/delete", handleFileDelete},
    {"POST /v3/api/files/archive", handleFileArchive},
    {"POST /v3/api/files/git/availability", handleFileGitAvailability},
    {"POST /v3/api/files/git", handleFileGit},
    {"GET /v3/api/files/favorites", handleFileFavorites},
    {"POST /v3/api/files/favorites/add", handleFileFavoritesAdd},
    {"POST /v3/api/files/favorites/remove", handleFileFavoritesRemove},
    {"GET /v3/api/git/capabilities", handleGitCapabilities},
    {"POST /v3/api/git/execute", handleGitExecute},
    {"POST /v3/api/files/download-ticket", handleFileDownloadTicket},
    {"GET /v3/api/files/download", handleFileDownload},
    {"POST /v3/api/files/upload", handleFileUpload},
    {"POST /v3/api/tcc/recheck", handleFileTCCRecheck},
    {"GET /v3/api/agent-exe-paths", handleAgentExePaths},
    {"POST /v3/api/executable-discovery/refresh", nullptr, handleExecutableDiscoveryRefresh},
    {"POST /v3/api/backend-installations", handleBackendInstallationStart},
    {"GET /v3/api/backend-installations/{id}", handleBackendInstallationGet},
    {"GET /v3/api/agent-wizard-registry", handleAgentWizardRegistry},
    {"GET /v3/api/dravik2/sessions", handleDravik2Sessions},
    {"GET /v3/api/dravik2/sessions/archived", handleDravik2ArchivedSessions},
    {"GET /v3/api/dravik2/sessions/{sessionRef}", handleDravik2Session},
    {"POST /v3/api/dravik2/sessions/{sessionRef}/archive", handleDravik2Archive},
    {"POST /v3/api/dravik2/sessions/{sessionRef}/unarchive", handleDravik2Unarchive},
    {"GET /v3/api/dravik2/sessions/{sessionRef}/management", handleDravik2SessionManagement},
    {"POST /v3/api/dravik2/sessions/{sessionRef}/rename", handleDravik2SessionRename},
    {"POST /v3/api/dravik2/sessions/{sessionRef}/resume", handleDravik2SessionResume},
    {"GET /v3/api/dravik2/sessions/{sessionRef}/state", handleDravik2SessionState},
    {"GET /v3/api/dravik2/sessions/{sessionRef}/detail", handleDravik2SessionDetail},
    {"GET /v3/api/dravik2/sessions/{sessionRef}/terminal-target", handleDravik2TerminalTarget},
    {"GET /v3/api/dravik2/collection-status", handleDravik2CollectionStatus},
    {"GET /v3/api/dravik2/sessions/{sessionRef}/pending-interaction", handleDravik2PendingInteraction},
    {"GET /v3/api/dravik2/sessions/{sessionRef}/change-snapshot", handleDravik2SessionChangeSnapshot},
    {"GET /v3/api/dravik2/sessions/{sessionRef}/pending-interactions", handleDravik2PendingInteractions},
    {"GET /v3/api/dravik2/sessions/{sessionRef}/pending-interactions-v2", handleDravik2PendingInteractionsV2},
    {"GET /v3/api/dravik2/sessions/{sessionRef}/transcript", handleDravik2Transcript},
    {"GET /v3/api/dravik2/collection-status-v2", handleDravik2CollectionStatusV2},
    {"GET /v3/api/dravik2/provider-status", handleDravik2ProviderStatus},
    {"GET /v3/api/agentcontrol/sessions/{sessionRef}/binding", handleAgentControlBinding},
    {"GET /v3/api/dravik2/panes/target", handleDravik2PaneTarget},
    {"GET /v3/api/agentcontrol/sessions/{sessionRef}/capabilities", handleAgentControlCapabilities},
    {"GET /v3/api/agentcontrol/sessions/{sessionRef}/capabilities-v2", handleAgentControlCapabilitiesV2},
    {"POST /v3/api/agentcontrol/sessions/{sessionRef}/actions", handleAgentControlAction},
    {"GET /v3/api/agentcontrol/actions/{actionID}", handleAgentControlReceipt},
    {"PUT /v3/api/agent-notifications/device", handleAgentNotificationDevicePut},
    {"DELETE /v3/api/agent-notifications/device", handleAgentNotificationDeviceDelete},
    {"GET /v3/api/agent-notifications/preferences", handleAgentNotificationPreferencesGet},
    {"PUT /v3/api/agent-notifications/preferences", handleAgentNotificationPreferencesPut},
    {"GET /v3/api/agent-notifications/status", handleAgentNotificationStatus},
    {"POST /v3/api/relay/enable", handleRelayEnable},
    {"DELETE /v3/api/relay", handleRelayDelete},
    {"GET /v3/api/relay/status", handleRelayStatus},
    {"GET /v3/api/relay/e2e-identity", handleRelayE2EIdentity},
    {"GET /v3/api/tunnel/targets", handleTunnelTargets},
};
static_assert(std::size(kRoutes) == 86);

}  // namespace

// For tests that look at the table itself.
std::vector<std::string> routePatterns() {
  std::vector<std::string> out;
  for (const routeEntry& e : kRoutes) out.emplace_back(e.pattern);
  return out;
}

}  // namespace detail

// Protobuf's own complaints (one per invalid UTF-8 string a client sends)
// go to the process log at debug level with a running count, so a hostile
// client cannot fill the log; only a fatal check is an error.
void RouteProtobufLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    wirepb::SetProtobufLogSink([](wirepb::ProtobufLogLevel level, std::string_view file, int line,
                                  std::string_view message) {
      static std::atomic<uint64_t> count{0};
      const uint64_t n = ++count;
      if (level == wirepb::ProtobufLogLevel::kFatal) {
        applog::Default().Error("HTTP", "protobuf %s:%d: %s", file, line, message);
      } else {
        applog::Debug("HTTP", "protobuf message %d %s:%d: %s", n, file, line, message);
      }
    });
  });
}

base::Result<std::shared_ptr<netadapter::Handler>> New(Deps deps) {
  if (base::Error err = deps.Validate()) return err;
  RouteProtobufLog();
  auto router = std::make_shared<Router>();
  auto limiter = std::make_shared<detail::executableDiscoveryLimiter>();
  for (const detail::routeEntry& e : detail::kRoutes) {
    // Each handler holds its own copy of the record.
    if (e.limited != nullptr) {
      router->Handle(e.pattern, [fn = e.limited, own = deps, limiter](netadapter::ResponseWriter& w,
                                                                       netadapter::Request& r) {
        fn(w, r, own, *limiter);
      });
      continue;
    }
    router->Handle(e.pattern, [fn = e.handler, own = deps](netadapter::ResponseWriter& w, netadapter::Request& r) {
      fn(w, r, own);
    });
  }
  HandlerFunc h = detail::unmatchedRouteErrorResponse(router, deps);
  h = detail::fileUploadReadDeadlineMiddleware(std::move(h));
  h = DevicePrincipalMiddleware(deps.Log)(std::move(h));
  h = detail::v2timeoutMiddleware()(std::move(h));
  return std::shared_ptr<netadapter::Handler>(std::make_shared<netadapter::HandlerFunc>(std::move(h)));
}

}  // namespace corvanta::httpapi::v2
