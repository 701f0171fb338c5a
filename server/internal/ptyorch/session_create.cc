// Creating sessions and agent windows for the phone.
#include <set>

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/config/config.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/ptyorch/commands.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/retry.h"
#include "server/internal/ptyorch/session_create.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace {

using base::text::TrimSpace;

constexpr int kAutoNameAttempts = 5;
constexpr base::Duration kCleanupTimeout = 5 * base::Second;

bool idle(const lifecycle::Lifecycle* l) { return lifecycle::Lifecycle::Get(l) == lifecycle::kIdle; }

// Removes a session we created, fenced on the server that holds it.
base::Error killCreatedSession(TmuxPort* port, const std::string& session_id, const std::string& generation) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCleanupTimeout);
  base::Error err = port->KillSession(tmuxcli::WithExpectedServerGeneration(ctx, generation), session_id);
  cancel();
  if (base::Is(err, tmuxcli::ErrTmuxSessionNotFound)) return {};
  return err;
}

}  // namespace

namespace detail {

base::Result<tmuxcli::CreatedSession> createTmuxSession(const base::Context& ctx, const Hub& hub, TmuxPort* port,
                                                        const std::string& name, const std::string& cwd) {
  if (!idle(hub.lifecycle)) return lifecycle::ErrShuttingDown;
  tmuxcli::CreatedSession created;
  base::Error err = port->CreateSession(ctx, name, cwd, &created);
  const bool size_failed = base::Is(err, tmuxcli::ErrTmuxWindowSizeLatest);
  if (err && (!size_failed || created.ID.empty())) return err;
  if (!idle(hub.lifecycle)) {
    if (base::Error kill = killCreatedSession(port, created.ID, created.ServerGeneration)) {
      applog::Warn("CONTROL", "cleanup rejected new session %q failed: %v", created.ID, kill);
    }
    return lifecycle::ErrShuttingDown;
  }
  if (size_failed) applog::Warn("CONTROL", "session %q created without window-size latest: %v", created.ID, err);
  return created;
}

void cleanupCreatedTmuxSession(TmuxPort* port, const std::string& session_id, const std::string& generation,
                               std::string_view phase) {
  if (port == nullptr || session_id.empty()) return;
  if (base::Error err = killCreatedSession(port, session_id, generation)) {
    applog::Warn("CONTROL", "cleanup new session %q after %s failed: %v", session_id, phase, err);
  }
}

std::string autoSessionNameFromLiveSessions(const std::vector<tmuxcli::Session>& live, const std::string& cwd,
                                            const std::string& home) {
  std::set<std::string> taken;
  for (const tmuxcli::Session& s : live) taken.insert(s.Name);
  std::string base = sessionbackend::WorkspaceNameFromCWD(cwd, home);
  // tmux reads "." and ":" in a target as window and pane separators.
  for (char& c : base) {
    if (c == '.' || c == ':') c = '_';
  }
  std::string name =
      sessionbackend::UniqueWorkspaceName(base, [&](const std::string& n) { return taken.contains(n); });
  for (int i = 1; name.empty(); ++i) {
    const std::string candidate = "s" + std::to_string(i);
    if (!taken.contains(candidate)) name = candidate;
  }
  return name;
}

}  // namespace detail

namespace {

// Creates, then has the session prepared before it is reported; a session
// that cannot be prepared is removed again.
base::Result<SessionService::CreatedSession> createAndPrepare(const base::Context& ctx, Hub& hub, TmuxPort* port,
                                                              const std::function<base::Result<std::string>()>& name_fn,
                                                              const std::string& cwd, int attempts) {
  tmuxcli::CreatedSession created;
  std::string name;
  base::Error err;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    err = retryWhileTmuxServerExits(
        ctx, "create session",
        [&]() -> base::Error {
          base::Result<std::string> n = name_fn();
          if (!n) return n.error();
          name = *n;
          base::Result<tmuxcli::CreatedSession> got = detail::createTmuxSession(ctx, hub, port, name, cwd);
          if (!got) return got.error();
          created = *got;
          return {};
        },
        // Waits for a real tmux process to exit: real time, whatever the hub's clock.
        base::RealClock());
    if (!base::Is(err, tmuxcli::ErrTmuxSessionExists)) break;
  }
  if (err) return err;
  if (base::Error prep = hub.prepareNewTmuxSession(ctx, created.ID, created.ServerGeneration)) {
    detail::cleanupCreatedTmuxSession(port, created.ID, created.ServerGeneration, "prepare");
    return prep;
  }
  return SessionService::CreatedSession{created.ID, created.ServerGeneration, name};
}

}  // namespace

namespace {

// Creates a session named `*name`, or automatically without one.
base::Result<SessionService::CreatedSession> createSessionCommand(const SessionService& svc, const base::Context& ctx,
                                                                  const std::string* name, const std::string& cwd) {
  std::string detail_text = name ? base::Sprintf("name=%q", *name) : "name=auto";
  if (!cwd.empty()) detail_text += base::Sprintf(" cwd=%q", cwd);
  base::Result<SessionService::CreatedSession> out = base::Error();
  // The session does not exist yet: the log names none.
  base::Error err = detail::loggedControlAction(svc, "", String(SessionCommand::CreateSession), detail_text,
                                                [&]() -> base::Error {
    base::Result<Hub*> h = svc.requireHub();
    if (!h) return h.error();
    if (name && !sessionbackend::ValidSessionOrWindowName(*name)) return sessionbackend::ErrInvalidName;
    base::Result<std::string> dir = detail::validateOptionalCWD(cwd);
    if (!dir) return dir.error();
    base::Result<TmuxPort*> port = (*h)->tmuxPort();
    if (!port) return port.error();
    if (name) {
      out = createAndPrepare(ctx, **h, *port, [&]() -> base::Result<std::string> { return *name; }, *dir, 1);
      return out ? base::Error() : out.error();
    }
    if (!idle((*h)->lifecycle)) return lifecycle::ErrShuttingDown;
    base::Result<std::string> home = config::HomeDir();
    auto next_name = [&]() -> base::Result<std::string> {
      base::Result<std::vector<tmuxcli::Session>> live = (*port)->ListSessions(ctx);
      if (!live) return live.error();
      std::string auto_name = detail::autoSessionNameFromLiveSessions(*live, *dir, home ? *home : "");
      if (!sessionbackend::ValidSessionOrWindowName(auto_name)) return sessionbackend::ErrInvalidName;
      return auto_name;
    };
    out = createAndPrepare(ctx, **h, *port, next_name, *dir, kAutoNameAttempts);
    return out ? base::Error() : out.error();
  });
  if (err) return err;
  return out;
}

}  // namespace

