// The handler of every request under /v3/api/: the route table behind the
// request time limit, the device principal check, the upload read deadline
// and the protobuf answers for unmatched routes.
#pragma once

#include <memory>

#include "base/error/error.h"
#include "server/internal/httpapi/deps.h"
#include "server/internal/netadapter/http.h"

namespace corvanta::httpapi::v2 {

struct Deps : httpapi::Deps {};

// Sends protobuf's own log messages to the process log (debug level, with a
// running count; a fatal check as an error). Once per process; New calls it.
void RouteProtobufLog();

// The handler, or the error of the first missing required dependency.
base::Result<std::shared_ptr<netadapter::Handler>> New(Deps deps);

}  // namespace corvanta::httpapi::v2
