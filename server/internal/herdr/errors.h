// Errors of the herdr client that callers match by identity, and the typed
// failure of one herdr request.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace corvanta::herdr {

inline const base::Error& ErrSessionNotFound = base::Sentinel("session not found");
inline const base::Error& ErrCannotCloseLastTab = base::Sentinel("cannot close the last tab in a workspace");
inline const base::Error& ErrBackendUnavailable = base::Sentinel("herdr backend unavailable");
inline const base::Error& ErrClosingPaneWouldCloseWorkspace = base::Sentinel("closing pane would close workspace");
inline const base::Error& ErrCreatedRootPaneUnavailable =
    base::Sentinel("created root pane identity is unavailable");
inline const base::Error& ErrAgentOccupantMismatch = base::Sentinel("agent occupant mismatch");
inline const base::Error& ErrUnsupportedAgentKind = base::Sentinel("unsupported herdr agent kind");

// A failed herdr request: its class ("deadline", "not_found", "backend_busy",
// "agent_blocked", "agent_stalled", "confirmation_required", "disconnected",
// "protocol", ...), the operation, the cause and the API method.
class Error : public base::ErrorNode {
 public:
  Error(std::string klass, std::string op, base::Error err, std::string api = "")
      : Class(std::move(klass)), Op(std::move(op)), Err(std::move(err)), API(std::move(api)) {}
  // "herdr <op>: <cause>", the class standing in for a missing cause.
  std::string Message() const override {
    std::string cause = Err ? Err.Message() : Class;
    return Op.empty() ? "herdr: " + cause : "herdr " + Op + ": " + cause;
  }
  std::vector<base::Error> Causes() const override {
    if (Err) return {Err};
    return {};
  }

  std::string Class;
  std::string Op;
  base::Error Err;
  std::string API;
};

}  // namespace corvanta::herdr
