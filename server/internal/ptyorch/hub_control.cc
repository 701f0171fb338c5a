#include "server/internal/ptyorch/hub_control.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/format/format.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/control/commands.h"
#include "server/internal/ptyorch/attach_pty.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/records.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace detail {
base::TaskGroup& controlStartTasks() {
  static auto* group = new base::TaskGroup();
  return *group;
}
}  // namespace detail

namespace {

std::string trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

constexpr base::Duration kSubscribeTimeout = 10 * base::Second;

}  // namespace

// ---- starting clients ----

std::string effectiveTmuxTerm(const TmuxRuntime& runtime, std::string_view term_env) {
  std::string term = trimmed(term_env);
  if (term.empty()) term = trimmed(runtime.getenv("TERM"));
  return term.empty() ? "xterm-256color" : term;
}

std::string effectiveTmuxLang(const TmuxRuntime& runtime, std::string_view lang_env) {
  std::string lang = trimmed(lang_env);
  if (lang.empty()) lang = trimmed(runtime.getenv("LC_ALL"));
  if (lang.empty()) lang = trimmed(runtime.getenv("LANG"));
  return lang.empty() ? "en_US.UTF-8" : lang;
}

namespace detail {
tmuxcontrol::StartOptions controlStartOptions(const TmuxRuntime& runtime, const std::string& session_id,
                                              const std::string& expected_generation, const std::string& term_env,
                                              const std::string& lang_env) {
  tmuxcontrol::StartOptions opts;
  opts.SessionID = session_id;
  opts.SocketPath = runtime.SocketPath;
  opts.Environ = [runtime] { return runtime.environ(); };
  opts.Lookup = [runtime](const std::string& name) { return runtime.getenv(name); };
  opts.Term = effectiveTmuxTerm(runtime, term_env);
  opts.Lang = effectiveTmuxLang(runtime, lang_env);
  opts.ServerPID = [runtime] { return runtime.serverPID(); };
  opts.LogCommand = [](std::string_view session, std::string_view command, std::string_view reply) {
    applog::Default().ControlCommand(session, command, reply);
  };
  opts.LogNotification = [](std::string_view session, std::string_view line) {
    applog::Default().ControlNotification(session, line);
  };
  opts.LogMalformed = logMalformedControlLine;
  opts.ServerGeneration = expected_generation;
  return opts;
}
}  // namespace detail

base::Result<control::Control> StartTmuxControlSessionWithRuntimeEnv(const TmuxRuntime& runtime,
                                                                     const std::string& session_id,
                                                                     const std::string& expected_generation,
                                                                     const std::string& term_env,
                                                                     const std::string& lang_env) {
  auto binary = runtime.binaryPath();
  if (!binary.ok()) return binary.error();
  tmuxcontrol::StartOptions opts =
      detail::controlStartOptions(runtime, session_id, expected_generation, term_env, lang_env);
  opts.TmuxPath = *binary;
  return tmuxcontrol::StartSession(std::move(opts));
}

Ports PortsForRuntimeEnv(const TmuxRuntime& runtime, const std::string& term_env, const std::string& lang_env) {
  Ports ports;
  ports.Tmux = std::make_shared<detail::tmuxCLIPort>(runtime, lang_env);
  ports.Runtime = runtime;
  ports.Control = [runtime, term_env, lang_env](const std::string& session_id, const std::string& generation) {
    return StartTmuxControlSessionWithRuntimeEnv(runtime, session_id, generation, term_env, lang_env);
  };
  ports.Spawn = spawnTmux;
  return ports;
}

