// The window and pane routes of one session. Windows and panes are named by
// id; the id is turned into the index the ports take after checking that it
// still names a window or pane of the session.
#include <functional>

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/multiplexproto/opaque.h"
#include "server/internal/sessionwire/sessionwire.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/wirepb/http_sessions.pb.h"

namespace corvanta::httpapi::v2::detail {

const base::Clock* agentWindowClock = &base::RealClock();

std::string defaultAgentWindowTitle(base::Time now) {
  base::Time::Fields f = now.Local().Civil();
  return base::Sprintf("chat-%02d-%02d:%02d", f.day, f.hour, f.minute);
}

namespace {


std::optional<RoutedSession> scopedRequired(ResponseWriter& w, Request& r, const Deps& d) {
  auto sid = sidFromRequest(r);
  if (!sid) {
    writeError(w, d, 404, "not found");
    return std::nullopt;
  }
  auto s = routeSID(w, r, *sid, d);
  if (!s || !requireSession(w, r, *s, d)) return std::nullopt;
  return s;
}

struct windowTarget {
  RoutedSession session;
  std::string windowID;
  uint32_t index = 0;
};

// The session and the index of the path's window; the request's context
// then names the window, so that the backend acts on that window even if it
// moved, and fails if it is gone.
std::optional<windowTarget> resolveSessionAndIndex(ResponseWriter& w, Request& r, const Deps& d) {
  auto s = scopedRequired(w, r, d);
  if (!s) return std::nullopt;
  std::string window_id = r.PathValue("window_id");
  if (multiplexproto::ValidateOpaqueString(window_id, "window_id", 1024)) {
    writeError(w, d, 400, "invalid window_id");
    return std::nullopt;
  }
  auto query = windowQuery(w, *s, d);
  if (!query) return std::nullopt;
  r.ctx = sessionbackend::WithWindowIdentity(r.ctx, window_id);
  auto windows = query->ListWindowDTOs(r.ctx, s->NativeID());
  if (!windows.ok()) {
    writeServiceError(w, d, windows.error());
    return std::nullopt;
  }
  for (const auto& win : *windows) {
    if (win.WindowID == window_id) return windowTarget{std::move(*s), window_id, win.Index};
  }
  writeError(w, d, 404, "not found");
  return std::nullopt;
}

struct paneTarget {
  RoutedSession session;
  std::string paneID;
  uint32_t index = 0;
};

std::optional<paneTarget> resolveSessionIndexPane(ResponseWriter& w, Request& r, const Deps& d) {
  auto s = scopedRequired(w, r, d);
  if (!s) return std::nullopt;
  std::string pane_id = r.PathValue("pane_id");
  if (multiplexproto::ValidateOpaqueString(pane_id, "pane_id", 1024)) {
    writeError(w, d, 400, "invalid pane_id");
    return std::nullopt;
  }
  bool present = false;
  std::string query_pane = queryValue(r, "pane_id", &present);
  if (present && query_pane != pane_id) {
    writeError(w, d, 400, "invalid pane_id");
    return std::nullopt;
  }
  auto query = paneQuery(w, *s, d);
  if (!query) return std::nullopt;
  auto panes = query->ListPaneDTOs(r.ctx, s->PaneSessionID());
  if (!panes.ok()) {
    writeServiceError(w, d, panes.error());
    return std::nullopt;
  }
  for (const auto& p : *panes) {
    if (p.ID == pane_id) return paneTarget{std::move(*s), pane_id, p.Index};
  }
  writeError(w, d, 404, "not found");
  return std::nullopt;
}

BodyOptions windowBodyOptions(const Deps& d) {
  BodyOptions o;
  o.InvalidMessage = "invalid request body";
  o.InvalidCode = "invalid_request";
  o.TooLargeMessage = "body too large";
  o.TooLargeCode = "body_too_large";
  o.Log = d.Log;
  return o;
}

void failed(ResponseWriter& w, const Deps& d, const char* format, const base::Error& err) {
  d.Log->Errorf("HTTP", format, err);
  writeServiceError(w, d, err);
}

// Window lookup, capability lookup, then the operation on the window's
// index; 204 or the logged service-error answer.
template <class Port>
void windowOperation(ResponseWriter& w, Request& r, const Deps& d,
                     std::shared_ptr<const Port> (*lookup)(ResponseWriter&, const RoutedSession&, const Deps&),
                     const char* log_format,
                     const std::function<base::Error(const Port&, const base::Context&, const std::string&, uint32_t)>& op) {
  auto t = resolveSessionAndIndex(w, r, d);
  if (!t) return;
  auto port = lookup(w, t->session, d);
  if (!port) return;
  if (base::Error err = op(*port, r.ctx, t->session.NativeID(), t->index)) return failed(w, d, log_format, err);
  noContent(w);
}

// The same for a pane: the operation gets the pane id and its index.
template <class Port>
void paneOperation(
    ResponseWriter& w, Request& r, const Deps& d,
    std::shared_ptr<const Port> (*lookup)(ResponseWriter&, const RoutedSession&, const Deps&), const char* log_format,
    const std::function<base::Error(const Port&, const base::Context&, const std::string&, const std::string&, uint32_t)>&
        op,
    const std::function<bool()>& checks = nullptr) {
  auto t = resolveSessionIndexPane(w, r, d);
  if (!t || (checks && !checks())) return;
  auto port = lookup(w, t->session, d);
  if (!port) return;
  if (base::Error err = op(*port, r.ctx, t->session.PaneSessionID(), t->paneID, t->index)) {
    return failed(w, d, log_format, err);
  }
  noContent(w);
}

}  // namespace

void handleSessionWindowsList(ResponseWriter& w, Request& r, const Deps& d) {
  auto sid = sidFromRequest(r);
  if (!sid) {
    writeError(w, d, 404, "not found");
    return;
  }
  auto s = routeSID(w, r, *sid, d);
  if (!s) return;
  auto query = windowQuery(w, *s, d);
  if (!query) return;
  auto windows = query->ListWindowDTOs(r.ctx, s->NativeID());
  if (!windows.ok()) return failed(w, d, "list windows error: %v", windows.error());
  wire::WindowSummaryList out;
  for (const auto& win : *windows) *out.add_windows() = sessionwire::WindowSummary(win);
  WriteProtoResponse(d.Log, w, 200, out);
}

void handleSessionPanes(ResponseWriter& w, Request& r, const Deps& d) {
  auto sid = sidFromRequest(r);
  if (!sid) {
    writeError(w, d, 404, "not found");
    return;
  }
  auto s = routeSID(w, r, *sid, d);
  if (!s) return;
  auto query = paneQuery(w, *s, d);
  if (!query) return;
  auto panes = query->ListPaneDTOs(r.ctx, s->PaneSessionID());
  if (!panes.ok()) return failed(w, d, "list panes error: %v", panes.error());
  wire::PaneSummaryList out;
  for (const auto& p : *panes) *out.add_panes() = sessionwire::PaneSummary(p);
  WriteProtoResponse(d.Log, w, 200, out);
}

void handleSessionWindowCreate(ResponseWriter& w, Request& r, const Deps& d) {
  auto s = scopedRequired(w, r, d);
  if (!s) return;
  wire::SessionWindowCreateRequest req;
  if (!decodeProtoBody(w, r, &req, windowBodyOptions(d))) return;
  auto port = windowCreate(w, *s, d);
  if (!port) return;
  const std::string cwd(base::text::TrimSpace(req.cwd()));
  if (base::Error err = port->CmdCreateWindow(r.ctx, s->NativeID(), cwd)) {
    d.Log->Errorf("HTTP", "create window error: %v", err);
    WriteAgentWindowError(d.Log, w, err);
    return;
  }
  noContent(w, 201);
}

void handleSessionAgentWindowCreate(ResponseWriter& w, Request& r, const Deps& d) {
  auto s = scopedRequired(w, r, d);
  if (!s) return;
  wire::AgentWindowCreateRequest req;
  if (!decodeProtoBody(w, r, &req, windowBodyOptions(d))) return;
  auto port = agentWindowCreate(w, *s, d);
  if (!port) return;
  agentwizard::WindowRequest wr;
  wr.Agent = req.agent();
  wr.ModeID = req.mode_id();
  wr.CWD = req.cwd();
  wr.Title = base::text::TrimSpace(req.title()).empty() ? defaultAgentWindowTitle(agentWindowClock->Now())
                                                        : req.title();
  wr.Model = req.model();
  wr.Effort = req.effort();
  wr.Cols = req.cols();
  wr.Rows = req.rows();
  auto created = port->CmdCreateAgentWindow(r.ctx, s->NativeID(), wr);
  if (!created.ok()) {
    d.Log->Errorf("HTTP", "create agent window error: %v", created.error());
    WriteAgentWindowError(d.Log, w, created.error());
    return;
  }
  wire::AgentWindowCreateResponse resp;
  resp.set_window_index(created->WindowIndex);
  resp.set_window_name(sessionwire::Text(created->WindowName));
  if (!created->WindowID.empty()) resp.set_window_id(created->WindowID);
  if (!created->PaneID.empty()) resp.set_pane_id(created->PaneID);
  if (!created->AgentSessionID.empty()) resp.set_agent_session_id(created->AgentSessionID);
  WriteProtoResponse(d.Log, w, 200, resp);
}

void handleWindowSelect(ResponseWriter& w, Request& r, const Deps& d) {
  windowOperation<WindowFocus>(w, r, d, windowFocus, "select window error: %v",
                               [](const WindowFocus& p, const base::Context& ctx, const std::string& sid,
                                  uint32_t index) { return p.CmdSelectWindow(ctx, sid, index); });
}

void handleWindowSelectZoom(ResponseWriter& w, Request& r, const Deps& d) {
  windowOperation<WindowSelectZoom>(w, r, d, windowSelectZoom, "select-zoom window error: %v",
                                    [](const WindowSelectZoom& p, const base::Context& ctx, const std::string& sid,
                                       uint32_t index) { return p.CmdSelectZoomWindow(ctx, sid, index); });
}

void handleWindowDelete(ResponseWriter& w, Request& r, const Deps& d) {
  windowOperation<WindowClose>(w, r, d, windowClose, "kill window error: %v",
                               [](const WindowClose& p, const base::Context& ctx, const std::string& sid,
                                  uint32_t index) { return p.CmdKillWindow(ctx, sid, index); });
}

void handleWindowRename(ResponseWriter& w, Request& r, const Deps& d) {
  auto t = resolveSessionAndIndex(w, r, d);
  if (!t) return;
  wire::SessionWindowRenameRequest req;
  BodyOptions opts;
  opts.Log = d.Log;
  if (!decodeProtoBody(w, r, &req, opts)) return;
  if (multiplexproto::ValidateOpaqueString(req.expected_window_id(), "expectedWindowId", 1024)) {
    writeError(w, d, 400, "invalid expectedWindowId");
    return;
  }
  if (req.expected_window_id() != t->windowID) {
    writeServiceError(w, d, sessionbackend::ErrStaleWindowTarget);
    return;
  }
  auto port = windowRename(w, t->session, d);
  if (!port) return;
  if (base::Error err =
          port->CmdRenameWindow(r.ctx, t->session.NativeID(), t->index, req.expected_window_id(), req.name())) {
    return failed(w, d, "rename window error: %v", err);
  }
  noContent(w);
}

void handlePaneSelect(ResponseWriter& w, Request& r, const Deps& d) {
  paneOperation<PaneFocus>(w, r, d, paneFocus, "select pane error: %v",
                           [](const PaneFocus& p, const base::Context& ctx, const std::string& sid,
                              const std::string& pane, uint32_t index) { return p.CmdSelectPane(ctx, sid, pane, index); });
}

void handlePaneZoom(ResponseWriter& w, Request& r, const Deps& d) {
  paneOperation<PaneZoomOp>(w, r, d, paneZoom, "zoom pane error: %v",
                            [](const PaneZoomOp& p, const base::Context& ctx, const std::string& sid,
                               const std::string& pane, uint32_t index) { return p.CmdZoomPane(ctx, sid, pane, index); });
}

void handlePaneSelectZoom(ResponseWriter& w, Request& r, const Deps& d) {
  bool force = true;
  auto force_flag = [&] {
    const std::string raw = queryValue(r, "force_zoom");
    std::string_view v = base::text::TrimSpace(raw);
    if (v.empty() || v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
      force = false;
      return true;
    }
    writeError(w, d, 400, "invalid force_zoom");
    return false;
  };
  paneOperation<PaneSelectZoom>(
      w, r, d, paneSelectZoom, "select-zoom pane error: %v",
      [&force](const PaneSelectZoom& p, const base::Context& ctx, const std::string& sid, const std::string& pane,
               uint32_t index) { return p.CmdSelectZoomPane(ctx, sid, pane, index, force); },
      force_flag);
}

void handlePaneDelete(ResponseWriter& w, Request& r, const Deps& d) {
  paneOperation<PaneClose>(w, r, d, paneClose, "kill pane error: %v",
                           [](const PaneClose& p, const base::Context& ctx, const std::string& sid,
                              const std::string& pane, uint32_t index) { return p.CmdKillPane(ctx, sid, pane, index); });
}

void handlePaneCWD(ResponseWriter& w, Request& r, const Deps& d) {
  std::string pane_id = r.PathValue("paneId");
  std::string sid = queryValue(r, "sid");
  if (multiplexproto::ValidateOpaqueString(pane_id, "pane_id", 1024) ||
      multiplexproto::ValidateOpaqueString(sid, "sid", 1024)) {
    writeError(w, d, 400, "invalid pane identity");
    return;
  }
  auto s = routeSID(w, r, sid, d);
  if (!s) return;
  auto query = paneQuery(w, *s, d);
  if (!query) return;
  auto panes = query->ListPaneDTOs(r.ctx, s->NativeID());
  if (!panes.ok()) {
    writeServiceError(w, d, panes.error());
    return;
  }
  bool found = false;
  for (const auto& p : *panes) found = found || p.ID == pane_id;
  if (!found) {
    writeError(w, d, 404, "not found");
    return;
  }
  auto path = query->CurrentPanePath(r.ctx, pane_id);
  if (!path.ok()) {
    const base::Error& err = path.error();
    d.Log->Errorf("HTTP", "pane cwd error: %v", err);
    if (StatusAnswer ctx = ContextErrorToStatus(err); ctx.applies) {
      writeError(w, d, ctx.status, ctx.message);
    } else if (StatusAnswer b = backendHTTPError(err); b.applies) {
      writeError(w, d, b.status, b.message, b.code);
    } else if (base::Is(err, tmuxcli::ErrTmuxPaneNotFound)) {
      writeError(w, d, 404, err.Message());
    } else {
      writeError(w, d, 502, err.Message());
    }
    return;
  }
  wire::PaneCwdResponse resp;
  resp.set_path(sessionwire::Text(path->first));
  resp.set_pid(path->second);
  WriteProtoResponse(d.Log, w, 200, resp);
}

}  // namespace corvanta::httpapi::v2::detail
