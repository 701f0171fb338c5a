// Steps of session creation, apart for their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/ptyorch/discovery.h"
#include "server/internal/tmuxcli/commands.h"
#include "server/internal/tmuxcli/format.h"

namespace corvanta::ptyorch {
class Hub;
namespace detail {

// Creates a session while the server is idle; one created while the server
// began leaving that state is removed again.
base::Result<tmuxcli::CreatedSession> createTmuxSession(const base::Context& ctx, const Hub& hub, TmuxPort* port,
                                                        const std::string& name, const std::string& cwd);
// Removes a session whose creation could not be completed; failures are logged.
void cleanupCreatedTmuxSession(TmuxPort* port, const std::string& session_id, const std::string& generation,
                               std::string_view phase);
// The workspace name of `cwd` not used by a live session, else s1, s2, ...
std::string autoSessionNameFromLiveSessions(const std::vector<tmuxcli::Session>& live, const std::string& cwd,
                                            const std::string& home);

}  // namespace detail
}  // namespace corvanta::ptyorch
