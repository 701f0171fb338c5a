#include "server/internal/shellsession/service.h"

#include <unistd.h>

#include "base/format/format.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/termstream/termstream.h"

namespace corvanta::shellsession {

namespace {

void finishShellSession(const std::shared_ptr<PTYSession>& session) {
  if (!session) return;
  session->Finish();
  if (auto core = session->Core()) core->Proc.History->Close();
}

bool sameHealth(const base::Error& a, const base::Error& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a.Message() == b.Message();
}

// A spawn that failed for the request's own reason (the directory it asked
// for cannot be entered) says nothing about the backend's health.
bool requestsOwnFailure(const base::Error& err, const std::string& cwd) {
  if (base::text::TrimSpace(cwd).empty()) return false;  // the home directory: the host's concern
  const auto* path = base::As<base::PathError>(err);
  return path && path->op() == "chdir";
}

base::Error notFound(const std::string& id) { return base::Errorf("shell session %s: %w", id, ErrSessionNotFound); }

}  // namespace

// --- palettes ----------------------------------------------------------------

void liveSession::applyLocked(const PalettePtr& palette) {
  if (session) session->SetHostPalette(palette);
}

void liveSession::activateHostPaletteLocked(int64_t client_id) {
  auto it = hostClients_.find(client_id);
  if (it == hostClients_.end()) return;
  it->second.active = ++seq_;
  owner_ = client_id;
  applyLocked(it->second.palette);
}

void liveSession::claimHostPalette(int64_t client_id, PalettePtr palette) {
  std::lock_guard lock(hostMu_);
  hostClients_[client_id] = hostPaletteClient{std::move(palette), 0};
  activateHostPaletteLocked(client_id);
}

void liveSession::touchHostPalette(int64_t client_id) {
  std::lock_guard lock(hostMu_);
  if (owner_ != client_id) activateHostPaletteLocked(client_id);
}

void liveSession::updateHostPalette(int64_t client_id, PalettePtr palette) {
  std::lock_guard lock(hostMu_);
  auto it = hostClients_.find(client_id);
  if (it == hostClients_.end()) return;
  it->second.palette = std::move(palette);
  if (owner_ == client_id) applyLocked(it->second.palette);
}

void liveSession::releaseHostPalette(int64_t client_id) {
  std::lock_guard lock(hostMu_);
  if (!hostClients_.erase(client_id) || owner_ != client_id) return;
  owner_ = 0;
  const hostPaletteClient* next = nullptr;
  for (const auto& [id, c] : hostClients_) {
    if (!next || c.active > next->active) {
      next = &c;
      owner_ = id;
    }
  }
  applyLocked(next ? next->palette : nullptr);
}

std::string liveSession::dropAnsweredColorReplies(std::string_view input) {
  if (!session || !session->HostPalette()) return std::string(input);
  std::string out;
  for (const auto& seg : termstream::SplitQueryReplies(input)) {
    out += seg.Reply ? termstream::DropColorReplies(seg.Data) : std::string(seg.Data);
  }
  return out;
}

// --- service -----------------------------------------------------------------

std::shared_ptr<Service> NewServiceWithHooks(const std::string& term, const std::string& lang, EnvLookup getenv,
                                             const base::Clock* clock, const std::string& instance, SpawnFunc spawn,
                                             ProbeFunc probe) {
  std::shared_ptr<Service> s(new Service());
  s->clock_ = clock ? clock : &base::RealClock();
  const int64_t now = s->clock_->Now().UnixNanoseconds();
  const int pid = static_cast<int>(::getpid());
  s->instance_ = std::string(base::text::TrimSpace(instance));
  if (s->instance_.empty()) s->instance_ = base::Sprintf("shell:%d:%d", pid, now);
  s->generation_ = base::Sprintf("%d:%d", pid, now);
  s->termEnv_ = term;
  s->langEnv_ = lang;
  s->getenv_ = std::move(getenv);
  s->resolver_.Getenv = s->getenv_;
  s->spawn_ = std::move(spawn);
  s->probe_ = std::move(probe);
  s->refreshHealth();
  return s;
}

std::shared_ptr<Service> NewService(const std::string& term, const std::string& lang, EnvLookup getenv,
                                    const base::Clock* clock, const std::string& instance) {
  return NewServiceWithHooks(term, lang, std::move(getenv), clock, instance, spawnLoginShell, probePTY);
}

Service::~Service() { Close(); }

sessionmux::Identity Service::Identity(const std::string& native_id, const std::string& created) const {
  return sessionmux::Identity{"shell", instance_, generation_, native_id, created};
}

std::string Service::BackendInstanceID() const { return Identity("", "").BackendInstanceID(); }

void Service::bumpLocked() {
  base::Signal fired = changed_;
  changed_ = base::Signal();
  fired.Fire();
}

base::Signal Service::Observe() const {
  std::lock_guard lock(mu_);
  return changed_;
}

void Service::SetHealth(base::Error err) {
  std::lock_guard lock(mu_);
  if (sameHealth(health_, err)) return;
  health_ = std::move(err);
  bumpLocked();
}

void Service::refreshHealth() {
  const std::string shell = resolver_.resolve().first;
  if (!isAbsExecutable(shell)) {
    SetHealth(base::Errorf("login shell %s is not executable", shell));
    return;
  }
  SetHealth(probe_ ? probe_() : base::Error());
}

base::Result<std::tuple<std::string, std::string, std::string>> Service::Create(const base::Context& ctx,
                                                                                const std::string& name,
                                                                                const std::string& cwd) {
  if (base::Error err = ctx.Err()) return err;
  if (!spawn_) return ErrSpawnNotConfigured;
  std::string native_id, created, generation;
  bool blank = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrServiceUnavailable;
    native_id = base::Sprintf("sh-%d", ++seq_);
    blank = base::text::TrimSpace(name).empty();
    created = base::Time::Unix(clock_->Now().UnixSeconds()).FormatRFC3339();
    generation = generation_;
  }
  auto spawned = spawn_(native_id, generation, cwd, termEnv_, langEnv_, getenv_, resolver_);
  if (!spawned.ok()) {
    if (!requestsOwnFailure(spawned.error(), cwd)) SetHealth(spawned.error());
    return spawned.error();
  }
  SetHealth({});
  auto live = std::make_shared<liveSession>();
  live->nativeID = native_id;
  live->name = name;
  live->cwd = cwd;
  live->created = created;
  live->session = *spawned;
  sessionclient::Size size;
  if (auto core = live->session ? live->session->Core() : nullptr) size = core->CurrentSize();
  live->clients.RestoreIdleEffective(size);

