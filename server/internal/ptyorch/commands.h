// Errors and helpers of the session, window and pane commands.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"

namespace corvanta::ptyorch {

class SessionService;

inline const base::Error& ErrInvalidPaneID = base::Sentinel("invalid pane id");

namespace detail {
// Runs `body` under the control-action log of `action`; without a hub there
// is nothing to log to and the body reports the missing hub.
base::Error loggedControlAction(const SessionService& svc, const std::string& session_id, std::string_view action,
                                const std::string& detail, const std::function<base::Error()>& body);
// The clean directory of ValidateCWD, or "" when none is given.
base::Result<std::string> validateOptionalCWD(const std::string& cwd);
// Whether a failure after killing a window only says that the session went
// with it.
bool isPostKillSessionGone(const base::Error& err);
// A percent sign and decimal digits, nothing else.
base::Error validateRequiredPaneID(std::string_view pane_id);
// The log details of a window and a session rename; the name is hidden under
// content redaction.
std::string renameWindowDetail(const base::Context& ctx, uint32_t index, const std::string& name);
std::string renameSessionDetail(const base::Context& ctx, const std::string& name);
}  // namespace detail

}  // namespace corvanta::ptyorch
