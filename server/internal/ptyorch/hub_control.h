// Headless control clients: one tmux control-mode client per prepared
// session, started through the control registry, leased to callers and
// fenced on the tmux server generation.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/task.h"
#include "server/internal/control/registry.h"
#include "server/internal/ptyorch/control_snapshot.h"
#include "server/internal/ptyorch/records.h"
#include "server/internal/ptyorch/runtime.h"
#include "server/internal/ptysession/session.h"
#include "server/internal/tmuxcontrol/session.h"

namespace corvanta::ptyorch {


// Starts the control client of a session with the runtime's executable,
// socket and environment. Blank TERM and LANG fall back to the
// environment, then to "xterm-256color" and "en_US.UTF-8".
base::Result<control::Control> StartTmuxControlSessionWithRuntimeEnv(const TmuxRuntime& runtime,
                                                                     const std::string& session_id,
                                                                     const std::string& expected_generation,
                                                                     const std::string& term_env,
                                                                     const std::string& lang_env);

// The effective TERM and LANG for tmux clients.
std::string effectiveTmuxTerm(const TmuxRuntime& runtime, std::string_view term_env);
std::string effectiveTmuxLang(const TmuxRuntime& runtime, std::string_view lang_env);

// Why no usable control client exists. Matches ErrControlUnavailable (not
// its cause, which shows only in the text).
class controlUnavailableError : public base::ErrorNode {
 public:
  controlUnavailableError(std::string session_id, base::Error cause)
      : sessionID(std::move(session_id)), cause(std::move(cause)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {control::ErrControlUnavailable}; }

  std::string sessionID;
  base::Error cause;
};
base::Error newControlUnavailableError(std::string session_id, base::Error cause);

inline const base::Error& ErrAppUnavailable = base::Sentinel("app unavailable");
inline const base::Error& ErrPreparedControlNotFound = base::Sentinel("prepared control not found");
inline const base::Error& ErrControlSubscriptionsNotReady = base::Sentinel("control state subscriptions not ready");

// Publishes the client's cached windows and/or panes into the attach PTY's
// window and pane state.
base::Error publishControlStateSnapshot(const std::shared_ptr<ptysession::Session>& pty,
                                        const tmuxcontrol::Session& client, bool windows, bool panes);
// Logs a publication failure unless it only means the caches are still filling.
void logCachedControlStatePublishError(const std::string& session_id, const base::Error& err);
// Sends an "error" event with the error's text to the attach PTY's subscribers.
void publishSessionErrorTo(const std::shared_ptr<ptysession::Session>& pty, const base::Error& err);

namespace detail {

// The tasks that start control clients; each ends with its starter (at most
// a few seconds). Never destroyed.
base::TaskGroup& controlStartTasks();

// What StartTmuxControlSessionWithRuntimeEnv starts a client with, but the
// executable.
tmuxcontrol::StartOptions controlStartOptions(const TmuxRuntime& runtime, const std::string& session_id,
                                              const std::string& expected_generation, const std::string& term_env,
                                              const std::string& lang_env);

// A starter of the registry that runs under the acquiring context: a client
// whose acquirer gave up meanwhile is closed and never reaches the registry.
control::Starter adaptControlStarter(std::function<base::Result<control::Control>(const std::string& session_id,
                                                                                  const std::string& generation)>
                                         starter);

// Fills the client's caches and makes its pane, window and session state
// subscriptions (tmux 3.3 or later); nothing when they are already live.
base::Error syncControlStateSubscriptions(const base::Context& ctx, const std::string& session_id,
                                          const control::Control& client);
base::Error subscribeControlState(const base::Context& ctx, const std::string& session_id,
                                  const control::Control& client);
// Re-lists windows and panes until the caches agree (two rounds at most).
base::Error refreshControlStateCache(const base::Context& ctx, tmuxcontrol::Session* client);
// Whether the client runs under the generation the context expects (none: yes).
base::Error validateControlGeneration(const base::Context& ctx, const tmuxcontrol::Session* client);
bool sourceGenerationMatchesControlAndSession(const std::string& generation, const tmuxcontrol::Session* client,
                                              const ptysession::Session* pty);
// Logs a malformed tmux line once per session, kind and line (at most 1,024 kept).
void logMalformedControlLine(std::string_view session_id, std::string_view kind, std::string_view line);
// What the client's caches hold now.
ControlCacheView cacheView(const tmuxcontrol::Session& client);
// Whether a client and an attach PTY belong to the same tmux server.
bool controlMatchesSessionGeneration(const tmuxcontrol::Session* client, const ptysession::Session* pty);

}  // namespace detail
}  // namespace corvanta::ptyorch
