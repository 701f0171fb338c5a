#include "server/internal/httpapi/errors.h"

#include <google/protobuf/descriptor.h>

#include <array>
#include <utility>

#include "base/context/context.h"
#include "base/text/text.h"
#include "dravik2/changes.h"
#include "dravik2/errors.h"
#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/backendlaunch/backendlaunch.h"
#include "server/internal/control/registry.h"
#include "server/internal/exefinder/exefinder.h"
#include "server/internal/filesvc/errors.h"
#include "server/internal/gitops/errors.h"
#include "server/internal/hc/hc.h"
#include "server/internal/herdr/errors.h"
#include "server/internal/httpapi/body.h"
#include "server/internal/httpapi/session_router.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/ptyorch/commands.h"
#include "server/internal/ptyorch/palette.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/sessionmanage/errors.h"
#include "server/internal/sessionmux/catalog.h"
#include "server/internal/sessionwire/sessionwire.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/update/errors.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_common.pb.h"

namespace corvanta::httpapi {

bool WriteError(applog::Logger* log, ResponseWriter& w, int status, wire::ErrorResponse* resp) {
  wire::ErrorResponse empty;
  return WriteProtoResponse(log, w, status, resp ? *resp : empty);
}

bool WriteErrorResponse(applog::Logger* log, ResponseWriter& w, int status, std::string_view message,
                        std::string_view code) {
  wire::ErrorResponse resp;
  resp.set_error(std::string(message));
  resp.set_code(static_cast<wire::ErrorCode>(ErrorCodeFromString(code)));
  return WriteProtoResponse(log, w, status, resp);
}

int ErrorCodeFromString(std::string_view code) {
  if (code.empty()) return 0;
  std::string name = "ERROR_CODE_";
  for (char c : code) {
    if (c == '-') c = '_';
    else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name.push_back(c);
  }
  const google::protobuf::EnumValueDescriptor* value = wire::ErrorCode_descriptor()->FindValueByName(name);
  return value ? value->number() : 0;
}

std::string ClientErrorText(const base::Error& err) { return err ? err.Message() : std::string(); }

namespace {

StatusAnswer Answer(int status, std::string message, std::string code = "") {
  return StatusAnswer{status, std::move(message), std::move(code), true};
}

}  // namespace

StatusAnswer ContextErrorToStatus(const base::Error& err) {
  if (!err) return {};
  if (const auto* h = base::As<hc::Error>(err); h && !h->Class.empty() && h->Class != "canceled") return {};
  if (base::Is(err, base::ErrDeadlineExceeded)) return Answer(504, err.Message());
  if (base::Is(err, base::ErrCanceled)) return Answer(499, err.Message());
  return {};
}

namespace {

struct serviceRow {
  const base::Error* err;
  int status;
};

// The service errors in the order they are tried.
const std::array<serviceRow, 46>& serviceErrorTable() {
  static const std::array<serviceRow, 46> table = {{
      {&dravik2::ErrRuntimeUnavailable, 503},
      {&dravik2::ErrInvalidRequest, 400},
      {&dravik2::ErrSessionNotFound, 404},
      {&dravik2::ErrInvalidSessionTitle, 400},
      {&sessionmanage::ErrInvalidRequest, 400},
      {&sessionmanage::ErrUnavailable, 503},
      {&tmuxcli::ErrTmuxServerNotRunning, 503},
      {&tmuxcli::ErrTmuxServerExited, 503},
      {&tmuxcli::ErrTmuxConnectionFailed, 503},
      {&tmuxcli::ErrTmuxServerGenerationMismatch, 404},
      {&control::ErrControlUnavailable, 503},
      {&lifecycle::ErrShuttingDown, 503},
      {&update::ErrCheckFailed, 503},
      {&update::ErrInvalidChannel, 400},
      {&update::ErrDownloadFailed, 503},
      {&update::ErrChecksumMismatch, 503},
      {&update::ErrSignatureInvalid, 503},
      {&lifecycle::ErrRestartUnavailable, 503},
      {&tmuxcli::ErrTmuxSessionExists, 409},
      {&lifecycle::ErrUpdateInProgress, 409},
      {&update::ErrUpdateInProgress, 409},
      {&update::ErrStoreManaged, 409},
      {&lifecycle::ErrRestartInProgress, 409},
      {&tmuxcli::ErrTmuxSessionNotFound, 404},
      {&tmuxcli::ErrTmuxWindowNotFound, 404},
      {&tmuxcli::ErrTmuxPaneNotFound, 404},
      {&ptyorch::ErrUnknownPaletteCommand, 400},
      {&ptyorch::ErrPaneIDRequired, 400},
      {&ptyorch::ErrInvalidPaletteArguments, 400},
      {&sessionbackend::ErrInvalidName, 400},
      {&ptyorch::ErrInvalidPaneID, 400},
      {&ptyorch::ErrInvalidRequestBody, 400},
      {&agentwizard::ErrInvalidCWD, 400},
      {&gitops::ErrInvalidRequest, 400},
      {&gitops::ErrBusy, 503},
      {&filesvc::ErrBadPath, 400},
      {&filesvc::ErrNotRegular, 400},
      {&filesvc::ErrOutsideHome, 403},
      {&filesvc::ErrFilesystemAccessBlocked, 403},
      {&filesvc::ErrFilesystemAccessProbeBusy, 503},
      {&base::ErrPermission, 403},
      {&filesvc::ErrInvalidDownloadTicket, 401},
      {&filesvc::ErrDownloadTicketExpired, 401},
      {&base::ErrNotExist, 404},
      {&update::ErrUnsupportedPlatform, 501},
      {&update::ErrUnsupportedArch, 501},
  }};
  return table;
}

int LookupService(const base::Error& err) {
  for (const serviceRow& row : serviceErrorTable()) {
    if (base::Is(err, *row.err)) return row.status;
  }
  return 0;
}

}  // namespace

base::Error classifyTmuxError(const base::Error& err) {
  if (!err) return {};
  const std::string message = err.Message();
  std::string_view text = base::text::TrimSpace(message);
  if (text.empty()) return {};
  return tmuxcli::ClassifyFailure(text);
}

StatusAnswer ServiceErrorToStatus(const base::Error& err) {
  if (StatusAnswer ctx = ContextErrorToStatus(err); ctx.applies) return ctx;
  std::string message = err.Message();
  if (int status = LookupService(err)) {
    if (base::Is(err, filesvc::ErrOutsideHome)) message = filesvc::ErrOutsideHome.Message();
    return Answer(status, message);
  }
  if (base::Error named = classifyTmuxError(err)) {
    if (int status = LookupService(named)) return Answer(status, message);
  }
  return Answer(500, message);
}

StatusAnswer hcHTTPError(const base::Error& err) {
  const auto* h = base::As<hc::Error>(err);
  const std::string klass = h ? h->Class : "";
  if (base::Is(err, hc::ErrLayoutWriteConflict)) return Answer(409, err.Message(), "conflict");
  if (base::Is(err, hc::ErrWorkspaceTargetNotFound) || klass == "not_found") {
    return Answer(404, err.Message(), "session_not_found");
  }
  if (klass == "unavailable" || klass == "disconnected") return Answer(503, err.Message(), "backend_unavailable");
  if (klass == "deadline") return Answer(504, err.Message(), "timeout");
  if (klass.empty() || klass == "canceled") return {};
  return Answer(502, err.Message(), "server");
}

StatusAnswer backendHTTPError(const base::Error& err) {
  if (!err) return {};
  const std::string message = err.Message();
  if (base::Is(err, backendlaunch::ErrUnavailable)) {
    return Answer(503, backendlaunch::ErrUnavailable.Message(), "backend_unavailable");
  }
  struct row {
    const base::Error* err;
    int status;
    const char* code;
  };
  static const row herdr_rows[] = {
      {&herdr::ErrSessionNotFound, 404, "session_not_found"},
      {&herdr::ErrCannotCloseLastTab, 409, "last_tab"},
      {&herdr::ErrBackendUnavailable, 503, "backend_unavailable"},
      {&herdr::ErrClosingPaneWouldCloseWorkspace, 409, "conflict"},
      {&herdr::ErrCreatedRootPaneUnavailable, 409, "pane_not_idle"},
      {&herdr::ErrAgentOccupantMismatch, 409, "occupant_mismatch"},
      {&herdr::ErrUnsupportedAgentKind, 400, "unsupported_agent_kind"},
  };
  for (const row& r : herdr_rows) {
    if (base::Is(err, *r.err)) return Answer(r.status, message, r.code);
  }
  if (const auto* h = base::As<herdr::Error>(err)) {
    static const std::pair<const char*, std::pair<int, const char*>> classes[] = {
        {"deadline", {504, "timeout"}},
        {"not_found", {404, "not_found"}},
        {"backend_busy", {503, "backend_busy"}},
        {"agent_blocked", {409, "agent_blocked"}},
        {"agent_stalled", {409, "agent_stalled"}},
        {"confirmation_required", {409, "confirmation_required"}},
    };
    for (const auto& [klass, answer] : classes) {
      if (h->Class == klass) return Answer(answer.first, message, answer.second);
    }
    return Answer(502, message, h->Class.empty() ? "server" : h->Class);
  }
  if (StatusAnswer hc = hcHTTPError(err); hc.applies) return hc;
  if (base::Is(err, sessionmux::ErrUnknownPublicSID) || base::Is(err, sessionmux::ErrStalePublicSID) ||
      base::Is(err, ErrUnregisteredBackend)) {
    return Answer(404, message, "session_not_found");
  }
  if (base::Is(err, sessionbackend::ErrUnknown)) return Answer(400, message, "backend_unknown");
  if (base::Is(err, sessionbackend::ErrNotEnabled)) return Answer(400, message, "backend_not_enabled");
  if (base::Is(err, sessionbackend::ErrUnsupported)) {
    std::string backend = "session";
    if (const auto* u = base::As<sessionbackend::UnsupportedError>(err);
        u && !base::text::TrimSpace(u->Backend).empty()) {
      backend = u->Backend;
    }
    return Answer(501, "unsupported for " + backend + " backend", "backend_unsupported");
  }
  if (base::Is(err, sessionbackend::ErrStaleWindowTarget)) return Answer(409, message, "stale_window_target");
  if (base::Is(err, sessionbackend::ErrInvalidName)) return Answer(400, message, "invalid-name");
  return {};
}

void WriteServiceError(applog::Logger* log, ResponseWriter& w, const base::Error& err) {
  if (StatusAnswer ctx = ContextErrorToStatus(err); ctx.applies) {
    WriteErrorResponse(log, w, ctx.status, ctx.message, "");
    return;
  }
  if (const auto* launch = base::As<backendlaunch::UnavailableError>(err); launch && !launch->Failures.empty()) {
    wire::ErrorResponse resp;
    resp.set_error(backendlaunch::ErrUnavailable.Message());
    resp.set_code(static_cast<wire::ErrorCode>(ErrorCodeFromString("backend_unavailable")));
    for (auto& failure : sessionwire::BackendFailures(launch->Failures)) *resp.add_backend_failures() = failure;
    WriteProtoResponse(log, w, 503, resp);
    return;
  }
  if (StatusAnswer backend = backendHTTPError(err); backend.applies) {
    WriteErrorResponse(log, w, backend.status, backend.message, backend.code);
    return;
  }
  StatusAnswer service = ServiceErrorToStatus(err);
  WriteErrorResponse(log, w, service.status, service.message, "");
}

StatusAnswer agentWindowHTTPError(const base::Error& err) {
  struct row {
    const base::Error* err;
    int status;
    const char* code;
  };
  static const row rows[] = {
      {&agentwizard::ErrInvalidAgent, 400, "invalid_agent"},
      {&agentwizard::ErrInvalidAgentModel, 400, "invalid_agent_model"},
      {&agentwizard::ErrInvalidAgentEffort, 400, "invalid_agent_effort"},
      {&agentwizard::ErrInvalidModeID, 400, "invalid_mode_id"},
      {&agentwizard::ErrInvalidAgentSessionID, 400, "invalid_agent_session_id"},
      {&agentwizard::ErrAgentResumeUnsupported, 501, "agent_resume_unsupported"},
      {&agentwizard::ErrInvalidCWD, 400, "invalid_cwd"},
      {&tmuxcli::ErrTmuxSessionNotFound, 404, "session_not_found"},
      {&agentwizard::ErrAgentBinaryNotInPath, 403, "agent_binary_not_in_path"},
  };
  for (const row& r : rows) {
    if (base::Is(err, *r.err)) return Answer(r.status, err.Message(), r.code);
  }
  return Answer(502, err.Message(), "tmux_new_window_failed");
}

void agentBinaryNotInPathBody(const exefinder::Resolution& resolution, wire::ErrorResponse* out) {
  out->set_error("agent_binary_not_in_path");
  out->set_code(static_cast<wire::ErrorCode>(ErrorCodeFromString("agent_binary_not_in_path")));
  auto* detail = out->mutable_agent_binary_not_in_path();
  detail->set_dependency(resolution.Dependency);
  detail->set_generation(static_cast<int64_t>(resolution.Generation));
  detail->set_status(resolution.Status);
  for (const auto& dir : resolution.SearchedDirectories) detail->add_searched_directories(dir);
  for (const auto& attempt : resolution.Attempts) wireExecutableDiscoveryAttempt(attempt, detail->add_attempts());
}

void wireExecutableDiscoveryAttempt(const exefinder::Attempt& attempt, wire::ExecutableDiscoveryAttempt* out) {
  out->set_layer(attempt.Layer);
  for (const auto& loc : attempt.Locations) out->add_locations(WireText(loc));
  out->set_result(attempt.Result);
  if (!attempt.SelectedPath.empty()) out->set_selected_path(WireText(attempt.SelectedPath));
  if (!attempt.Reason.empty()) out->set_reason(WireText(attempt.Reason));
}

void WriteAgentWindowError(applog::Logger* log, ResponseWriter& w, const base::Error& err) {
  if (StatusAnswer ctx = ContextErrorToStatus(err); ctx.applies) {
    WriteErrorResponse(log, w, ctx.status, ctx.message, "");
    return;
  }
  if (StatusAnswer backend = backendHTTPError(err); backend.applies) {
    WriteErrorResponse(log, w, backend.status, backend.message, backend.code);
    return;
  }
  if (const auto* missing = base::As<agentwizard::BinaryResolutionError>(err)) {
    wire::ErrorResponse resp;
    agentBinaryNotInPathBody(missing->Resolution, &resp);
    WriteProtoResponse(log, w, 403, resp);
    return;
  }
  StatusAnswer answer = agentWindowHTTPError(err);
  WriteErrorResponse(log, w, answer.status, answer.message, answer.code);
}

}  // namespace corvanta::httpapi
