// Internal to the route package: the handlers and the request-scope helpers
// that the route files share.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/time/time.h"
#include "server/internal/httpapi/body.h"
#include "server/internal/httpapi/errors.h"
#include "server/internal/httpapi/router.h"
#include "server/internal/httpapi/session_router.h"
#include "server/internal/httpapi/v2/v2.h"
#include "server/internal/gitops/gitops.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/tunnel/tunnel.h"

namespace corvanta::wire {
class GitOperationEvent;
class RelayStatus;
}

namespace corvanta::httpapi::v2::detail {

using netadapter::Request;
using netadapter::ResponseWriter;

// ---- the chain ----
std::vector<std::string> routePatterns();
bool v2bypassAPIRequestTimeout(const Request& r);
base::Duration v2requestTimeout(const Request& r);
Middleware v2timeoutMiddleware();
HandlerFunc fileUploadReadDeadlineMiddleware(HandlerFunc next);
HandlerFunc unmatchedRouteErrorResponse(std::shared_ptr<const Router> router, const Deps& deps);
bool requireDevicePrincipal(ResponseWriter& w, Request& r, const Deps& deps);

// A response writer that only observes.
class statusProbeWriter : public ResponseWriter {
 public:
  netadapter::Header& header() override { return header_; }
  void WriteHeader(int s) override { status = s; }
  base::Error Write(std::string_view) override { return {}; }
  int status = 200;

