// The tmux session service as the HTTP API's creating service.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "server/internal/app/aggregated_sessions.h"
#include "server/internal/httpapi/ports.h"
#include "server/internal/ptyorch/hub.h"

namespace corvanta::app {

class app;

// Every call goes to the tmux hub's session service; creates also answer
// the tmux server generation ("pid:start_time").
class ptyHTTPServices : public httpapi::SessionService, public generationAwareSessionCreate {
 public:
  explicit ptyHTTPServices(app* application) : application(application) {}

  base::Result<std::string> CmdCreateSession(const base::Context& ctx, const std::string& name,
                                             const std::string& cwd) const override;
  base::Result<std::pair<std::string, std::string>> CmdCreateSessionAuto(const base::Context& ctx,
                                                                         const std::string& cwd) const override;
  base::Result<std::tuple<std::string, std::string, std::string>> CmdCreateSessionAutoWithGeneration(
      const base::Context& ctx, const std::string& cwd) const override;
  base::Result<std::pair<std::string, std::string>> CmdCreateSessionWithGeneration(
      const base::Context& ctx, const std::string& name, const std::string& cwd) const override;
  base::Error CmdKillSession(const base::Context& ctx, const std::string& sid) const override;
  base::Error CmdRenameSession(const base::Context& ctx, const std::string& sid,
                               const std::string& name) const override;
  base::Result<std::vector<transport::SessionDTO>> ListSessionDTOs(const base::Context& ctx) const override;
  base::Error RequireSession(const base::Context& ctx, const std::string& sid) const override;

  app* application;

 private:
  ptyorch::SessionService sessions() const;
};

}  // namespace corvanta::app
