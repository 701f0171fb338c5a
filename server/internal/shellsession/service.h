// The shell fallback backend: plain login shells in PTYs, one per session,
// for hosts without a terminal multiplexer. Sessions live in memory only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "server/internal/hostcolors/hostcolors.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/sessionclient/state.h"
#include "server/internal/sessionmux/aggregator.h"
#include "server/internal/shellsession/loginshell.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/transport/events.h"

namespace corvanta::shellsession {

inline const base::Error& ErrServiceUnavailable = base::Sentinel("shell session service unavailable");
inline const base::Error& ErrSpawnNotConfigured = base::Sentinel("shell session spawn is not configured");
// Missing sessions are reported with tmux's sentinel, so that callers treat
// both backends alike.
inline const base::Error& ErrSessionNotFound = tmuxcli::ErrTmuxSessionNotFound;
// The name refusal shared by every backend.
inline const base::Error& ErrInvalidName = sessionbackend::ErrInvalidName;

using SpawnFunc = std::function<base::Result<std::shared_ptr<PTYSession>>(
    const std::string& native_id, const std::string& generation, const std::string& cwd, const std::string& term,
    const std::string& lang, const EnvLookup& getenv, const loginShellResolver& resolver)>;
using ProbeFunc = std::function<base::Error()>;

using PalettePtr = std::shared_ptr<const hostcolors::Palette>;

// One live shell.
class liveSession {
 public:
  std::string nativeID;
  std::string name;  // guarded by the service's lock
  std::string cwd;
  std::string created;
  std::shared_ptr<PTYSession> session;
  std::mutex sizeMu;
  sessionclient::State clients;

  // Palette arbitration: the palette of the client that typed last answers
  // the shell's colour queries.
  void claimHostPalette(int64_t client_id, PalettePtr palette);
  void touchHostPalette(int64_t client_id);
  void updateHostPalette(int64_t client_id, PalettePtr palette);
  void releaseHostPalette(int64_t client_id);
  // Input without the colour replies the session answers itself.
  std::string dropAnsweredColorReplies(std::string_view input);

  // Size arbitration of the viewers; each applies the resulting size to the
  // PTY and undoes its change of the table when that fails.
  base::Result<int64_t> attachSize(uint16_t cols, uint16_t rows, bool lock);
  base::Error updateSize(int64_t client_id, uint16_t cols, uint16_t rows, bool lock, bool visible);
  base::Error detachSize(int64_t client_id);

 private:
  struct hostPaletteClient {
    PalettePtr palette;
    uint64_t active = 0;
  };
  void activateHostPaletteLocked(int64_t client_id);
  // Under sizeMu.
  base::Error applySize(uint16_t cols, uint16_t rows);
  void applyLocked(const PalettePtr& palette);

  std::mutex hostMu_;
  std::map<int64_t, hostPaletteClient> hostClients_;
  int64_t owner_ = 0;
  uint64_t seq_ = 0;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Backend() const { return "shell"; }
  const std::string& Instance() const { return instance_; }
  const std::string& Generation() const { return generation_; }
  sessionmux::Identity Identity(const std::string& native_id, const std::string& created) const;
  std::string BackendInstanceID() const;

  // (native id, generation, final name).
  base::Result<std::tuple<std::string, std::string, std::string>> Create(const base::Context& ctx,
                                                                         const std::string& name,
                                                                         const std::string& cwd);
  base::Error Kill(const base::Context& ctx, const std::string& native_id);
  base::Error Rename(const base::Context& ctx, const std::string& native_id, const std::string& name);
  std::shared_ptr<liveSession> Lookup(const std::string& native_id) const;
  sessionmux::ProviderEvent Snapshot() const;
  void SetHealth(base::Error err);
  base::Signal Observe() const;
  // Ends every shell and joins the service's tasks; later creates fail.
  void Close();
  // Re-checks the login shell and the PTY facility.
  void refreshHealth();

 private:
  friend std::shared_ptr<Service> NewServiceWithHooks(const std::string&, const std::string&, EnvLookup,
                                                      const base::Clock*, const std::string&, SpawnFunc, ProbeFunc);
  Service() = default;
  void bumpLocked();
  void watchExit(const std::string& native_id, std::shared_ptr<PTYSession> session);

  std::string instance_;
  std::string generation_;
  std::string termEnv_, langEnv_;
  EnvLookup getenv_;
  loginShellResolver resolver_;
  SpawnFunc spawn_;
  ProbeFunc probe_;
  const base::Clock* clock_ = nullptr;

  mutable std::mutex mu_;
  uint64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<liveSession>> sessions_;
  base::Error health_;
  base::Signal changed_;
  bool closed_ = false;
  // One task per shell that removes it when it exits; Close joins them.
  base::TaskGroup watchers_;
};

// A service for this server run. Empty arguments take the defaults: the
// process environment, the real clock and an instance named after the
// process and the start time.
std::shared_ptr<Service> NewService(const std::string& term, const std::string& lang, EnvLookup getenv = nullptr,
                                    const base::Clock* clock = nullptr, const std::string& instance = "");
// NewService with the spawn and probe replaced (tests).
std::shared_ptr<Service> NewServiceWithHooks(const std::string& term, const std::string& lang, EnvLookup getenv,
                                             const base::Clock* clock, const std::string& instance, SpawnFunc spawn,
                                             ProbeFunc probe);

sessionmux::Capabilities Capabilities();
transport::SessionCapabilitiesDTO SessionCapabilitiesDTO();

// The HTTP API's session port for the shell backend.
struct HTTPSessions {
  std::shared_ptr<shellsession::Service> Service;

  base::Result<std::vector<transport::SessionDTO>> ListSessionDTOs(const base::Context& ctx) const;
  base::Error RequireSession(const base::Context& ctx, const std::string& native_id) const;
  base::Result<std::tuple<std::string, std::string, std::string>> Create(const base::Context& ctx,
                                                                         const std::string& name,
                                                                         const std::string& cwd) const;
  base::Result<std::string> CmdCreateSession(const base::Context& ctx, const std::string& name,
                                             const std::string& cwd) const;
  // (native id, name).
  base::Result<std::pair<std::string, std::string>> CmdCreateSessionAuto(const base::Context& ctx,
                                                                         const std::string& cwd) const;
  // (native id, generation).
  base::Result<std::pair<std::string, std::string>> CmdCreateSessionWithGeneration(const base::Context& ctx,
                                                                                   const std::string& name,
                                                                                   const std::string& cwd) const;
  // (native id, generation, name).
  base::Result<std::tuple<std::string, std::string, std::string>> CmdCreateSessionAutoWithGeneration(
      const base::Context& ctx, const std::string& cwd) const;
  base::Error CmdKillSession(const base::Context& ctx, const std::string& native_id) const;
  base::Error CmdRenameSession(const base::Context& ctx, const std::string& native_id, const std::string& name) const;
};

// The shell backend as a provider of the session aggregator.
class Provider : public sessionmux::Provider {
 public:
  explicit Provider(std::shared_ptr<shellsession::Service> service) : Service(std::move(service)) {}
  std::string Backend() const override { return "shell"; }
  base::Error Watch(const base::Context& ctx, const sessionmux::EmitFunc& emit) override;

  std::shared_ptr<shellsession::Service> Service;
};

}  // namespace corvanta::shellsession
