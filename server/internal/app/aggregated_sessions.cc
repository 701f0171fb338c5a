#include "server/internal/app/aggregated_sessions.h"

#include "base/format/format.h"
#include "base/sync/select.h"
#include "base/text/text.h"
#include "server/internal/app/app.h"
#include "server/internal/app/session_mux.h"
#include "server/internal/applog/applog.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::app {

base::Result<std::string> shellHTTPSessionsRef::CmdCreateSession(const base::Context& ctx, const std::string& name,
                                                                 const std::string& cwd) const {
  return sessions.CmdCreateSession(ctx, name, cwd);
}

base::Result<std::pair<std::string, std::string>> shellHTTPSessionsRef::CmdCreateSessionAuto(
    const base::Context& ctx, const std::string& cwd) const {
  return sessions.CmdCreateSessionAuto(ctx, cwd);
}

base::Result<std::tuple<std::string, std::string, std::string>>
shellHTTPSessionsRef::CmdCreateSessionAutoWithGeneration(const base::Context& ctx, const std::string& cwd) const {
  return sessions.CmdCreateSessionAutoWithGeneration(ctx, cwd);
}

base::Result<std::pair<std::string, std::string>> shellHTTPSessionsRef::CmdCreateSessionWithGeneration(
    const base::Context& ctx, const std::string& name, const std::string& cwd) const {
  return sessions.CmdCreateSessionWithGeneration(ctx, name, cwd);
}

base::Error shellHTTPSessionsRef::CmdKillSession(const base::Context& ctx, const std::string& sid) const {
  return sessions.CmdKillSession(ctx, sid);
}

base::Error shellHTTPSessionsRef::CmdRenameSession(const base::Context& ctx, const std::string& sid,
                                                   const std::string& name) const {
  return sessions.CmdRenameSession(ctx, sid, name);
}

base::Result<std::vector<transport::SessionDTO>> shellHTTPSessionsRef::ListSessionDTOs(const base::Context& ctx) const {
  return sessions.ListSessionDTOs(ctx);
}

base::Error shellHTTPSessionsRef::RequireSession(const base::Context& ctx, const std::string& sid) const {
  return sessions.RequireSession(ctx, sid);
}

std::string app::storedSessionDefaultCWD(const sessionmux::Session& session) const {
  if (!defaultCWD) return "";
  return defaultCWD->Get({session.identity.BackendInstanceID(), session.identity.NativeID}).value_or("");
}

std::string app::sessionDefaultCWD(const sessionmux::Session& session) const {
  if (session.DefaultCWD) return *session.DefaultCWD;
  if (session.Backend == "tmux") return session.CWD;
  if (session.Backend == "herdr") return storedSessionDefaultCWD(session);
  return "";
}

httpapi::CreateRouter app::httpCreateRouter(std::shared_ptr<const httpapi::SessionService> default_service,
                                            std::shared_ptr<const httpapi::SessionService> tmux_sessions) {
  std::map<std::string, std::shared_ptr<const httpapi::SessionService>> creators;
  if (usesSessionMux() && sessionCatalog) {
    for (const std::string& b : enabledBackends()) {
      std::shared_ptr<const httpapi::SessionService> creating;
      if (b == "tmux") creating = tmux_sessions;
      if (b == "shell" && shellSvc) creating = std::make_shared<shellHTTPSessionsRef>(shellSvc);
      // The herdr, luvus and hc creating services come with their adapters;
      // until then the router answers those backends as unsupported.
      if (creating) creators[b] = std::make_shared<aggregatedHTTPSessions>(this, creating, b);
    }
  } else if (default_service) {
    creators[sessionBackend() == "herdr" ? "herdr" : "tmux"] = default_service;
  }
  return httpapi::NewCreateRouter(sessionBackend(), enabledBackends(), std::move(creators), std::move(default_service));
}

