#include "server/internal/exefinder/cache.h"

#include <algorithm>

#include "base/clock/clock.h"
#include "base/format/format.h"

namespace corvanta::exefinder {

namespace {

std::string cacheFingerprint(const Request& r) {
  std::string f = r.ConfigFingerprint;
  f.push_back('\0');
  f += r.ExplicitPath;
  f.push_back('\0');
  f += r.ExplicitKey;
  return f;
}

// A cached pick from the known locations stays valid only while it is still
// the best match there.
bool knownLocationSelectionCurrent(const Resolver& resolver, const Request& request, const Resolution& cached) {
  if (cached.Layer != kLayerKnownLocationGlob) return true;
  base::Result<Identity> id = resolver.Identity ? resolver.Identity() : CurrentIdentity();
  if (!id || id->Home.empty() || id->Home.front() != '/') return false;
  Attempt scratch;
  std::vector<std::string> searched;
  const std::vector<std::string> found =
      detail::knownLocationCandidates(request.KnownLocations, id->Home, request, &scratch, &searched);
  return !found.empty() && found.front() == cached.Path;
}

Resolution reportResolution(const Resolution& r, uint64_t generation) {
  Resolution out;
  out.Dependency = r.Dependency;
  out.CachePolicy = r.CachePolicy;
  out.Status = r.Status;
  out.Path = r.Path;
  out.Layer = r.Layer;
  out.Attempts = r.Attempts;
  out.Generation = generation;
  return out;
}

std::string sortKey(const std::string& dependency) {
  if (dependency == "tmux") return "0";
  if (dependency == "herdr") return "1";
  if (dependency == "hc") return "2";
  if (dependency == "luvus") return "3";
  return "4" + dependency;
}

}  // namespace

base::Error MemoryCache::Resolve(const base::Context& ctx, Request request, Resolution* out) {
  request.CachePolicy = kCacheMemory;
  const std::string fingerprint = cacheFingerprint(request);
  std::optional<detail::cacheEntry> entry;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(request.Dependency); it != entries_.end()) entry = it->second;
  }
  if (entry && entry->fingerprint == fingerprint && entry->generation == request.Generation) {
    if (detail::validateRequestCandidate(entry->resolution.Path, request).empty() &&
        knownLocationSelectionCurrent(resolver_, request, entry->resolution)) {
      *out = entry->resolution;
      return {};
    }
    std::lock_guard lock(mu_);
    entries_.erase(request.Dependency);
  }
  base::Error err = resolver_.Resolve(ctx, request, out);
  if (err) return err;
  {
    std::lock_guard lock(mu_);
    entries_[request.Dependency] = detail::cacheEntry{fingerprint, request.Generation, *out};
  }
  if (OnStore) OnStore(*out);
  return {};
}

void MemoryCache::Invalidate() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

ResolveFunc MemoryCache::AsFunc() {
  return [this](const base::Context& ctx, const Request& request, Resolution* out) {
    return Resolve(ctx, request, out);
  };
}

std::string PersistentCommitError::Message() const {
  return base::Sprintf("persist executable %s: %v", Dependency, Err);
}

base::Error PersistentCache::Resolve(const base::Context& ctx, Request request, Resolution* out) {
  request.CachePolicy = kCachePersistentConfig;
  persistentDependencyState* state = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = states_[request.Dependency];
    if (!slot) slot = std::make_unique<persistentDependencyState>();
    state = slot.get();
  }
  std::lock_guard state_lock(state->mu);
  const uint64_t g = request.Generation;
  if (state->highestGeneration < g) state->highestGeneration = g;
  const std::string fingerprint = cacheFingerprint(request);
  if (g >= state->highestGeneration && state->hasEntry && state->entry.fingerprint == fingerprint &&
      state->entry.generation == g) {
    if (detail::validateRequestCandidate(state->entry.resolution.Path, request).empty()) {
      *out = state->entry.resolution;
      return {};
    }
    state->hasEntry = false;
  }
  base::Error err = resolver_.Resolve(ctx, request, out);
  // A newer generation has been seen: this answer may be stale, so it is
  // neither written nor remembered.
  if (err || g < state->highestGeneration) return err;
  if (out->Path != request.ExplicitPath) {
    if (!write_) {
      return base::Error(std::make_shared<PersistentCommitError>(request.Dependency, base::New("no persistent writer")));
    }
    if (base::Error werr = write_(ctx, request.Dependency, out->Path)) {
      return base::Error(std::make_shared<PersistentCommitError>(request.Dependency, werr));
    }
  }
  state->entry = detail::cacheEntry{fingerprint, g, *out};
  state->hasEntry = true;
  return {};
}

