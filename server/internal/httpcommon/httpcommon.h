// Marks that the end-to-end gateway puts on the requests it hands to the
// internal routes: the tunnel mark (the request came through the end-to-end
// channel, not a plain socket) and the response tracker (work deferred until
// the gateway has delivered the request's response to the phone); and the
// tests of request targets the gateway classifies logical requests by.
// Nothing is kept here: everything lives in a request's context.
#pragma once

#include <functional>
#include <string_view>

#include "base/context/context.h"
#include "server/internal/netadapter/http.h"

namespace corvanta::httpcommon {

// A copy of `r` whose context carries the tunnel mark; `r` is not changed.
netadapter::Request WithE2ETunnelRequest(const netadapter::Request& r);
// Whether the request carries the tunnel mark; false for a null request.
bool IsE2ETunnelRequest(const netadapter::Request* r);

// A context that carries a response tracker: `ctx` itself when it already
// carries one (nested calls share it), else a child with a new, empty one.
base::Context WithE2EResponseTracking(const base::Context& ctx);
// Runs `action` once the tracker of `ctx` is completed (at once, here, when
// it already is) and returns true; false when `ctx` carries no tracker or the
// action is empty, and the caller must then do the work itself.
bool DeferUntilE2EResponseWritten(const base::Context& ctx, std::function<void()> action);
// The function that completes the tracker of `ctx` (any number of calls; the
// actions run once, in the calling thread, in the order they were added);
// empty when `ctx` carries no tracker.
std::function<void()> E2EResponseCompletion(const base::Context& ctx);

// "GET" (any case, blanks around it) of the file download route; the query
// is ignored.
bool IsFileDownloadTarget(std::string_view method, std::string_view target);
// The git execute route, whatever the method.
bool IsGitExecuteTarget(std::string_view target);

}  // namespace corvanta::httpcommon
