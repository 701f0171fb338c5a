// Remembered resolutions and the executable-discovery reports. Agent programs
// are remembered in memory; the terminal backends' paths are also written
// into the settings so that the next start begins from them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/exefinder/exefinder.h"
#include "server/internal/exefinder/loginshell.h"

namespace corvanta::exefinder {

namespace detail {
struct cacheEntry {
  std::string fingerprint;
  uint64_t generation = 0;
  Resolution resolution;
};
}  // namespace detail

// Resolutions kept in memory per dependency, valid for one fingerprint and
// login-shell generation while the path still validates.
class MemoryCache {
 public:
  explicit MemoryCache(Resolver resolver) : resolver_(std::move(resolver)) {}
  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  // Receives a copy of every stored resolution.
  std::function<void(const Resolution&)> OnStore;

  // Resolve of Resolver under the "memory" policy, through the cache.
  base::Error Resolve(const base::Context& ctx, Request request, Resolution* out);
  void Invalidate();
  // This cache as a plain resolve function; the cache must outlive it.
  ResolveFunc AsFunc();

 private:
  Resolver resolver_;
  std::mutex mu_;
  std::map<std::string, detail::cacheEntry> entries_;  // guarded by mu_
};

// Records a newly found path in the settings.
using PersistentWriter =
    std::function<base::Error(const base::Context& ctx, const std::string& dependency, const std::string& path)>;

// A found path that could not be recorded in the settings.
class PersistentCommitError : public base::ErrorNode {
 public:
  PersistentCommitError(std::string dependency, base::Error err)
      : Dependency(std::move(dependency)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {Err}; }

  std::string Dependency;
  base::Error Err;
};

// Resolutions of the terminal backends, one at a time per dependency; a path
// found away from the configured one is written back through the writer.
class PersistentCache {
 public:
  PersistentCache(Resolver resolver, PersistentWriter write) : resolver_(std::move(resolver)), write_(std::move(write)) {}
  PersistentCache(const PersistentCache&) = delete;
  PersistentCache& operator=(const PersistentCache&) = delete;

  // Resolve of Resolver under the "persistent_config" policy, through the
  // cache. A failed write gives the resolution with a PersistentCommitError.
  base::Error Resolve(const base::Context& ctx, Request request, Resolution* out);
  // Forgets the entries, keeping each dependency's highest generation.
  void Invalidate();
  ResolveFunc AsFunc();

 private:
  struct persistentDependencyState {
    std::mutex mu;
    detail::cacheEntry entry;
    bool hasEntry = false;
    uint64_t highestGeneration = 0;
  };
  Resolver resolver_;
  PersistentWriter write_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<persistentDependencyState>> states_;  // guarded by mu_
};

using RequestProvider = std::function<std::vector<Request>()>;

struct LoginShellPathResult {
  std::string Status;
  std::vector<std::string> Directories;
  std::string WarningCode;
};

// The report of a discovery refresh.
struct RefreshResult {
  std::string Status;  // "ok" or "partial"
  int64_t Generation = 0;
  std::string RefreshedAt;
  LoginShellPathResult LoginShellPath;
  std::vector<Resolution> Dependencies;  // report form: no directories
};

struct DependencyCopies {
  std::string Dependency;
  std::vector<ExecutableCopy> Copies;
  base::Error Err;
};

// Ties the caches to the login-shell collector and the list of requests.
class Discovery {
 public:
  Discovery(LoginShellCollector* collector, const Resolver& resolver, PersistentWriter writer);

  LoginShellCollector* Collector;
  RequestProvider Requests;
  RequestProvider RefreshRequests;  // used by Refresh instead of Requests when set
  std::function<base::Time()> Now;
  std::function<void()> OnInvalidate;  // runs after Refresh emptied the caches

  MemoryCache& memory() { return memory_; }
  PersistentCache& persistent() { return persistent_; }

  // Collects the login-shell PATH afresh, empties the caches and resolves
  // every request. Fails only when a found path could not be recorded.
  base::Result<RefreshResult> Refresh(const base::Context& ctx);

  struct Inspection {
    std::vector<Resolution> Dependencies;
    LoginShellSnapshot LoginShell;
  };
  // Resolves every request at the current generation, through the caches.
  Inspection Inspect(const base::Context& ctx);
  // Every copy of each program reachable from `process_path` and the other
  // layers; `filter` picks dependencies (all when unset).
  std::vector<DependencyCopies> InspectCopies(const base::Context& ctx, const std::string& process_path,
                                              const std::function<bool(const std::string&)>& filter = {});

 private:
  struct resolved {
    std::vector<Resolution> records;
    bool failed = false;
    base::Error err;
  };
  resolved resolveAll(const base::Context& ctx, uint64_t generation, const RequestProvider& provider,
                      bool commit_errors_fatal);

  Resolver resolver_;
  MemoryCache memory_;
  PersistentCache persistent_;
};

// A Discovery over `collector` (the process-wide one when null).
std::unique_ptr<Discovery> NewDiscovery(LoginShellCollector* collector, const Resolver& resolver,
                                        PersistentWriter writer);

}  // namespace corvanta::exefinder
