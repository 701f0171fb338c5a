// Live collection: every agent provider that can see its agent's sessions in
// local files offers a live source; the scheduler scans each source at start
// and every 30 seconds, checks what the scan produced, hands it to the live
// store and records how the scan went.
//
// Given: the sources (made by the factories providers register here), the
// apply function (the live store's provider-result path), the record
// function (the collection status), a clock and an optional failure callback.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "dravik2/api/v1/observation.h"
#include "dravik2/internal/domain/model.h"
#include "dravik2/internal/registry/registry.h"

namespace dravik2::livecollect {

inline constexpr base::Duration kScanInterval = base::Second * 30;
inline constexpr base::Duration kScanTimeout = base::Second * 10;
// What one scan may push into the live store.
inline constexpr size_t kMaxObservations = 2000;
inline constexpr size_t kMaxDetailUpdates = 2000;
inline constexpr size_t kMaxRuntimes = 2000;

inline const base::Error& ErrInvalidRuntimeSnapshot = base::Sentinel("invalid runtime snapshot");

// One running runtime of an agent session.
struct RuntimeRef {
  std::string AgentSessionID;
  std::string RuntimeID;    // 1 to 256 bytes of UTF-8 without NUL
  std::string RuntimeKind;  // "", "process", "job" or "worker"
  std::string NativeIdentity;
  std::string Generation;

  bool operator==(const RuntimeRef&) const = default;
};

// The complete list of an agent's running runtimes.
struct RuntimeSnapshot {
  std::string AgentKind;
  // Present even when empty; a missing list is refused.
  std::optional<std::vector<RuntimeRef>> Runtimes;
  base::Time CollectedAt;  // the scheduler sets it to the scan time

  // ErrInvalidRuntimeSnapshot when a rule is broken; the live store checks
  // again before it applies a snapshot.
  base::Error Validate() const;
};

// What one scan produced.
struct Result {
  std::vector<api::v1::Observation> Observations;
  std::vector<domain::DetailUpdate> DetailUpdates;
  std::optional<livecollect::RuntimeSnapshot> RuntimeSnapshot;
  bool Partial = false;  // the scan saw only part of its catalogue
};

// A live source. A source may also implement ScanCompleter and Closer.
class Source {
 public:
  virtual ~Source() = default;
  // 1 to 32 bytes of lower-case ASCII letters, digits and '-'.
  virtual std::string Name() const = 0;
  virtual base::Result<livecollect::Result> Scan(const base::Context& ctx, base::Time at) = 0;
};

// Told how each scan ended (a null error on success).
class ScanCompleter {
 public:
  virtual ~ScanCompleter() = default;
  virtual void CompleteScan(const base::Error& err) = 0;
};

// Called once when the scheduler stops; its error is ignored.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

// Whether `name` is a valid source name.
bool ValidSourceName(std::string_view name);

// Applies one scan's result; returns whether a runtime snapshot was applied
// (which must be exactly when the result carries one), and an error. Called
// concurrently for different sources.
using ApplyResultFunc = std::function<std::pair<bool, base::Error>(
    const base::Context& ctx, const std::string& source, base::Time at, const Result& result)>;
// Records one attempt. Called concurrently for different sources.
using RecordFunc = std::function<base::Error(const base::Context& ctx, const std::string& source, base::Time at,
                                             bool partial, bool snapshot_applied, const base::Error& err)>;
// Told the name of a source that has just moved into failure.
using FailureFunc = std::function<void(const std::string& source)>;

// The scheduler's memory of one source.
struct Status {
  std::string Source;
  base::Time LastAttemptAt;
  base::Time LastSuccessAt;
  bool Partial = false;
  bool Failed = false;
};

class Scheduler;

// Starts scanning `sources` on `clock`, which must outlive the scheduler.
base::Result<std::unique_ptr<Scheduler>> Start(std::vector<std::shared_ptr<Source>> sources, ApplyResultFunc apply,
                                               RecordFunc record, const base::Clock* clock,
                                               FailureFunc on_failure = nullptr);

class Scheduler {
 public:
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Stops every source task and returns when all have ended, each source's
  // Close called. Safe to call twice. Called from inside a scan, apply or
  // record function it only asks the tasks to stop: waiting there would
  // wait for itself.
  void Close();
  // The status of every source, ordered by name.
  std::vector<livecollect::Status> Status() const;

 private:
  struct Entry {
    std::shared_ptr<Source> source;
    std::string name;
  };
  friend base::Result<std::unique_ptr<Scheduler>> Start(std::vector<std::shared_ptr<Source>>, ApplyResultFunc,
                                                        RecordFunc, const base::Clock*, FailureFunc);
  Scheduler(std::vector<Entry> entries, ApplyResultFunc apply, RecordFunc record, const base::Clock& clock,
            FailureFunc on_failure);

  void Coordinate();
  void RunSource(const Entry& e);
  void ScanOnce(const Entry& e);
  base::Time ScanTime();
  void Record(const std::string& name, base::Time at, bool partial, const base::Error& err);