  std::string final_name;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !ctx.Err()) {
      if (blank) {
        const std::string home = lookup(getenv_, "HOME");
        live->name = sessionbackend::AutoWorkspaceName(cwd, home, [this](const std::string& candidate) {
          for (const auto& [id, s] : sessions_) {
            if (s->name == candidate) return true;
          }
          return false;
        });
        if (live->name.empty()) live->name = native_id;
      }
      final_name = live->name;
      sessions_[native_id] = live;
      bumpLocked();
    } else {
      live.reset();
    }
  }
  if (!live) {
    finishShellSession(*spawned);
    if (base::Error err = ctx.Err()) return err;
    return ErrServiceUnavailable;
  }
  watchExit(native_id, live->session);
  return std::make_tuple(native_id, generation, final_name);
}

void Service::watchExit(const std::string& native_id, std::shared_ptr<PTYSession> session) {
  std::weak_ptr<Service> weak = weak_from_this();
  auto watch = [weak, native_id, session] {
    auto core = session ? session->Core() : nullptr;
    if (core && core->ExitCh) core->ExitCh.Wait();
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      auto it = self->sessions_.find(native_id);
      if (it != self->sessions_.end() && it->second->session == session) {
        self->sessions_.erase(it);
        self->bumpLocked();
      }
    }
    finishShellSession(session);
  };
  if (base::Go(watchers_, "shell-exit", watch)) watch();
}

base::Error Service::Kill(const base::Context&, const std::string& native_id) {
  std::shared_ptr<liveSession> removed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(native_id);
    if (it == sessions_.end()) return notFound(native_id);
    removed = it->second;
    sessions_.erase(it);
    bumpLocked();
  }
  finishShellSession(removed->session);
  return {};
}

base::Error Service::Rename(const base::Context&, const std::string& native_id, const std::string& name) {
  const std::string trimmed(base::text::TrimSpace(name));
  if (!sessionbackend::ValidSessionOrWindowName(trimmed)) return ErrInvalidName;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(native_id);
  if (it == sessions_.end()) return notFound(native_id);
  it->second->name = trimmed;
  bumpLocked();
  return {};
}

std::shared_ptr<liveSession> Service::Lookup(const std::string& native_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(native_id);
  return it == sessions_.end() ? nullptr : it->second;
}

sessionmux::ProviderEvent Service::Snapshot() const {
  std::lock_guard lock(mu_);
  sessionmux::ProviderEvent ev;
  if (health_) {
    ev.Err = health_;
    return ev;
  }
  for (const auto& [id, live] : sessions_) {
    sessionmux::ProviderSession s;
    s.identity = Identity(live->nativeID, live->created);
    s.Name = live->name;
    s.CWD = live->cwd;
    s.Created = live->created;
    auto core = live->session ? live->session->Core() : nullptr;
    s.Attached = core && !core->Exited.load();
    s.capabilities = Capabilities();
    ev.Sessions.push_back(std::move(s));
  }
  return ev;
}