base::Result<SessionService::CreatedSession> SessionService::CmdCreateSessionWithGeneration(
    const base::Context& ctx, const std::string& name, const std::string& cwd) const {
  return createSessionCommand(*this, ctx, &name, cwd);
}

base::Result<SessionService::CreatedSession> SessionService::CmdCreateSessionAutoWithGeneration(
    const base::Context& ctx, const std::string& cwd) const {
  return createSessionCommand(*this, ctx, nullptr, cwd);
}

base::Result<agentwizard::WindowResponse> SessionService::CmdCreateAgentWindow(
    const base::Context& ctx, const std::string& session_id, agentwizard::WindowRequest* request) const {
  const std::string detail_text =
      base::Sprintf("agent=%q mode_id=%q cwd=%q", request->Agent, request->ModeID, request->CWD);
  agentwizard::WindowResponse response;
  auto body = [&]() -> base::Error {
    base::Result<Hub*> h = requireHub();
    if (!h) return h.error();
    Hub& hb = **h;
    if (base::Error err = hb.requirePreparedSessionWithAgentCWD(session_id, &request->CWD)) return err;
    const std::string title(TrimSpace(request->Title));
    if (!title.empty() && !sessionbackend::ValidSessionOrWindowName(title)) return sessionbackend::ErrInvalidName;
    base::Result<TmuxPort*> port = hb.tmuxPort();
    if (!port) return port.error();
    base::Result<agentwizard::Launch> launch = agentwizard::BuildLaunchWithResolver(
        ctx, hb.agentBinaryResolver.get(), hb.codexDaemon.get(), request->Agent, request->ModeID, request->CWD,
        request->Title, request->Model, request->Effort, request->Cols, request->Rows,
        request->ResumeAgentSessionID);
    if (!launch) return launch.error();
    const std::string& agent_id = request->Agent;
    std::string command = launch->Command;

    std::string launch_value;
    bool cancel_armed = false;
    AgentLaunchBinder* binder = hb.launchBinder.get();
    // Runs on every exit while armed: a launch that never got a window.
    struct CancelGuard {
      AgentLaunchBinder* binder;
      const std::string& value;
      const bool& armed;
      ~CancelGuard() {
        if (armed) binder->CancelLaunch(value);
      }
    } guard{binder, launch_value, cancel_armed};
    if (binder != nullptr && binder->SupportsLaunchBinding(agent_id)) {
      const std::string generation = tmuxcli::ExpectedServerGeneration(ctx);
      auto* target = dynamic_cast<AgentLaunchTargetBinder*>(binder);
      base::Result<AgentLaunchBinder::Prepared> prepared_launch =
          target != nullptr ? target->PrepareLaunchTarget(agent_id, "tmux", session_id, generation)
                            : binder->PrepareLaunchGeneration(agent_id, session_id, generation);
      if (!prepared_launch) return prepared_launch.error();
      launch_value = prepared_launch->LaunchValue;
      cancel_armed = true;
      base::Result<std::string> prefixed = agentwizard::PrefixEnv(command, prepared_launch->EnvName, launch_value);
      if (!prefixed) return prefixed.error();
      command = *prefixed;
    }
    const std::string window_name = title.empty() ? std::string(TrimSpace(agent_id)) : title;

    tmuxcli::CreatedWindow window;
    bool created = false, uncertain = false;
    base::Error err = createActiveWindowWithSizePolicy(ctx, session_id, [&](const base::Context& c) -> base::Error {
      base::Result<tmuxcli::CreatedWindow> got = (*port)->CreateAgentWindow(c, session_id, launch->CWD, window_name,
                                                                          command);
      if (!got) {
        uncertain = tmuxcli::WindowCreationMayHaveSucceeded(got.error());
        return got.error();
      }
      window = *got;
      created = true;
      return {};
    });
    if (created) {
      cancel_armed = false;
      if (binder != nullptr && !launch_value.empty() && !window.PaneID.empty()) {
        if (base::Error confirm = binder->ConfirmLaunch(launch_value, window.PaneID)) {
          applog::Warn("AGENTCONTROL", "confirm launch binding failed: %v", confirm);
        }
      }
    } else if (uncertain) {
      // The window may exist; its binding stays pending for it.
      cancel_armed = false;
    }
    if (err) return err;
    response.WindowIndex = window.Index;
    const std::string_view name = TrimSpace(window.Name);
    response.WindowName = name.empty() ? window_name : std::string(name);
    response.WindowID = window.ID;
    response.PaneID = window.PaneID;
    return {};
  };
  if (base::Error err = detail::loggedControlAction(*this, session_id, "create_agent_window", detail_text, body)) {
    return err;
  }
  return response;
}

}  // namespace corvanta::ptyorch
