// Errors and helpers of the session, window and pane commands.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"

namespace corvanta::ptyorch {

inline const base::Error ErrInvalidPaneID = base::New("invalid pane id");

namespace detail {
// Whether a failure after killing a window only says that the session went
// with it.
bool isPostKillSessionGone(const base::Error& err);
// A percent sign and decimal digits, nothing else.
base::Error validateRequiredPaneID(std::string_view pane_id);
// The log detail of a window rename; the name is hidden under content redaction.
std::string renameWindowDetail(const base::Context& ctx, uint32_t index, const std::string& name);
}  // namespace detail

}  // namespace corvanta::ptyorch
