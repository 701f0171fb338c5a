// The backend overview as its wire message, and the session list encoded
// directly. Includes generated protobuf code: for .cc files only.
#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"
#include "server/internal/transport/events.h"
#include "server/internal/wirepb/session.pb.h"

namespace corvanta::httpapi {

wire::SessionBackends WireSessionBackends(const transport::SessionBackendsDTO& backends);

// The encoding of a SessionSummaryList of `sessions`: the bytes that
// building it from sessionwire::SessionSummary messages and encoding it with
// marshalWire gives, text repaired and an identifier that is not valid UTF-8
// failing alike. Written without building the messages: for a list of
// sessions building them costs several times the encoding.
// With kOmit the summaries go without their default working directory, as
// the session list answers them.
enum class DefaultCWDField { kSend, kOmit };
base::Result<std::string> EncodeSessionSummaryList(const std::vector<transport::SessionDTO>& sessions,
                                                   DefaultCWDField default_cwd = DefaultCWDField::kSend);

}  // namespace corvanta::httpapi