 private:
  netadapter::Header header_;
};

// ---- bodies, answers and queries ----
inline bool decodeProtoBody(ResponseWriter& w, Request& r, google::protobuf::Message* msg, const BodyOptions& o) {
  return DecodeProtoBody(w, r, msg, o);
}
// An answer without a body.
inline void noContent(ResponseWriter& w, int status = 204) { w.WriteHeader(status); }

inline bool writeError(ResponseWriter& w, const Deps& d, int status, std::string_view message,
                       std::string_view code = "") {
  return WriteErrorResponse(d.Log, w, status, message, code);
}
inline void writeServiceError(ResponseWriter& w, const Deps& d, const base::Error& err) {
  WriteServiceError(d.Log, w, err);
}
void writeUnsupported(ResponseWriter& w, const std::string& backend, const Deps& deps);
// The first value of the query parameter `name` ("" when absent), and
// whether the parameter is present at all.
std::string queryValue(const Request& r, std::string_view name, bool* present = nullptr);
// Every value of the query parameter `name`.
std::vector<std::string> queryValues(const Request& r, std::string_view name);
bool parseBoolQuery(const Request& r, std::string_view name);
int parseIntQuery(const Request& r, std::string_view name, int def);
int64_t parseInt64Query(const Request& r, std::string_view name, int64_t def);
std::string requestTokenHash(const Request& r);

// ---- session scope ----
std::optional<std::string> sidFromRequest(const Request& r);
std::optional<RoutedSession> routeSID(ResponseWriter& w, Request& r, const std::string& sid, const Deps& deps);
bool requireSession(ResponseWriter& w, Request& r, const RoutedSession& routed, const Deps& deps);
std::shared_ptr<const TmuxSessionControls> tmuxSessionControls(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const SessionCWDSetter> sessionCWDControls(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const WindowQuery> windowQuery(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const WindowFocus> windowFocus(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const WindowCreate> windowCreate(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const WindowRename> windowRename(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const WindowClose> windowClose(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const WindowSelectZoom> windowSelectZoom(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const AgentWindowCreate> agentWindowCreate(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const PaneQuery> paneQuery(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const PaneFocus> paneFocus(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const PaneZoomOp> paneZoom(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const PaneSelectZoom> paneSelectZoom(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::shared_ptr<const PaneClose> paneClose(ResponseWriter& w, const RoutedSession& s, const Deps& d);
std::optional<std::string> paneIDFromRequest(std::string_view backend, const Request& r);

// ---- session routes ----
void handleSessionsList(ResponseWriter& w, Request& r, const Deps& d);
void handleSessionCapabilities(ResponseWriter& w, Request& r, const Deps& d);
void handleSessionBackends(ResponseWriter& w, Request& r, const Deps& d);
void handleSessionCreate(ResponseWriter& w, Request& r, const Deps& d);
void handleSessionDelete(ResponseWriter& w, Request& r, const Deps& d);
void handleSessionRename(ResponseWriter& w, Request& r, const Deps& d);
void handleSessionSetCWD(ResponseWriter& w, Request& r, const Deps& d);
void handleSessionExecute(ResponseWriter& w, Request& r, const Deps& d);

// ---- window and pane routes ----
void handleSessionPanes(ResponseWriter& w, Request& r, const Deps& d);
void handlePaneSelect(ResponseWriter& w, Request& r, const Deps& d);
void handlePaneZoom(ResponseWriter& w, Request& r, const Deps& d);
void handlePaneSelectZoom(ResponseWriter& w, Request& r, const Deps& d);
void handlePaneDelete(ResponseWriter& w, Request& r, const Deps& d);
void handlePaneCWD(ResponseWriter& w, Request& r, const Deps& d);
void handleSessionWindowsList(ResponseWriter& w, Request& r, const Deps& d);
void handleSessionWindowCreate(ResponseWriter& w, Request& r, const Deps& d);
void handleSessionAgentWindowCreate(ResponseWriter& w, Request& r, const Deps& d);
void handleWindowSelect(ResponseWriter& w, Request& r, const Deps& d);
void handleWindowSelectZoom(ResponseWriter& w, Request& r, const Deps& d);
void handleWindowDelete(ResponseWriter& w, Request& r, const Deps& d);
void handleWindowRename(ResponseWriter& w, Request& r, const Deps& d);

// ---- file routes ----
void writeFileError(ResponseWriter& w, const Deps& d, const base::Error& err);
// "attachment; filename*=UTF-8''" and the name escaped as a query component
// with a space as "%20".
std::string contentDisposition(std::string_view name);
// The query "filename", else "X-Corvanta-Filename", else "X-Filename", trimmed.
std::string uploadFilename(const Request& r);
void handleFileCapability(ResponseWriter& w, Request& r, const Deps& d);
void handleFileEnable(ResponseWriter& w, Request& r, const Deps& d);
void handleFileList(ResponseWriter& w, Request& r, const Deps& d);
void handleFilePreview(ResponseWriter& w, Request& r, const Deps& d);
void handleFileStat(ResponseWriter& w, Request& r, const Deps& d);
void handleFileRename(ResponseWriter& w, Request& r, const Deps& d);
void handleFileMkdir(ResponseWriter& w, Request& r, const Deps& d);
void handleFileDelete(ResponseWriter& w, Request& r, const Deps& d);
void handleFileArchive(ResponseWriter& w, Request& r, const Deps& d);
void handleFileGitAvailability(ResponseWriter& w, Request& r, const Deps& d);
void handleFileGit(ResponseWriter& w, Request& r, const Deps& d);
void handleFileFavorites(ResponseWriter& w, Request& r, const Deps& d);
void handleFileFavoritesAdd(ResponseWriter& w, Request& r, const Deps& d);
void handleFileFavoritesRemove(ResponseWriter& w, Request& r, const Deps& d);
void handleFileTCCRecheck(ResponseWriter& w, Request& r, const Deps& d);
void handleFileUpload(ResponseWriter& w, Request& r, const Deps& d);
void handleFileDownloadTicket(ResponseWriter& w, Request& r, const Deps& d);
void handleFileDownload(ResponseWriter& w, Request& r, const Deps& d);
void handleFileUpdate(ResponseWriter& w, Request& r, const Deps& d);

// ---- git routes ----
wire::GitOperationEvent wireGitOperationEvent(gitops::Event ev);
void handleGitCapabilities(ResponseWriter& w, Request& r, const Deps& d);
void handleGitExecute(ResponseWriter& w, Request& r, const Deps& d);

// ---- update and restart routes ----
// "/v3/api/update": the status for GET, the streamed update for POST.
void handleUpdate(ResponseWriter& w, Request& r, const Deps& d);
void handleAutoUpdate(ResponseWriter& w, Request& r, const Deps& d);
void handleRestart(ResponseWriter& w, Request& r, const Deps& d);

// ---- backend installation and executable discovery routes ----
// One refresh per caller key in 10 seconds, counted from each accepted
// refresh. Shared by all requests of one handler; safe from any thread.
class executableDiscoveryLimiter {
 public:
  struct Verdict {
    bool allowed = false;
    int64_t retry_after_seconds = 0;  // when refused: the rest of the window, rounded up
  };
  Verdict accept(const std::string& key, base::Time now);

 private:
  std::mutex mu_;
  std::map<std::string, base::Time> accepted_;  // guarded by mu_
};
void handleBackendInstallationStart(ResponseWriter& w, Request& r, const Deps& d);
void handleBackendInstallationGet(ResponseWriter& w, Request& r, const Deps& d);
void handleExecutableDiscoveryRefresh(ResponseWriter& w, Request& r, const Deps& d,
                                      executableDiscoveryLimiter& limiter);

// ---- relay routes ----
// A loopback peer: 127.0.0.0/8, ::1 or "localhost" (any case), with or
// without a port. An empty address or host is not one.
bool isRelayLoopbackRemote(std::string_view remote_addr);
wire::RelayStatus wireRelayStatus(const relayagent::Status& s);
void handleRelayEnable(ResponseWriter& w, Request& r, const Deps& d);
void handleRelayDelete(ResponseWriter& w, Request& r, const Deps& d);
void handleRelayStatus(ResponseWriter& w, Request& r, const Deps& d);
void handleRelayE2EIdentity(ResponseWriter& w, Request& r, const Deps& d);

// ---- agent bridge routes ----
void handleDravik2Sessions(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2ArchivedSessions(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2Session(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2Archive(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2Unarchive(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2SessionState(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2SessionDetail(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2SessionChangeSnapshot(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2PendingInteraction(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2PendingInteractions(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2PendingInteractionsV2(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2Transcript(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2CollectionStatus(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2CollectionStatusV2(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2ProviderStatus(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2SessionManagement(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2SessionRename(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2SessionResume(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2PaneTarget(ResponseWriter& w, Request& r, const Deps& d);
void handleDravik2TerminalTarget(ResponseWriter& w, Request& r, const Deps& d);
void handleAgentControlBinding(ResponseWriter& w, Request& r, const Deps& d);
void handleAgentControlCapabilities(ResponseWriter& w, Request& r, const Deps& d);
void handleAgentControlCapabilitiesV2(ResponseWriter& w, Request& r, const Deps& d);
void handleAgentControlAction(ResponseWriter& w, Request& r, const Deps& d);
void handleAgentControlReceipt(ResponseWriter& w, Request& r, const Deps& d);
void handleAgentNotificationDevicePut(ResponseWriter& w, Request& r, const Deps& d);
void handleAgentNotificationDeviceDelete(ResponseWriter& w, Request& r, const Deps& d);
void handleAgentNotificationPreferencesGet(ResponseWriter& w, Request& r, const Deps& d);
void handleAgentNotificationPreferencesPut(ResponseWriter& w, Request& r, const Deps& d);
void handleAgentNotificationStatus(ResponseWriter& w, Request& r, const Deps& d);
void handleAgentWizardRegistry(ResponseWriter& w, Request& r, const Deps& d);
void handleAgentExePaths(ResponseWriter& w, Request& r, const Deps& d);
void handleTunnelTargets(ResponseWriter& w, Request& r, const Deps& d);
// Sets every agent's chat and paste flags from its provider's control
// declaration (false without one).
agentwizard::RegistryProjection declareAgentControls(agentwizard::RegistryProjection projection);
// The listing of local listening ports; replaced by tests.
extern std::function<base::Result<std::vector<tunnel::Target>>()> tunnelTargetScan;
// The pane routing errors as answers: 400, 404, 409, else 503.
void writeAgentPaneError(ResponseWriter& w, const base::Error& err);
// Whether the normalized backend can hold agent panes.
bool agentPaneBackend(std::string_view backend);
// The decoded query when every key is allowed and given once.
base::Result<std::map<std::string, std::string>> parseDravik2Query(std::string_view raw,
                                                                   std::initializer_list<std::string_view> allowed);
// A failed bridge read: the bridge's own errors keep their statuses, any
// other failure is answered as the runtime being unavailable.
void writeDravik2ReadError(applog::Logger* log, ResponseWriter& w, const base::Error& err);
// The monotonic clock that times the live session list; replaced by tests.
extern const base::Clock* dravik2ListClock;

// The local time of agent window titles; replaced by tests.
extern const base::Clock* agentWindowClock;
std::string defaultAgentWindowTitle(base::Time now);

}  // namespace corvanta::httpapi::v2::detail
