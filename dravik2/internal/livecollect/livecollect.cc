// Snapshot checks, source names, local paths and the registry of local
// source factories.
#include <algorithm>
#include <tuple>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/text/text.h"
#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/livecollect/livecollect.h"

namespace dravik2::livecollect {

namespace {

bool ValidRuntime(const RuntimeRef& r) {
  return domain::ParseAgentSessionID(r.AgentSessionID).ok() && !r.RuntimeID.empty() && r.RuntimeID.size() <= 256 &&
         base::text::ValidUTF8(r.RuntimeID) && r.RuntimeID.find('\0') == std::string::npos &&
         (r.RuntimeKind.empty() || r.RuntimeKind == "process" || r.RuntimeKind == "job" ||
          r.RuntimeKind == "worker") &&
         r.NativeIdentity.size() <= 128 && r.Generation.size() <= 128;
}

}  // namespace

bool ValidSourceName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

base::Error RuntimeSnapshot::Validate() const {
  if (!domain::IsValidAgentKind(AgentKind) || !Runtimes || Runtimes->size() > kMaxRuntimes) {
    return ErrInvalidRuntimeSnapshot;
  }
  // A time in another zone is refused even at the same instant: the store
  // keeps and compares canonical UTC milliseconds.
  if (!CollectedAt.IsZero() && (CollectedAt.zone() != base::Time::Zone::kUTC ||
                                CollectedAt.Before(base::Time::Unix(0)) || CollectedAt.Nanosecond() % 1000000 != 0)) {
    return ErrInvalidRuntimeSnapshot;
  }
  const std::vector<RuntimeRef>& rs = *Runtimes;
  for (size_t i = 0; i < rs.size(); ++i) {
    if (!ValidRuntime(rs[i])) return ErrInvalidRuntimeSnapshot;
    // std::string compares bytewise (as unsigned char).
    if (i > 0 && !(std::tie(rs[i - 1].AgentSessionID, rs[i - 1].RuntimeID) <
                   std::tie(rs[i].AgentSessionID, rs[i].RuntimeID))) {
      return ErrInvalidRuntimeSnapshot;
    }
  }
  return {};
}

std::pair<std::string, bool> LocalPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos ||
      base::path::Clean(path) != path) {
    return {"", false};
  }
  return {std::string(path), true};
}

void LocalSourceRegistry::Register(const std::string& kind, LocalSourceFactory factory) {
  const bool complete = static_cast<bool>(factory);
  factories_.Add(kind, std::move(factory), complete, "livecollect: invalid local source registration for provider %q");
}

LocalSourceFactory LocalSourceRegistry::Factory(const std::string& kind) const {
  const LocalSourceFactory* f = factories_.Lookup(kind);
  return f == nullptr ? nullptr : *f;
}

LocalSourceRegistry& LocalSources() {
  // Never destroyed: a task may still read it while the process exits.
  static auto* registry = new LocalSourceRegistry;
  return *registry;
}

void RegisterLocalSource(const std::string& kind, LocalSourceFactory factory) {
  LocalSources().Register(kind, std::move(factory));
}

}  // namespace dravik2::livecollect
