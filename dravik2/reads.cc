#include "dravik2/reads.h"

#include "dravik2/internal/providerregistry/registry.h"

namespace dravik2 {
namespace {

// Never destroyed: a background request may still look the key up at exit.
const base::ContextKey& traceKey() {
  static const base::ContextKey* key = new base::ContextKey();
  return *key;
}

}  // namespace

SessionListTiming SessionListTrace::Timing() const {
  SessionListTiming t;
  t.Rows = Rows.load();
  t.Catalog = Catalog.load();
  t.Fingerprint = Fingerprint.load();
  t.Enrich = Enrich.load();
  t.Status = Status.load();
  t.Workspace = Workspace.load();
  t.LastMessage = LastMessage.load();
  t.Activity = Activity.load();
  t.Overlay = Overlay.load();
  t.StateCacheHit = StateCacheHit.load();
  t.StateCacheMiss = StateCacheMiss.load();
  t.LastMessageCacheHit = LastMessageCacheHit.load();
  t.LastMessageCacheMiss = LastMessageCacheMiss.load();
  t.FirstInstructionCacheHit = FirstInstructionCacheHit.load();
  t.FirstInstructionCacheMiss = FirstInstructionCacheMiss.load();
  t.GitCacheHit = GitCacheHit.load();
  t.GitCacheMiss = GitCacheMiss.load();
  t.GitProcesses = GitProcesses.load();
  return t;
}

base::Context ContextWithSessionListTrace(const base::Context& ctx, std::shared_ptr<SessionListTrace> trace) {
  return base::WithValue(ctx, traceKey(), std::move(trace));
}

SessionListTrace* SessionListTraceFromContext(const base::Context& ctx) {
  const auto* trace = ctx.Value<std::shared_ptr<SessionListTrace>>(traceKey());
  return trace ? trace->get() : nullptr;
}

base::Result<api::v1::PendingInteractionCollectionV2> NewPendingInteractionCollectionV2(
    uint64_t state_version, std::string schema_version, std::string session_ref, uint64_t change_token,
    api::v1::SourceCoverage coverage, std::vector<api::v1::PendingInteractionItem> items, bool truncated) {
  api::v1::PendingInteractionCollection source;
  source.SchemaVersion = std::move(schema_version);
  source.SessionRef = std::move(session_ref);
  source.ChangeToken = change_token;
  source.Coverage = std::move(coverage);
  source.Interactions = std::move(items);
  source.Truncated = truncated;
  // The conversion validates what it builds.
  auto [out, err] = api::v1::NewPendingInteractionCollectionV2(source, state_version);
  if (err) return err;
  return std::move(out);
}

const providerapi::Provider* LookupProvider(std::string_view agent_kind) {
  return providerregistry::Lookup(agent_kind);
}

}  // namespace dravik2
