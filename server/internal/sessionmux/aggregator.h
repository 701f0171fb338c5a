// The session aggregator: merges the session lists of every enabled backend
// into one versioned snapshot with per-backend health, reconciling each
// accepted list with the session catalog. A failing backend keeps its last
// accepted sessions in the snapshot and is reported unhealthy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "server/internal/sessionmux/catalog.h"

namespace corvanta::sessionmux {

// What a backend lets a client do; absent optional flags are unstated.
struct Capabilities {
  bool Windows = false;
  bool Panes = false;
  bool PaneCWD = false;
  bool AgentWindows = false;
  bool TmuxCommands = false;
  bool CopyMode = false;
  bool AgentModelArguments = false;
  bool WorkspaceManagement = false;
  bool LayoutEditing = false;
  bool TerminalScroll = false;
  std::optional<bool> TargetSwitch;
  std::optional<bool> CreateWorkspace;
  std::optional<bool> RenameWorkspace;
  std::optional<bool> CloseWorkspace;
  std::optional<bool> ChangeWorkspaceCWD;
  std::optional<bool> CreateWindow;
  std::optional<bool> RenameWindow;
  std::optional<bool> CloseWindow;
  std::optional<bool> CreateAgentWindow;
  std::optional<bool> ZoomPane;
  std::optional<bool> ClosePane;
  std::optional<bool> ScreenSelect;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// One session as its backend reports it.
struct ProviderSession {
  Identity identity;
  uint64_t PreferredSID = 0;
  bool HasPreferred = false;
  std::string Name;
  std::string CWD;
  std::optional<std::string> DefaultCWD;
  uint32_t Windows = 0;
  std::string Created;
  bool Attached = false;
  Capabilities capabilities;

  friend bool operator==(const ProviderSession&, const ProviderSession&) = default;
};

// A complete list of a backend's sessions, or a failure.
struct ProviderEvent {
  std::vector<ProviderSession> Sessions;
  base::Error Err;         // the whole snapshot failed; other fields ignored
  base::Error PartialErr;  // set exactly when FailedInstances is not empty
  std::vector<std::string> FailedInstances;
};

using EmitFunc = std::function<void(const ProviderEvent&)>;

// One backend feeding the aggregator.
class Provider {
 public:
  virtual ~Provider() = default;
  // The backend name: unique among the providers of one aggregator.
  virtual std::string Backend() const = 0;
  // Runs until `ctx` ends, calling `emit` with a full snapshot whenever the
  // sessions may have changed; the first one promptly.
  virtual base::Error Watch(const base::Context& ctx, const EmitFunc& emit) = 0;
};

// One merged session; SID is the backend's own session id.
struct Session {
  std::string SID;
  std::string Name;
  std::string CWD;
  std::optional<std::string> DefaultCWD;
  uint32_t Windows = 0;
  std::string Created;
  bool Attached = false;
  std::string Backend;
  Identity identity;
  Capabilities capabilities;

  friend bool operator==(const Session&, const Session&) = default;
};

struct ProviderHealth {
  std::string Backend;
  bool Healthy = false;
  bool UsingLKG = false;  // the sessions listed are the last accepted ones
  std::string Error;

  friend bool operator==(const ProviderHealth&, const ProviderHealth&) = default;
};

struct Snapshot {
  uint64_t Version = 0;
  std::vector<Session> Sessions;
  std::vector<ProviderHealth> Health;
};

namespace detail {

// Keeps the newest successful event and the newest failure not yet taken, so
// a burst of snapshots costs one apply.
class coalescedMailbox {
 public:
  void put(const ProviderEvent& event);
  // The pending success first, else the pending failure.
  bool take(ProviderEvent* out);
  const base::Chan<bool>& signal() const { return signal_; }

 private:
  std::mutex mu_;
  std::optional<ProviderEvent> pending_;
  std::optional<ProviderEvent> fail_;
  base::Chan<bool> signal_{1};
};

class versionNotifier {
 public:
  void bump();
  std::pair<uint64_t, base::Signal> observe();
  void close();

 private:
  std::mutex mu_;
  base::Signal notify_;
  uint64_t bumps_ = 0;
  bool closed_ = false;
};

}  // namespace detail

class Aggregator {
 public:
  ~Aggregator();
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // A copy of the published snapshot.
  sessionmux::Snapshot Snapshot() const;
  // (version of the latest snapshot, signal fired at the next publication or
  // at close).
  std::pair<uint64_t, base::Signal> Observe();
  // Stops the providers and waits for their tasks until `ctx` ends.
  base::Error CloseContext(const base::Context& ctx);
  base::Error Close() { return CloseContext(base::Background()); }

 private:
  friend base::Result<std::unique_ptr<Aggregator>> StartAggregator(const base::Context& ctx, Catalog* catalog,
                                                                   std::vector<std::shared_ptr<Provider>> providers);
  struct providerView {
    std::vector<ProviderSession> sessions;
    std::vector<Record> records;
  };
  struct providerSlot {
    std::string backend;
    std::shared_ptr<Provider> provider;
    detail::coalescedMailbox mailbox;
    bool readyFired = false;
    std::optional<ProviderEvent> first;
    std::optional<ProviderEvent> queuedFail;
    std::optional<providerView> valid;
    bool healthy = false;
    bool usingLKG = false;
    base::Error err;
  };

  explicit Aggregator(Catalog* catalog) : catalog_(catalog) {}
  void watchProvider(providerSlot* slot);
  void fireReady(providerSlot* slot);
  void apply(providerSlot* slot, const ProviderEvent& event);
  void bootstrapLocked();
  void applyLocked(providerSlot* slot, const ProviderEvent& event);
  void failLocked(providerSlot* slot, base::Error err);
  std::vector<Identity> obsoleteIdentities(const std::map<std::string, std::vector<std::string>>& failed,
                                           const std::vector<std::string>& present_keys) const;
  void publishLocked();

  Catalog* const catalog_;
  mutable std::mutex mu_;
  uint64_t version_ = 0;
  sessionmux::Snapshot snapshot_;
  std::map<std::string, std::unique_ptr<providerSlot>> providers_;  // ascending backend
  detail::versionNotifier notify_;
  bool bootstrapped_ = false;
  bool closed_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<bool> startQueue_;
  base::TaskGroup wg_;
  base::TaskGroup closeWaiters_;
};

// Validates the providers, starts two tasks per provider, waits until each
// has reported once and publishes the first snapshot.
base::Result<std::unique_ptr<Aggregator>> StartAggregator(const base::Context& ctx, Catalog* catalog,
                                                          std::vector<std::shared_ptr<Provider>> providers);

// 32 hex digits that change when the file at `path` is replaced (path,
// modification time, size, device and inode); "" when it is missing or `ctx`
// has ended.
std::string SocketGenerationContext(const base::Context& ctx, const std::string& path);

}  // namespace corvanta::sessionmux
