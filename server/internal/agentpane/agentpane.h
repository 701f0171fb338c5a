// Agent pane routing: which agent session runs in a terminal pane, and in
// which pane a session runs. These are the records and errors the router
// answers with; the router itself comes with agent launch and pane routing.
#pragma once

#include <cstdint>
#include <string>

#include "base/error/error.h"

namespace corvanta::agentpane {

// The router's errors, returned bare or wrapped (": " and a detail).
inline const base::Error& ErrInvalidRequest = base::Sentinel("invalid pane routing request");
inline const base::Error& ErrUnavailable = base::Sentinel("pane routing unavailable");
inline const base::Error& ErrNotFound = base::Sentinel("pane route not found");
inline const base::Error& ErrAmbiguous = base::Sentinel("pane route ambiguous");
inline const base::Error& ErrClosed = base::Sentinel("pane router closed");

inline constexpr std::string_view kPaneTargetSchema = "dravik2.pane-target.v1";
inline constexpr std::string_view kTerminalTargetSchema = "dravik2.terminal-target.v1";

// The pane that runs an agent session.
struct LiveSpace {
  std::string Backend;
  std::string InstanceID;
  std::string SessionID;
  std::string PaneID;
  uint64_t RouteGeneration = 0;
};

// The agent session seen in a pane.
struct PaneTarget {
  std::string SchemaVersion;
  std::string SessionRef;
  std::string AgentKind;
  uint64_t RouteGeneration = 0;
  std::string TerminalID;  // the server's own; never sent to the phone
};

// Where the phone finds the terminal of an agent session.
struct TerminalTarget {
  std::string SchemaVersion;
  std::string SessionRef;
  std::string SID;
  std::string Backend;
  std::string BackendInstanceID;
  std::string PaneID;
  uint64_t RouteGeneration = 0;
};

// The terminal target of `session_ref` living in `space`; the backend text
// is kept as the router gave it.
inline TerminalTarget TerminalTargetFromLiveSpace(const std::string& session_ref, const LiveSpace& space) {
  return TerminalTarget{std::string(kTerminalTargetSchema), session_ref,     space.SessionID,      space.Backend,
                        space.InstanceID,                   space.PaneID,    space.RouteGeneration};
}

}  // namespace corvanta::agentpane
