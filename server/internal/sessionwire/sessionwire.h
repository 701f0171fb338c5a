// Session records as wire messages. Identifiers pass through unchanged;
// display text is made valid UTF-8 on the way.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/transport/events.h"
#include "server/internal/wirepb/session.pb.h"

namespace google::protobuf {
class FieldDescriptor;
}

namespace corvanta::sessionwire {

// `text` with every run of invalid UTF-8 bytes replaced by one U+FFFD.
std::string Text(std::string_view text);

// Whether the field holds an identifier, which is never rewritten.
bool IsIdentifierField(const google::protobuf::FieldDescriptor* field);

std::optional<wire::SessionCapabilities> Capabilities(const std::optional<transport::SessionCapabilitiesDTO>& caps);
wire::SessionSummary SessionSummary(const transport::SessionDTO& session);
wire::WindowSummary WindowSummary(const transport::WindowDTO& window);
wire::PaneSummary PaneSummary(const transport::PaneDTO& pane);
std::optional<wire::SessionBackendFailure> BackendFailure(
    const std::optional<transport::SessionBackendFailureDTO>& failure);
std::vector<wire::SessionBackendFailure> BackendFailures(
    const std::vector<transport::SessionBackendFailureDTO>& failures);

}  // namespace corvanta::sessionwire
