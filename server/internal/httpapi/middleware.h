// The middlewares of the HTTP API (request time limit, device principal
// check) and the wrappers of the public listener (security headers,
// request log).
#pragma once

#include <functional>

#include "base/time/time.h"
#include "server/internal/applog/applog.h"
#include "server/internal/httpapi/router.h"
#include "server/internal/netadapter/http.h"

namespace corvanta::httpapi {

// Runs each request under a deadline: `per_request` when it gives more than
// zero, else `limit`; requests for which `bypass` holds run without one.
// Never writes a response itself.
Middleware TimeoutMiddleware(base::Duration limit, std::function<bool(const netadapter::Request&)> bypass,
                             std::function<base::Duration(const netadapter::Request&)> per_request);

// Lets through only requests whose context carries a paired device's
// principal; others get 401 "Unauthorized" and an "AUTH" log line.
Middleware DevicePrincipalMiddleware(applog::Logger* log);
// The principal check as one step inside a handler: true when it passes,
// else the refusal has been written.
bool RequireDevicePrincipal(netadapter::ResponseWriter& w, netadapter::Request& r, applog::Logger* log);

// Sets the four security headers of the public listener.
HandlerFunc SecurityHeaders(HandlerFunc next);
// Logs method, path (never the query), status, declared length and time of
// every request but WebSocket upgrades.
Middleware LoggingMiddleware(applog::Logger* log);
bool isWebSocketUpgradeRequest(const netadapter::Request& r);

// The status recorder of the request log.
class responseWriter : public netadapter::ResponseWriter {
 public:
  explicit responseWriter(netadapter::ResponseWriter& inner) : inner_(inner) {}
  netadapter::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    statusCode = status;
    inner_.WriteHeader(status);
  }
  base::Error Write(std::string_view data) override { return inner_.Write(data); }
  netadapter::ResponseWriter* Unwrap() override { return &inner_; }

  int statusCode = 200;

 private:
  netadapter::ResponseWriter& inner_;
};

}  // namespace corvanta::httpapi