namespace detail {

namespace {
struct startResult {
  control::Control control;
  base::Error err;
};

base::Result<control::Control> resolveControlStartResult(const base::Context& ctx, const control::Control& client,
                                                         const base::Error& err) {
  if (base::Error ctx_err = ctx.Err(); !ctx_err.ok()) {
    if (client) client->Close();
    return ctx_err;
  }
  if (!err.ok()) return err;
  return client;
}
}  // namespace

control::Starter adaptControlStarter(
    std::function<base::Result<control::Control>(const std::string&, const std::string&)> starter) {
  return [starter](const base::Context& given, const std::string& session_id) -> base::Result<control::Control> {
    const base::Context& ctx = given;
    base::Chan<startResult> results(0);
    const std::string generation = tmuxcli::ExpectedServerGeneration(ctx);
    base::Error go_err = base::Go(controlStartTasks(), "ptyorch-ctlstart", [starter, ctx, results, session_id, generation] {
      startResult r;
      auto started = starter(session_id, generation);
      if (started.ok()) {
        r.control = *started;
      } else {
        r.err = started.error();
      }
      control::Control client = r.control;
      // Exactly one side gets the client: the acquirer, or this task, which closes it.
      if (base::Select({results.SendCase(std::move(r)), base::SignalCase(ctx.Done())}) != 0 && client) {
        client->Close();
      }
    });
    if (!go_err.ok()) return go_err;
    std::optional<startResult> got;
    if (base::Select({results.RecvCase(&got), base::SignalCase(ctx.Done())}) != 0 || !got) return ctx.Err();
    return resolveControlStartResult(ctx, got->control, got->err);
  };
}

}  // namespace detail

// ---- errors ----

std::string controlUnavailableError::Message() const {
  if (!sessionID.empty() && !cause.ok()) {
    return base::Sprintf("%s for session %s: %v", control::ErrControlUnavailable, sessionID, cause);
  }
  if (!sessionID.empty()) return base::Sprintf("%s for session %s", control::ErrControlUnavailable, sessionID);
  if (!cause.ok()) return base::Sprintf("%s: %v", control::ErrControlUnavailable, cause);
  return control::ErrControlUnavailable.Message();
}

base::Error newControlUnavailableError(std::string session_id, base::Error cause) {
  return base::Error(std::make_shared<controlUnavailableError>(std::move(session_id), std::move(cause)));
}

// ---- preparation ----

bool Hub::shuttingDown() const { return lifecycle::Lifecycle::IsShuttingDown(lifecycle); }

base::Result<control::Lease> Hub::acquireHeadlessControl(const base::Context& given, const std::string& session_id,
                                                         const std::string& expected_generation) {
  if (shuttingDown()) return lifecycle::ErrShuttingDown;
  const base::Context ctx = tmuxcli::WithExpectedServerGeneration(given, expected_generation);
  auto port = tmuxPort();
  if (!port.ok()) return port.error();
  auto has = (*port)->HasSession(ctx, session_id);
  if (!has.ok()) return has.error();
  if (!*has) return tmuxcli::ErrTmuxSessionNotFound;
  if (!headlessControls) return control::ErrControlUnavailable;
  auto lease = headlessControls->Acquire(ctx, session_id);
  if (!lease.ok()) return newControlUnavailableError(session_id, lease.error());
  if (!lease->Control) {
    if (lease->Release) lease->Release();
    return control::ErrControlUnavailable;
  }
  if (trimmed(lease->Control->ServerGeneration()) == trimmed(expected_generation)) {
    base::Error err = lease->Control->ValidateServerGeneration(ctx);
    if (err.ok()) return *lease;
    lease->Release();
    headlessControls->Close(session_id);
    return err;
  }
  lease->Release();
  headlessControls->Close(session_id);
  return tmuxcli::ErrTmuxServerGenerationMismatch;
}