void Service::Close() {
  std::map<std::string, std::shared_ptr<liveSession>> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    taken.swap(sessions_);
    bumpLocked();
  }
  for (auto& [id, live] : taken) finishShellSession(live->session);
  // Every shell has ended, so every watcher is on its way out.
  watchers_.Close();
  watchers_.Wait();
}

namespace {
// Both capability records carry the same flags by the same names.
template <class C>
C shellCapabilities() {
  C c;
  c.CreateWorkspace = true;
  c.TargetSwitch = c.RenameWorkspace = c.CloseWorkspace = c.ChangeWorkspaceCWD = false;
  c.CreateWindow = c.RenameWindow = c.CloseWindow = c.CreateAgentWindow = c.ZoomPane = c.ClosePane = false;
  return c;
}
}  // namespace

sessionmux::Capabilities Capabilities() { return shellCapabilities<sessionmux::Capabilities>(); }

transport::SessionCapabilitiesDTO SessionCapabilitiesDTO() {
  return shellCapabilities<transport::SessionCapabilitiesDTO>();
}

// --- adapters ----------------------------------------------------------------

base::Result<std::vector<transport::SessionDTO>> HTTPSessions::ListSessionDTOs(const base::Context&) const {
  std::vector<transport::SessionDTO> out;
  if (!Service) return out;
  sessionmux::ProviderEvent ev = Service->Snapshot();
  if (ev.Err) return ev.Err;
  for (const auto& s : ev.Sessions) {
    transport::SessionDTO d;
    d.SID = s.identity.NativeID;
    d.Name = s.Name;
    d.CWD = s.CWD;
    d.Created = s.Created;
    d.Attached = s.Attached;
    d.Backend = "shell";
    d.BackendInstanceID = s.identity.BackendInstanceID();
    d.Capabilities = SessionCapabilitiesDTO();
    out.push_back(std::move(d));
  }
  return out;
}

base::Error HTTPSessions::RequireSession(const base::Context&, const std::string& native_id) const {
  if (!Service) return ErrServiceUnavailable;
  return Service->Lookup(native_id) ? base::Error() : notFound(native_id);
}

base::Result<std::tuple<std::string, std::string, std::string>> HTTPSessions::Create(const base::Context& ctx,
                                                                                     const std::string& name,
                                                                                     const std::string& cwd) const {
  if (!Service) return base::Error(std::make_shared<sessionbackend::UnsupportedError>("shell"));
  return Service->Create(ctx, name, cwd);
}

base::Result<std::string> HTTPSessions::CmdCreateSession(const base::Context& ctx, const std::string& name,
                                                         const std::string& cwd) const {
  auto r = Create(ctx, name, cwd);
  if (!r.ok()) return r.error();
  return std::get<0>(*r);
}

base::Result<std::pair<std::string, std::string>> HTTPSessions::CmdCreateSessionAuto(const base::Context& ctx,
                                                                                     const std::string& cwd) const {
  auto r = Create(ctx, "", cwd);
  if (!r.ok()) return r.error();
  return std::make_pair(std::get<0>(*r), std::get<2>(*r));
}

base::Result<std::pair<std::string, std::string>> HTTPSessions::CmdCreateSessionWithGeneration(
    const base::Context& ctx, const std::string& name, const std::string& cwd) const {
  auto r = Create(ctx, name, cwd);
  if (!r.ok()) return r.error();
  return std::make_pair(std::get<0>(*r), std::get<1>(*r));
}

base::Result<std::tuple<std::string, std::string, std::string>> HTTPSessions::CmdCreateSessionAutoWithGeneration(
    const base::Context& ctx, const std::string& cwd) const {
  return Create(ctx, "", cwd);
}

base::Error HTTPSessions::CmdKillSession(const base::Context& ctx, const std::string& native_id) const {
  if (!Service) return ErrServiceUnavailable;
  return Service->Kill(ctx, native_id);
}

base::Error HTTPSessions::CmdRenameSession(const base::Context& ctx, const std::string& native_id,
                                           const std::string& name) const {
  if (!Service) return ErrServiceUnavailable;
  return Service->Rename(ctx, native_id, name);
}

base::Error Provider::Watch(const base::Context& ctx, const sessionmux::EmitFunc& emit) {
  if (!Service) {
    sessionmux::ProviderEvent ev;
    ev.Err = ErrServiceUnavailable;
    emit(ev);
    ctx.Done().Wait();
    return base::Cause(ctx);
  }
  base::Ticker ticker = base::NewTicker(ctx.clock(), 5 * base::Second);
  for (;;) {
    base::Signal changed = Service->Observe();
    emit(Service->Snapshot());
    int chosen = base::Select({ticker.C().RecvCase(), base::SignalCase(changed), base::SignalCase(ctx.Done())});
    if (chosen == 0) {
      Service->refreshHealth();
      continue;
    }
    if (ctx.Err()) {
      ticker.Stop();
      return base::Cause(ctx);
    }
  }
}

}  // namespace corvanta::shellsession
