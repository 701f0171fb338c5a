// The ports through which the HTTP API reaches the session backends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/transport/events.h"

namespace corvanta::httpapi {

// Answered as a missing session ("session_not_found").
inline const base::Error& ErrSessionNotFound = base::Sentinel("session not found");

// Sessions of one backend: list, create, rename and kill.
class SessionService {
 public:
  virtual ~SessionService() = default;
  virtual base::Result<std::string> CmdCreateSession(const base::Context& ctx, const std::string& name,
                                                     const std::string& cwd) const = 0;
  // (session id, the name the backend chose).
  virtual base::Result<std::pair<std::string, std::string>> CmdCreateSessionAuto(const base::Context& ctx,
                                                                                 const std::string& cwd) const = 0;
  virtual base::Error CmdKillSession(const base::Context& ctx, const std::string& sid) const = 0;
  virtual base::Error CmdRenameSession(const base::Context& ctx, const std::string& sid,
                                       const std::string& name) const = 0;
  virtual base::Result<std::vector<transport::SessionDTO>> ListSessionDTOs(const base::Context& ctx) const = 0;
  virtual base::Error RequireSession(const base::Context& ctx, const std::string& sid) const = 0;
};

}  // namespace corvanta::httpapi