  const std::vector<Entry> entries_;
  const ApplyResultFunc apply_;
  const RecordFunc record_;
  const base::Clock& clock_;
  const FailureFunc on_failure_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Signal done_;
  std::once_flag cancel_once_;
  mutable std::shared_mutex status_mu_;
  std::map<std::string, livecollect::Status> status_;  // guarded by status_mu_
  std::mutex clock_mu_;
  base::TaskGroup tasks_;
};

// Lets a provider spread a catalogue that can outgrow one scan over several:
// changed sessions first, then unchanged ones re-sent round-robin, all within
// the scheduler's limits. V is the provider's session version; it compares
// field by field. Not thread-safe: the source guards it between Select (in
// Scan) and Complete (in CompleteScan).
template <class V>
struct SessionGroup {
  std::string Key;
  V Version;
  std::vector<api::v1::Observation> Observations;
  domain::DetailUpdate Detail;
};

template <class V>
class SessionWindow {
 public:
  struct Selection {
    std::vector<api::v1::Observation> Observations;
    std::vector<domain::DetailUpdate> DetailUpdates;
    bool Partial = false;
  };

  // What to send for this scan's `groups`.
  Selection Select(const std::vector<SessionGroup<V>>& groups);
  // Ends the scan: a success makes what was selected delivered; a failure
  // makes the next Select send the same again.
  void Complete(const base::Error& err);

 private:
  std::map<std::string, V> delivered_;
  std::string cursor_;
  std::map<std::string, V> inflight_;
  std::string next_cursor_;
};

template <class V>
typename SessionWindow<V>::Selection SessionWindow<V>::Select(const std::vector<SessionGroup<V>>& groups) {
  std::map<std::string_view, const SessionGroup<V>*> listed;
  for (const auto& g : groups) listed.emplace(g.Key, &g);
  std::erase_if(delivered_, [&](const auto& kv) { return !listed.contains(kv.first); });
  inflight_.clear();
  next_cursor_ = cursor_;

  Selection out;
  size_t taken = 0;
  auto fits = [&](const SessionGroup<V>& g) {
    return taken < kMaxDetailUpdates && out.Observations.size() + g.Observations.size() <= kMaxObservations;
  };
  auto take = [&](const SessionGroup<V>& g) {
    out.Observations.insert(out.Observations.end(), g.Observations.begin(), g.Observations.end());
    out.DetailUpdates.push_back(g.Detail);
    inflight_.insert_or_assign(g.Key, g.Version);
    ++taken;
  };

  std::vector<const SessionGroup<V>*> unchanged;
  for (const auto& g : groups) {
    auto it = delivered_.find(g.Key);
    if (it != delivered_.end() && it->second == g.Version) {
      unchanged.push_back(&g);
    } else if (fits(g)) {
      take(g);
    } else {
      out.Partial = true;
    }
  }

  std::sort(unchanged.begin(), unchanged.end(), [](auto* a, auto* b) { return a->Key < b->Key; });
  auto start = std::upper_bound(unchanged.begin(), unchanged.end(), cursor_,
                                [](const std::string& c, auto* g) { return c < g->Key; });
  const size_t first = static_cast<size_t>(start - unchanged.begin());
  for (size_t i = 0; i < unchanged.size(); ++i) {
    const SessionGroup<V>& g = *unchanged[(first + i) % unchanged.size()];
    if (!fits(g)) {
      out.Partial = true;
      break;
    }
    take(g);
    next_cursor_ = g.Key;
  }
  return out;
}

template <class V>
void SessionWindow<V>::Complete(const base::Error& err) {
  if (!err) {
    for (auto& [key, version] : inflight_) delivered_.insert_or_assign(key, std::move(version));
    cursor_ = next_cursor_;
  }
  inflight_.clear();
  next_cursor_ = cursor_;
}

// Where a provider finds what it needs to make its source.
struct LocalEnvironment {
  // Resolves an executable name to a path.
  std::function<base::Result<std::string>(const std::string& name)> ResolveExecutable;
};

using LocalSourceFactory = std::function<base::Result<std::shared_ptr<Source>>(const LocalEnvironment& env)>;

// Local source factories by agent kind. Filled by explicit registration calls
// before any task starts, read only afterwards.
class LocalSourceRegistry {
 public:
  // Stops the program on a second factory for `kind` or a missing one.
  void Register(const std::string& kind, LocalSourceFactory factory);
  // The factory of `kind`; null when none is registered.
  LocalSourceFactory Factory(const std::string& kind) const;

 private:
  registry::ByName<LocalSourceFactory> factories_;
};

// The process-wide registry the daemon builds its sources from.
LocalSourceRegistry& LocalSources();
// Registers `factory` for `kind` in the process-wide registry.
void RegisterLocalSource(const std::string& kind, LocalSourceFactory factory);

// `path` when it is a clean absolute path without NUL, with true; else "" and
// false. Providers pass their configured agent directories through it.
std::pair<std::string, bool> LocalPath(std::string_view path);

}  // namespace dravik2::livecollect
