// Query helpers and the session scope of a request: the path sid, the
// routing of (sid, backend, backend instance id) and the capability lookups.
#include <charconv>

#include "base/text/text.h"
#include "server/internal/auth/auth.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/multiplexproto/opaque.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::httpapi::v2::detail {

using netadapter::EachQueryPair;

std::string queryValue(const Request& r, std::string_view name, bool* present) {
  std::string out;
  bool found = false;
  EachQueryPair(r.RawQuery(), [&](const std::string& k, const std::string& v) {
    if (k != name) return true;
    out = v;
    found = true;
    return false;
  });
  if (present) *present = found;
  return out;
}

std::vector<std::string> queryValues(const Request& r, std::string_view name) {
  std::vector<std::string> out;
  EachQueryPair(r.RawQuery(), [&](const std::string& k, const std::string& v) {
    if (k == name) out.push_back(v);
    return true;
  });
  return out;
}

bool parseBoolQuery(const Request& r, std::string_view name) {
  const std::string raw = queryValue(r, name);
  std::string_view v = base::text::TrimSpace(raw);
  return v == "1" || base::text::EqualFold(v, "true");
}

template <class T>
T parseIntegerQuery(const Request& r, std::string_view name, T def) {
  const std::string raw = queryValue(r, name);
  std::string_view v = base::text::TrimSpace(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  T out{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return def;
  return out;
}

int parseIntQuery(const Request& r, std::string_view name, int def) { return parseIntegerQuery<int>(r, name, def); }
int64_t parseInt64Query(const Request& r, std::string_view name, int64_t def) {
  return parseIntegerQuery<int64_t>(r, name, def);
}

std::string requestTokenHash(const Request& r) {
  auto p = auth::PrincipalFromContext(r.ctx);
  return p ? p->CacheKey() : "";
}

std::optional<std::string> sidFromRequest(const Request& r) {
  std::string sid = r.PathValue("sid");
  if (multiplexproto::ValidateOpaqueString(sid, "sid", 1024)) return std::nullopt;
  return sid;
}

std::optional<RoutedSession> routeSID(ResponseWriter& w, Request& r, const std::string& sid, const Deps& deps) {
  std::vector<std::string> backends = queryValues(r, "backend");
  std::vector<std::string> instances = queryValues(r, "backend_instance_id");
  if (backends.size() != 1 || instances.size() != 1 || multiplexproto::ValidateOpaqueString(sid, "sid", 1024)) {
    writeError(w, deps, 400, "invalid session scope");
    return std::nullopt;
  }
  // Never destroyed: requests may still be served while the process exits.
  static const SessionRouter* const kNoRouter = new SessionRouter();
  const SessionRouter& router = deps.Router ? *deps.Router : *kNoRouter;
  auto routed = router.RouteString(backends[0], instances[0], sid);
  if (!routed.ok()) {
    writeServiceError(w, deps, routed.error());
    return std::nullopt;
  }
  if (routed->NativeID().empty()) {
    writeError(w, deps, 404, "not found");
    return std::nullopt;
  }
  if (routed->Backend() == "tmux" && !base::text::TrimSpace(routed->Target.identity.Generation).empty()) {
    r.ctx = tmuxcli::WithExpectedServerGeneration(r.ctx, routed->Target.identity.Generation);
  }
  return std::move(*routed);
}

bool requireSession(ResponseWriter& w, Request& r, const RoutedSession& routed, const Deps& deps) {
  if (!routed.Ports.Sessions) {
    writeUnsupported(w, routed.Backend(), deps);
    return false;
  }
  if (base::Error err = routed.Ports.Sessions->RequireSession(r.ctx, routed.NativeID())) {
    writeServiceError(w, deps, err);
    return false;
  }
  return true;
}

namespace {

// The single capability, else the control set that holds it, else the
// unsupported answer.
template <class Port, class Set>
std::shared_ptr<const Port> lookup(ResponseWriter& w, const RoutedSession& s, const Deps& d,
                                   const std::shared_ptr<const Port>& single, const std::shared_ptr<const Set>& set) {
  if (single) return single;
  if (set) return set;
  writeUnsupported(w, s.Backend(), d);
  return nullptr;
}

}  // namespace

std::shared_ptr<const TmuxSessionControls> tmuxSessionControls(ResponseWriter& w, const RoutedSession& s,
                                                               const Deps& d) {
  if (s.Ports.SessionControls) return s.Ports.SessionControls;
  writeUnsupported(w, s.Backend(), d);
  return nullptr;
}
std::shared_ptr<const SessionCWDSetter> sessionCWDControls(ResponseWriter& w, const RoutedSession& s, const Deps& d) {
  return lookup(w, s, d, s.Ports.SessionCWD, s.Ports.SessionControls);
}
std::shared_ptr<const WindowQuery> windowQuery(ResponseWriter& w, const RoutedSession& s, const Deps& d) {
  return lookup(w, s, d, s.Ports.WindowQuery, s.Ports.Windows);
}
std::shared_ptr<const WindowFocus> windowFocus(ResponseWriter& w, const RoutedSession& s, const Deps& d) {
  return lookup(w, s, d, s.Ports.WindowFocus, s.Ports.Windows);
}
std::shared_ptr<const WindowCreate> windowCreate(ResponseWriter& w, const RoutedSession& s, const Deps& d) {
  return lookup(w, s, d, s.Ports.WindowCreate, s.Ports.Windows);
}
std::shared_ptr<const WindowRename> windowRename(ResponseWriter& w, const RoutedSession& s, const Deps& d) {
  return lookup(w, s, d, s.Ports.WindowRename, s.Ports.Windows);
}
std::shared_ptr<const WindowClose> windowClose(ResponseWriter& w, const RoutedSession& s, const Deps& d) {
  return lookup(w, s, d, s.Ports.WindowClose, s.Ports.Windows);
}
std::shared_ptr<const WindowSelectZoom> windowSelectZoom(ResponseWriter& w, const RoutedSession& s, const Deps& d) {
  return lookup(w, s, d, s.Ports.WindowSelectZoom, s.Ports.Windows);
}
std::shared_ptr<const AgentWindowCreate> agentWindowCreate(ResponseWriter& w, const RoutedSession& s,
                                                           const Deps& d) {
  return lookup(w, s, d, s.Ports.AgentWindowCreate, s.Ports.Windows);
}
std::shared_ptr<const PaneQuery> paneQuery(ResponseWriter& w, const RoutedSession& s, const Deps& d) {
  return lookup(w, s, d, s.Ports.PaneQuery, s.Ports.Panes);
}
std::shared_ptr<const PaneFocus> paneFocus(ResponseWriter& w, const RoutedSession& s, const Deps& d) {
  return lookup(w, s, d, s.Ports.PaneFocus, s.Ports.Panes);
}
std::shared_ptr<const PaneZoomOp> paneZoom(ResponseWriter& w, const RoutedSession& s, const Deps& d) {
  return lookup(w, s, d, s.Ports.PaneZoom, s.Ports.Panes);
}
std::shared_ptr<const PaneSelectZoom> paneSelectZoom(ResponseWriter& w, const RoutedSession& s, const Deps& d) {
  return lookup(w, s, d, s.Ports.PaneSelectZoom, s.Ports.Panes);
}
std::shared_ptr<const PaneClose> paneClose(ResponseWriter& w, const RoutedSession& s, const Deps& d) {
  return lookup(w, s, d, s.Ports.PaneClose, s.Ports.Panes);
}

std::optional<std::string> paneIDFromRequest(std::string_view backend, const Request& r) {
  std::vector<std::string> values = queryValues(r, "pane_id");
  if (values.size() != 1 || multiplexproto::ValidateOpaqueString(values[0], "pane_id", 1024)) return std::nullopt;
  const std::string& id = values[0];
  if (backend == "herdr") return id;
  if (backend != "tmux" || id.size() < 2 || id[0] != '%') return std::nullopt;
  for (size_t i = 1; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return std::nullopt;
  }
  return id;
}

}  // namespace corvanta::httpapi::v2::detail
