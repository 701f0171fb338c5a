// The backend overview as its wire message. Includes generated protobuf
// code: for .cc files only.
#pragma once

#include "server/internal/transport/events.h"
#include "server/internal/wirepb/session.pb.h"

namespace corvanta::httpapi {

wire::SessionBackends WireSessionBackends(const transport::SessionBackendsDTO& backends);

}  // namespace corvanta::httpapi