std::vector<transport::SessionDTO> muxSessionDTOs(const app& application, const std::string& server_id,
                                                  const std::vector<sessionmux::Session>& sessions) {
  std::vector<transport::SessionDTO> out;
  out.reserve(sessions.size());
  for (const sessionmux::Session& s : sessions) {
    transport::SessionDTO dto;
    dto.SID = s.SID;
    dto.Name = s.Name;
    dto.CWD = s.CWD;
    dto.DefaultCWD = application.sessionDefaultCWD(s);
    dto.Windows = s.Windows;
    dto.Created = s.Created;
    dto.Attached = s.Attached;
    dto.Backend = s.Backend;
    dto.ServerID = server_id;
    dto.BackendInstanceID = s.identity.BackendInstanceID();
    dto.Capabilities = muxCapsToDTO(s.capabilities);
    out.push_back(std::move(dto));
  }
  return out;
}

std::string aggregatedHTTPSessions::operationBackend() const {
  return backend.empty() ? application->sessionBackend() : backend;
}

base::Error aggregatedHTTPSessions::unsupported() const {
  return base::Error(std::make_shared<sessionbackend::UnsupportedError>(application->sessionBackend()));
}

base::Result<std::vector<transport::SessionDTO>> aggregatedHTTPSessions::ListSessionDTOs(const base::Context&) const {
  if (!application->sessionAgg) return std::vector<transport::SessionDTO>{};
  return muxSessionDTOs(*application, application->terminalServerID, application->sessionAgg->Snapshot().Sessions);
}

base::Error aggregatedHTTPSessions::RequireSession(const base::Context&, const std::string&) const {
  return httpapi::ErrSessionNotFound;
}

base::Error aggregatedHTTPSessions::CmdKillSession(const base::Context& ctx, const std::string& sid) const {
  if (!create) return unsupported();
  return create->CmdKillSession(ctx, sid);
}

base::Error aggregatedHTTPSessions::CmdRenameSession(const base::Context& ctx, const std::string& sid,
                                                     const std::string& name) const {
  if (!create) return unsupported();
  return create->CmdRenameSession(ctx, sid, name);
}

base::Result<std::string> aggregatedHTTPSessions::CmdCreateSession(const base::Context& ctx, const std::string& name,
                                                                   const std::string& cwd) const {
  auto created = createAndAwait(ctx, &name, cwd);
  if (!created) return created.error();
  return created->first;
}

base::Result<std::pair<std::string, std::string>> aggregatedHTTPSessions::CmdCreateSessionAuto(
    const base::Context& ctx, const std::string& cwd) const {
  return createAndAwait(ctx, nullptr, cwd);
}

base::Result<std::tuple<std::string, std::string, std::string>> aggregatedHTTPSessions::createInBackend(
    const base::Context& ctx, const std::string* name, const std::string& cwd) const {
  using Created = std::tuple<std::string, std::string, std::string>;
  if (auto* aware = dynamic_cast<const generationAwareSessionCreate*>(create.get())) {
    if (name == nullptr) return aware->CmdCreateSessionAutoWithGeneration(ctx, cwd);
    auto r = aware->CmdCreateSessionWithGeneration(ctx, *name, cwd);
    if (!r) return r.error();
    return Created{r->first, r->second, *name};
  }
  if (name == nullptr) {
    auto r = create->CmdCreateSessionAuto(ctx, cwd);
    if (!r) return r.error();
    return Created{r->first, "", r->second};
  }
  auto r = create->CmdCreateSession(ctx, *name, cwd);
  if (!r) return r.error();
  return Created{*r, "", *name};
}

// (published session id, chosen name).
base::Result<std::pair<std::string, std::string>> aggregatedHTTPSessions::createAndAwait(const base::Context& ctx,
                                                                                         const std::string* name,
                                                                                         const std::string& cwd) const {
  if (!create) return unsupported();
  identitySet before = identities();
  auto created = createInBackend(ctx, name, cwd);
  if (!created) return created.error();
  auto& [native_id, generation, chosen] = *created;
  auto published = awaitPublicSessionID(ctx, native_id, generation, before);
  if (!published) {
    cleanupUnpublishedCreatedSession(native_id, generation);
    return unpublishedError(published.error());
  }
  return std::pair<std::string, std::string>(*published, chosen);
}