namespace detail {

base::Error syncControlStateSubscriptions(const base::Context& ctx, const std::string& session_id,
                                          const control::Control& client) {
  if (!client) return control::ErrControlUnavailable;
  if (client->StateSubscriptionsReady()) return {};
  if (base::Error err = refreshControlStateCache(ctx, client.get()); !err.ok()) return err;
  if (base::Error err = subscribeControlState(ctx, session_id, client); !err.ok()) return err;
  return refreshControlStateCache(ctx, client.get());
}

base::Error subscribeControlState(const base::Context& ctx, const std::string& session_id,
                                  const control::Control& client) {
  if (!client || !client->BeginStateSubscriptionAttempt()) return {};
  struct step {
    base::Error (tmuxcontrol::Session::*subscribe)(const base::Context&);
    const char* warning;
  };
  static constexpr step kSteps[] = {
      {&tmuxcontrol::Session::SubscribePaneState, "subscribe pane state for %q failed (tmux >= 3.3 required): %v"},
      {&tmuxcontrol::Session::SubscribeWindowState,
       "subscribe window state for %q failed (tmux >= 3.3 required): %v"},
      {&tmuxcontrol::Session::SubscribeSessionState,
       "subscribe session state for %q failed (tmux >= 3.3 required): %v"},
  };
  for (const step& s : kSteps) {
    auto [sub_ctx, cancel] = base::WithTimeout(ctx, kSubscribeTimeout);
    base::Error err = ((*client).*s.subscribe)(sub_ctx);
    cancel();
    if (!err.ok()) {
      applog::Default().Warn("CONTROL", s.warning, session_id, err);
      return err;
    }
  }
  client->MarkStateSubscriptionsReady();
  return {};
}

base::Error refreshControlStateCache(const base::Context& ctx, tmuxcontrol::Session* client) {
  if (client == nullptr) return control::ErrControlUnavailable;
  for (int round = 0; round < 2; ++round) {
    if (auto windows = client->ListWindows(ctx); !windows.ok()) return windows.error();
    if (auto panes = client->ListPanes(ctx); !panes.ok()) return panes.error();
    if (client->SnapshotAllPanesAndWindows().Consistent) return {};
  }
  return ErrControlCacheInconsistent;
}

base::Error validateControlGeneration(const base::Context& ctx, const tmuxcontrol::Session* client) {
  const std::string expected = tmuxcli::ExpectedServerGeneration(ctx);
  if (expected.empty()) return {};
  if (client == nullptr || !tmuxcli::ValidServerGeneration(expected)) return tmuxcli::ErrTmuxServerGenerationMismatch;
  if (client->ServerGeneration() == expected) return {};
  return tmuxcli::ErrTmuxServerGenerationMismatch;
}

bool sourceGenerationMatchesControlAndSession(const std::string& generation, const tmuxcontrol::Session* client,
                                              const ptysession::Session* pty) {
  if (client == nullptr || pty == nullptr) return false;
  if (client->ServerGeneration() != pty->BackendGeneration()) return false;
  if (generation.empty()) return client->ServerGeneration().empty();
  return tmuxcli::ValidServerGeneration(generation) && generation == client->ServerGeneration() &&
         generation == pty->BackendGeneration();
}

void logMalformedControlLine(std::string_view session_id, std::string_view kind, std::string_view line) {
  static std::mutex mu;
  static auto* seen = new std::set<std::string>();
  constexpr size_t kMaxKeys = 1024;
  const std::string_view cut = line.substr(0, std::min<size_t>(line.size(), 256));
  std::string key;
  key.append(session_id).push_back('\0');
  key.append(kind).push_back('\0');
  key.append(cut);
  {
    std::lock_guard lock(mu);
    if (seen->count(key) != 0 || seen->size() >= kMaxKeys) return;
    seen->insert(std::move(key));
  }
  applog::Default().Warn("CONTROL", "malformed tmux %s line for %s; skipped (kept last-good cache): %q hex=%x", kind,
                         session_id, cut, cut);
}

ControlCacheView cacheView(const tmuxcontrol::Session& client) {
  tmuxcontrol::AllPanesAndWindows all = client.SnapshotAllPanesAndWindows();
  ControlCacheView view;
  view.Panes = std::move(all.Panes);
  view.Windows = std::move(all.Windows);
  view.Consistent = all.Consistent;
  view.Ready = client.StateSubscriptionsReady();
  view.StatusTopLines = control::StatusTopLines(&client);
  return view;
}

}  // namespace detail

bool Hub::hasCompleteHeadlessCache(const std::string& session_id, const std::string& expected_generation) {
  if (!headlessControls) return false;
  std::shared_ptr<control::Leaser> leaser = headlessControls->LeaserFor(session_id);
  if (!leaser || !leaser->Available()) return false;
  control::Control client = leaser->GetControl();
  return client && client->StateSubscriptionsReady() &&
         trimmed(client->ServerGeneration()) == trimmed(expected_generation);
}

