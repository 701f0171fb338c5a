#include "server/internal/httpapi/middleware.h"

#include <utility>

#include "base/context/context.h"
#include "base/text/text.h"
#include "server/internal/auth/auth.h"
#include "server/internal/httpapi/errors.h"

namespace corvanta::httpapi {

Middleware TimeoutMiddleware(base::Duration limit, std::function<bool(const netadapter::Request&)> bypass,
                             std::function<base::Duration(const netadapter::Request&)> per_request) {
  return [=](HandlerFunc next) -> HandlerFunc {
    return [=](netadapter::ResponseWriter& w, netadapter::Request& r) {
      if (bypass && bypass(r)) {
        next(w, r);
        return;
      }
      base::Duration d = limit;
      if (per_request) {
        if (base::Duration own = per_request(r); own > base::Duration(0)) d = own;
      }
      base::Context outer = r.ctx;
      auto [ctx, cancel] = base::WithTimeout(outer, d);
      r.ctx = ctx;
      struct restore {
        netadapter::Request& r;
        base::Context outer;
        base::CancelFunc cancel;
        ~restore() {
          cancel();
          r.ctx = outer;
        }
      } guard{r, outer, cancel};
      next(w, r);
    };
  };
}

bool RequireDevicePrincipal(netadapter::ResponseWriter& w, netadapter::Request& r, applog::Logger* log) {
  std::optional<auth::Principal> p = auth::PrincipalFromContext(r.ctx);
  if (p && p->Valid() && p->Kind() == auth::kPrincipalDevice) return true;
  if (log) log->Errorf("AUTH", "missing device principal from %s %s", r.remote_addr, r.Path());
  WriteErrorResponse(log, w, 401, "Unauthorized", "");
  return false;
}

Middleware DevicePrincipalMiddleware(applog::Logger* log) {
  return [log](HandlerFunc next) -> HandlerFunc {
    return [log, next = std::move(next)](netadapter::ResponseWriter& w, netadapter::Request& r) {
      if (RequireDevicePrincipal(w, r, log)) next(w, r);
    };
  };
}

HandlerFunc SecurityHeaders(HandlerFunc next) {
  return [next = std::move(next)](netadapter::ResponseWriter& w, netadapter::Request& r) {
    auto& h = w.header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("Content-Security-Policy", "default-src 'self'; connect-src 'self' ws: wss:; style-src 'self' 'unsafe-inline'");
    next(w, r);
  };
}

bool isWebSocketUpgradeRequest(const netadapter::Request& r) {
  if (!base::text::EqualFold(r.header.Get("Upgrade"), "websocket")) return false;
  for (const std::string& value : r.header.Values("Connection")) {
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      if (base::text::EqualFold(base::text::TrimSpace(rest.substr(0, comma)), "upgrade")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

Middleware LoggingMiddleware(applog::Logger* log) {
  return [log](HandlerFunc next) -> HandlerFunc {
    return [log, next = std::move(next)](netadapter::ResponseWriter& w, netadapter::Request& r) {
      if (isWebSocketUpgradeRequest(r)) {
        next(w, r);
        return;
      }
      const base::Clock& clock = base::RealClock();
      const base::Time start = clock.Now();
      responseWriter recorder(w);
      next(recorder, r);
      // The path only: download tickets travel in the query.
      if (log) log->HTTPRequest(r.method, r.Path(), recorder.statusCode, r.content_length, clock.Now().Sub(start));
    };
  };
}

}  // namespace corvanta::httpapi