aggregatedHTTPSessions::identitySet aggregatedHTTPSessions::identities() const {
  identitySet out;
  if (!application->sessionAgg) return out;
  std::string b = operationBackend();
  for (const sessionmux::Session& s : application->sessionAgg->Snapshot().Sessions) {
    if (s.Backend == b) out.emplace(s.identity.index(), s.SID);
  }
  return out;
}

base::Result<std::optional<std::string>> aggregatedHTTPSessions::publicIDForCreated(const std::string& native_id,
                                                                                    const std::string& generation,
                                                                                    const identitySet& before) const {
  std::string b = operationBackend();
  for (const sessionmux::Session& s : application->sessionAgg->Snapshot().Sessions) {
    if (s.Backend != b || s.identity.NativeID != native_id || before.contains(s.identity.index())) continue;
    if (!generation.empty() && s.identity.Generation != generation) return tmuxcli::ErrTmuxServerGenerationMismatch;
    return std::optional<std::string>(s.SID);
  }
  return std::optional<std::string>();
}

base::Result<std::string> aggregatedHTTPSessions::awaitPublicSessionID(const base::Context& ctx,
                                                                       const std::string& native_id,
                                                                       const std::string& generation,
                                                                       const identitySet& before) const {
  sessionmux::Aggregator* agg = application->sessionAgg.get();
  if (agg == nullptr) return native_id;
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, createPublishWait);
  struct cancelOnExit {
    base::CancelFunc& fn;
    ~cancelOnExit() { fn(); }
  } cancel_on_exit{cancel};

  auto found = publicIDForCreated(native_id, generation, before);
  if (!found) return found.error();
  if (*found) return **found;
  // Each check follows a publication; no polling.
  for (;;) {
    base::Signal changed = agg->Observe().second;
    found = publicIDForCreated(native_id, generation, before);
    if (!found) return found.error();
    if (*found) return **found;
    base::Select({base::SignalCase(changed), base::SignalCase(wait_ctx.Done())});
    if (wait_ctx.Err()) break;
  }
  return base::Errorf("session mux: created session %s did not appear in catalog: %w", native_id,
                      base::Cause(wait_ctx));
}

void aggregatedHTTPSessions::cleanupUnpublishedCreatedSession(const std::string& native_id,
                                                              const std::string& generation) const {
  if (!create || native_id.empty()) return;
  std::string gen(base::text::TrimSpace(generation));
  if (!tmuxcli::ValidServerGeneration(gen)) {
    applog::Warn("SESSIONMUX", "skip unsafe cleanup for unpublished session %q without valid generation", native_id);
    return;
  }
  // A fresh scope: the request's may already have ended.
  auto [kill_ctx, cancel] =
      base::WithTimeout(tmuxcli::WithExpectedServerGeneration(base::Background(), gen), kUnpublishedCleanupTimeout);
  base::Error err = create->CmdKillSession(kill_ctx, native_id);
  cancel();
  if (err && !base::Is(err, tmuxcli::ErrTmuxSessionNotFound) &&
      !base::Is(err, tmuxcli::ErrTmuxServerGenerationMismatch)) {
    applog::Warn("SESSIONMUX", "cleanup unpublished session %q failed: %v", native_id, err);
  }
}

base::Error aggregatedHTTPSessions::unpublishedError(const base::Error& err) const {
  if (operationBackend() == "hc" && base::Is(err, tmuxcli::ErrTmuxServerGenerationMismatch)) {
    return base::Errorf("%w: %w", ErrHcWorkspaceTargetNotFound, err);
  }
  return err;
}

}  // namespace corvanta::app