void Hub::closeHeadlessControlGenerationMismatch(const std::string& session_id,
                                                 const std::string& expected_generation) {
  if (!headlessControls) return;
  std::shared_ptr<control::Leaser> leaser = headlessControls->LeaserFor(session_id);
  if (!leaser) return;
  control::Control client = leaser->GetControl();
  if (!client || trimmed(client->ServerGeneration()) == trimmed(expected_generation)) return;
  headlessControls->Close(session_id);
  discardSessionState(session_id);
}

// ---- leasing prepared clients ----

base::Result<control::Lease> Hub::acquireControl(const std::string& session_id) {
  if (shuttingDown()) return lifecycle::ErrShuttingDown;
  if (!state || !state->hasPreparedSession(session_id)) return tmuxcli::ErrTmuxSessionNotFound;
  if (!headlessControls) return newControlUnavailableError(session_id, ErrPreparedControlNotFound);
  auto lease = headlessControls->AcquireExisting(session_id);
  if (!lease.ok()) return newControlUnavailableError(session_id, lease.error());
  if (!lease->Control) {
    if (lease->Release) lease->Release();
    return newControlUnavailableError(session_id, ErrPreparedControlNotFound);
  }
  return *lease;
}

base::Result<control::Lease> Hub::AcquireControl(const base::Context& ctx, const std::string& session_id) {
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  auto lease = acquireControl(session_id);
  if (!lease.ok()) return lease.error();
  if (!lease->Control->StateSubscriptionsReady()) {
    lease->Release();
    return newControlUnavailableError(session_id, ErrControlSubscriptionsNotReady);
  }
  if (base::Error err = detail::validateControlGeneration(ctx, lease->Control.get()); !err.ok()) {
    lease->Release();
    return err;
  }
  if (base::Error err = ctx.Err(); !err.ok()) {
    lease->Release();
    return err;
  }
  return *lease;
}

base::Error Hub::withControlContext(const base::Context& ctx, const std::string& session_id,
                                    const std::function<base::Error(tmuxcontrol::Session&)>& step) {
  // AcquireControl's last context check is the only extra step; a context
  // ending there also ends the step's first command.
  auto lease = AcquireControl(ctx, session_id);
  if (!lease.ok()) return lease.error();
  base::Error err = step(*lease->Control);
  lease->Release();
  return err;
}

base::Error Hub::refreshControlStateCacheForSession(const base::Context& ctx, const std::string& session_id) {
  return withControlContext(ctx, session_id, [&](tmuxcontrol::Session& client) {
    return detail::refreshControlStateCache(ctx, &client);
  });
}

// ---- notification routing ----

void Hub::bindControlNotify(const std::string& session_id, const control::Control& client) {
  if (!client) return;
  std::weak_ptr<tmuxcontrol::Session> weak = client;
  client->SetNotify([this, session_id, weak](const tmuxcontrol::Refresh& given) {
    control::Control c = weak.lock();
    if (!c) return;
    tmuxcontrol::Refresh r = given;
    if (r.TerminalLayout || r.TerminalTargetChanged) {
      for (const AttachPTY& pty : activePtys(session_id)) {
        if (pty->BackendGeneration() != c->ServerGeneration()) continue;
        if (r.TerminalLayout) pty->NoteTerminalLayoutChange(r.TerminalLayout->WindowID, r.TerminalLayout->Zoomed);
        if (r.TerminalTargetChanged) pty->NoteTerminalTargetChange();
      }
    }
    if (r.SessionSnapshot) r.SessionSnapshot->ServerGeneration = c->ServerGeneration();
    enqueueSessionRefresh(session_id, r);
    if (r.Windows) scheduleTerminalBgTopUpGeneration(session_id, c->ServerGeneration());
  });
  auto own = [session_id](const std::string& event_session) {
    return event_session.empty() ? session_id : event_session;
  };
  // The events' own generation is ignored: attach PTYs are matched against
  // the bound client's.
  const std::string generation = client->ServerGeneration();
  client->SetBellNotify([this, own, generation](const tmuxcontrol::BellEvent& e) {
    publishTerminalBellFromControl(own(e.SessionID), e.PaneID, e.Source, e.Exact, generation);
  });
  client->SetTerminalNotificationNotify([this, own, generation](const tmuxcontrol::TerminalNotificationEvent& e) {
    publishTerminalNotificationFromControl(own(e.SessionID), e.PaneID, e.Title, e.Body, e.Source, e.Exact,
                                           generation);
  });
  client->SetProgramStatusNotify([this, own](const tmuxcontrol::ProgramStatusChange& change) {
    publishProgramStatusChange(own(change.SessionID), change.PaneID);
  });
}

