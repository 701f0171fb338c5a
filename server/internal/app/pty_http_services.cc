#include "server/internal/app/pty_http_services.h"

#include "server/internal/app/app.h"

namespace corvanta::app {

ptyorch::SessionService ptyHTTPServices::sessions() const {
  return ptyorch::SessionService(application->ptyHub().get());
}

base::Result<std::pair<std::string, std::string>> ptyHTTPServices::CmdCreateSessionWithGeneration(
    const base::Context& ctx, const std::string& name, const std::string& cwd) const {
  auto created = sessions().CmdCreateSessionWithGeneration(ctx, name, cwd);
  if (!created) return created.error();
  return std::pair<std::string, std::string>(created->SessionID, created->Generation);
}

base::Result<std::tuple<std::string, std::string, std::string>> ptyHTTPServices::CmdCreateSessionAutoWithGeneration(
    const base::Context& ctx, const std::string& cwd) const {
  auto created = sessions().CmdCreateSessionAutoWithGeneration(ctx, cwd);
  if (!created) return created.error();
  return std::tuple<std::string, std::string, std::string>(created->SessionID, created->Generation, created->Name);
}

base::Result<std::string> ptyHTTPServices::CmdCreateSession(const base::Context& ctx, const std::string& name,
                                                            const std::string& cwd) const {
  auto created = CmdCreateSessionWithGeneration(ctx, name, cwd);
  if (!created) return created.error();
  return created->first;
}

base::Result<std::pair<std::string, std::string>> ptyHTTPServices::CmdCreateSessionAuto(const base::Context& ctx,
                                                                                        const std::string& cwd) const {
  auto created = CmdCreateSessionAutoWithGeneration(ctx, cwd);
  if (!created) return created.error();
  return std::pair<std::string, std::string>(std::get<0>(*created), std::get<2>(*created));
}

base::Error ptyHTTPServices::CmdKillSession(const base::Context& ctx, const std::string& sid) const {
  return sessions().CmdKillSession(ctx, sid);
}

base::Error ptyHTTPServices::CmdRenameSession(const base::Context& ctx, const std::string& sid,
                                              const std::string& name) const {
  return sessions().CmdRenameSession(ctx, sid, name);
}

base::Result<std::vector<transport::SessionDTO>> ptyHTTPServices::ListSessionDTOs(const base::Context& ctx) const {
  return sessions().ListSessionDTOs(ctx);
}

base::Error ptyHTTPServices::RequireSession(const base::Context& ctx, const std::string& sid) const {
  return sessions().RequireCachedSession(ctx, sid);
}

}  // namespace corvanta::app