void PersistentCache::Invalidate() {
  std::vector<persistentDependencyState*> states;
  {
    std::lock_guard lock(mu_);
    for (auto& [dependency, state] : states_) states.push_back(state.get());
  }
  for (persistentDependencyState* state : states) {
    std::lock_guard lock(state->mu);
    state->hasEntry = false;
  }
}

ResolveFunc PersistentCache::AsFunc() {
  return [this](const base::Context& ctx, const Request& request, Resolution* out) {
    return Resolve(ctx, request, out);
  };
}

Discovery::Discovery(LoginShellCollector* collector, const Resolver& resolver, PersistentWriter writer)
    : Collector(collector), resolver_(resolver), memory_(resolver), persistent_(resolver, std::move(writer)) {}

std::unique_ptr<Discovery> NewDiscovery(LoginShellCollector* collector, const Resolver& resolver,
                                        PersistentWriter writer) {
  auto d = std::make_unique<Discovery>(collector != nullptr ? collector : &DefaultLoginShellCollector(), resolver,
                                       std::move(writer));
  d->Now = [] { return base::RealClock().Now(); };
  return d;
}

Discovery::resolved Discovery::resolveAll(const base::Context& ctx, uint64_t generation,
                                          const RequestProvider& provider, bool commit_errors_fatal) {
  resolved result;
  std::vector<Request> requests = provider ? provider() : std::vector<Request>{};
  std::stable_sort(requests.begin(), requests.end(), [](const Request& a, const Request& b) {
    return sortKey(a.Dependency) < sortKey(b.Dependency);
  });
  for (Request& request : requests) {
    request.Generation = generation;
    Resolution res;
    base::Error err;
    if (request.CachePolicy == kCacheMemory) {
      err = memory_.Resolve(ctx, request, &res);
    } else if (request.CachePolicy == kCachePersistentConfig) {
      err = persistent_.Resolve(ctx, request, &res);
    } else {
      LoginShellCollector* collector = Collector;
      err = NewResolver([collector] { return collector->Snapshot(); }).Resolve(ctx, request, &res);
    }
    if (err || res.Status != kStatusResolved) result.failed = true;
    result.records.push_back(reportResolution(res, 0));
    if (commit_errors_fatal && base::As<PersistentCommitError>(err) != nullptr) {
      result.err = err;
      return result;
    }
  }
  return result;
}

base::Result<RefreshResult> Discovery::Refresh(const base::Context& ctx) {
  if (Collector == nullptr) return base::New("executable discovery is not configured");
  const LoginShellOutcome login = Collector->collect(ctx);
  memory_.Invalidate();
  persistent_.Invalidate();
  if (OnInvalidate) OnInvalidate();
  resolved all = resolveAll(ctx, login.Refresh.Generation, RefreshRequests ? RefreshRequests : Requests, true);
  if (all.err) return all.err;
  RefreshResult result;
  result.Status = login.Err || all.failed ? "partial" : "ok";
  result.Generation = static_cast<int64_t>(login.Refresh.Generation);
  const base::Time now = (Now ? Now() : base::RealClock().Now()).UTC();
  result.RefreshedAt = base::Time::Unix(now.UnixSeconds()).FormatRFC3339();
  result.LoginShellPath = {login.Refresh.Status, login.Refresh.Directories, login.Refresh.WarningCode};
  result.Dependencies = std::move(all.records);
  return result;
}

Discovery::Inspection Discovery::Inspect(const base::Context& ctx) {
  Inspection out;
  if (Collector == nullptr) return out;
  const uint64_t generation = Collector->Generation();
  out.Dependencies = resolveAll(ctx, generation, Requests, false).records;
  for (Resolution& r : out.Dependencies) r.Generation = generation;
  out.LoginShell = Collector->Snapshot();
  return out;
}

std::vector<DependencyCopies> Discovery::InspectCopies(const base::Context&, const std::string& process_path,
                                                       const std::function<bool(const std::string&)>& filter) {
  std::vector<DependencyCopies> out;
  if (Collector == nullptr || !Requests) return out;
  Resolver r;
  r.Identity = resolver_.Identity;  // the current user unless a test stages one
  r.ProcessPath = [process_path] { return process_path; };
  LoginShellCollector* collector = Collector;
  r.LoginShellPath = [collector] { return collector->Snapshot(); };
  for (const Request& request : Requests()) {
    if (filter && !filter(request.Dependency)) continue;
    base::Result<std::vector<ExecutableCopy>> copies = r.Enumerate(request);
    DependencyCopies entry{request.Dependency, {}, copies.error()};
    if (copies) entry.Copies = std::move(*copies);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace corvanta::exefinder