void Hub::bindPreparedControlToSession(const std::string& session_id, const AttachPTY& pty) {
  if (!pty || !headlessControls) return;
  std::shared_ptr<control::Leaser> leaser = headlessControls->LeaserFor(session_id);
  if (!leaser || !leaser->Available()) return;
  control::Control client = leaser->GetControl();
  if (!client || !client->StateSubscriptionsReady() || client->ServerGeneration() != pty->BackendGeneration()) return;
  bindControlNotify(session_id, client);
  (void)publishControlStateSnapshot(pty, *client, true, true);
}

void Hub::unbindPreparedControlFromSession(const std::string& session_id, const AttachPTY& pty) {
  if (!pty || !headlessControls) return;
  std::shared_ptr<control::Leaser> leaser = headlessControls->LeaserFor(session_id);
  if (!leaser || !leaser->Available()) return;
  if (control::Control client = leaser->GetControl()) bindControlNotify(session_id, client);
}

void Hub::closeHeadlessControls() {
  closeTerminalBg();
  if (headlessControls) headlessControls->CloseAll();
}

// ---- cached windows and panes ----

base::Result<SessionService::PanesAndWindows> SessionService::cachedAllPanesAndWindows(
    const base::Context& ctx, const std::string& session_id) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  if (base::Error err = (*h)->requirePreparedSession(session_id); !err.ok()) return err;
  PanesAndWindows out;
  base::Error err = (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& client) -> base::Error {
    tmuxcontrol::AllPanesAndWindows all = client.SnapshotAllPanesAndWindows();
    if (all.Panes.empty() || !all.Consistent) return ErrPaneCacheUnavailable;
    out.panes = std::move(all.Panes);
    out.windows = std::move(all.Windows);
    out.statusTopLines = control::StatusTopLines(&client);
    return {};
  });
  if (!err.ok()) return err;
  return out;
}

base::Result<std::vector<tmuxcli::Window>> SessionService::cachedWindows(const base::Context& ctx,
                                                                        const std::string& session_id) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  if (base::Error err = (*h)->requirePreparedSession(session_id); !err.ok()) return err;
  std::vector<tmuxcli::Window> windows;
  base::Error err = (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& client) -> base::Error {
    windows = client.SnapshotWindows();
    const std::string wanted = control::WindowIdentity(ctx);
    if (!wanted.empty() &&
        std::none_of(windows.begin(), windows.end(), [&](const tmuxcli::Window& w) { return w.ID == wanted; })) {
      if (base::Error refresh_err = detail::refreshControlStateCache(ctx, &client); !refresh_err.ok()) {
        return refresh_err;
      }
      windows = client.SnapshotWindows();
    }
    if (windows.empty()) return ErrWindowCacheUnavailable;
    return {};
  });
  if (!err.ok()) return err;
  return windows;
}

base::Result<std::vector<transport::PaneDTO>> SessionService::ListPaneDTOs(const base::Context& ctx,
                                                                           const std::string& session_id) const {
  auto cached = cachedAllPanesAndWindows(ctx, session_id);
  if (!cached.ok()) return cached.error();
  return PanesToDTO(cached->panes, cached->windows, cached->statusTopLines);
}

base::Result<std::vector<transport::WindowDTO>> SessionService::ListWindowDTOs(const base::Context& ctx,
                                                                               const std::string& session_id) const {
  auto cached = cachedWindows(ctx, session_id);
  if (!cached.ok()) return cached.error();
  return WindowsToDTO(*cached);
}

}  // namespace corvanta::ptyorch
