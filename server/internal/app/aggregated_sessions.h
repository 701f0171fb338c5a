// Session operations over the session catalog: listing every backend's
// published sessions, and creating through one backend while waiting until
// the new session is published, so that the answered id is addressable.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/httpapi/ports.h"
#include "server/internal/sessionmux/aggregator.h"
#include "server/internal/shellsession/service.h"
#include "server/internal/transport/events.h"

namespace corvanta::app {

class app;

// How long a create waits for its session to be published.
inline constexpr base::Duration kCreatePublishWait = 3 * base::Second;
// Deadline of the kill that removes a session that was never published.
inline constexpr base::Duration kUnpublishedCleanupTimeout = 5 * base::Second;

inline const base::Error& ErrHcWorkspaceTargetNotFound = base::Sentinel("hc workspace target not found");

// Offered by creating services that know the generation of the backend
// instance that made the session.
class generationAwareSessionCreate {
 public:
  virtual ~generationAwareSessionCreate() = default;
  // (session id, generation, chosen name).
  virtual base::Result<std::tuple<std::string, std::string, std::string>> CmdCreateSessionAutoWithGeneration(
      const base::Context& ctx, const std::string& cwd) const = 0;
  // (session id, generation).
  virtual base::Result<std::pair<std::string, std::string>> CmdCreateSessionWithGeneration(
      const base::Context& ctx, const std::string& name, const std::string& cwd) const = 0;
};

// The login-shell session service as a creating service.
class shellHTTPSessionsRef : public httpapi::SessionService, public generationAwareSessionCreate {
 public:
  explicit shellHTTPSessionsRef(std::shared_ptr<shellsession::Service> service) : sessions{std::move(service)} {}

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

  shellsession::HTTPSessions sessions;
};

// The session service of one creating backend in catalog mode.
class aggregatedHTTPSessions : public httpapi::SessionService {
 public:
  aggregatedHTTPSessions(app* application, std::shared_ptr<const httpapi::SessionService> create, std::string backend)
      : application(application), create(std::move(create)), backend(std::move(backend)) {}

  // Every backend's published sessions; never fails.
  base::Result<std::vector<transport::SessionDTO>> ListSessionDTOs(const base::Context& ctx) const override;
  // Sessions are addressed through the session router, never here.
  base::Error RequireSession(const base::Context& ctx, const std::string& sid) const override;
  base::Result<std::string> CmdCreateSession(const base::Context& ctx, const std::string& name,
                                             const std::string& cwd) const override;
  base::Result<std::pair<std::string, std::string>> CmdCreateSessionAuto(const base::Context& ctx,
                                                                         const std::string& cwd) const override;
  base::Error CmdKillSession(const base::Context& ctx, const std::string& sid) const override;
  base::Error CmdRenameSession(const base::Context& ctx, const std::string& sid,
                               const std::string& name) const override;

  // Identity key -> session id of every published session of the backend.
  using identitySet = std::map<std::string, std::string>;
  identitySet identities() const;
  // The id of the session created as `native_id`, once it is published
  // under a new identity; a different generation is a mismatch.
  base::Result<std::optional<std::string>> publicIDForCreated(const std::string& native_id,
                                                              const std::string& generation,
                                                              const identitySet& before) const;
  base::Result<std::string> awaitPublicSessionID(const base::Context& ctx, const std::string& native_id,
                                                 const std::string& generation, const identitySet& before) const;
  // Kills a created session that never appeared, only when its generation
  // pins the server instance that made it.
  void cleanupUnpublishedCreatedSession(const std::string& native_id, const std::string& generation) const;
  base::Error unpublishedError(const base::Error& err) const;

  app* application;
  std::shared_ptr<const httpapi::SessionService> create;
  std::string backend;  // empty: the run's default backend
  // How long a create waits for its session to be published; tests on a
  // loaded machine raise it.
  base::Duration createPublishWait = kCreatePublishWait;

 private:
  std::string operationBackend() const;
  base::Error unsupported() const;
  // (session id, generation, chosen name) of a create through the backend.
  base::Result<std::tuple<std::string, std::string, std::string>> createInBackend(const base::Context& ctx,
                                                                                  const std::string* name,
                                                                                  const std::string& cwd) const;
  base::Result<std::pair<std::string, std::string>> createAndAwait(const base::Context& ctx, const std::string* name,
                                                                   const std::string& cwd) const;
};

// The catalog sessions as wire records of the server `server_id`.
std::vector<transport::SessionDTO> muxSessionDTOs(const app& application, const std::string& server_id,
                                                  const std::vector<sessionmux::Session>& sessions);

}  // namespace corvanta::app
