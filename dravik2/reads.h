// What the bridge runtime's read surface takes and gives beside the api/v1
// records: the session list request and its stage trace, the outcome of a
// transcript read, the provider lookup, and the second version of a pending
// interaction collection built from the parts of the first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "dravik2/api/v1/pending.h"
#include "dravik2/api/v1/pending_v2.h"
#include "dravik2/api/v1/provider_status.h"
#include "dravik2/api/v1/transcript.h"
#include "dravik2/providerapi/providerapi.h"

namespace dravik2 {

struct SessionListRequest {
  std::string AgentKind;  // "" for every kind
  int Limit = 0;
  std::string Cursor;  // "" for the first page
};

// A plain copy of a SessionListTrace.
struct SessionListTiming {
  int64_t Rows = 0;
  // Stage durations in nanoseconds.
  int64_t Catalog = 0, Fingerprint = 0, Enrich = 0, Status = 0, Workspace = 0, LastMessage = 0, Activity = 0,
          Overlay = 0;
  int64_t StateCacheHit = 0, StateCacheMiss = 0, LastMessageCacheHit = 0, LastMessageCacheMiss = 0,
          FirstInstructionCacheHit = 0, FirstInstructionCacheMiss = 0, GitCacheHit = 0, GitCacheMiss = 0,
          GitProcesses = 0;
};

// Where a session list spent its time; written by the list's workers while
// it runs, read once it has returned.
struct SessionListTrace {
  std::atomic<int64_t> Rows{0};
  std::atomic<int64_t> Catalog{0}, Fingerprint{0}, Enrich{0}, Status{0}, Workspace{0}, LastMessage{0}, Activity{0},
      Overlay{0};
  std::atomic<int64_t> StateCacheHit{0}, StateCacheMiss{0}, LastMessageCacheHit{0}, LastMessageCacheMiss{0},
      FirstInstructionCacheHit{0}, FirstInstructionCacheMiss{0}, GitCacheHit{0}, GitCacheMiss{0}, GitProcesses{0};

  SessionListTiming Timing() const;
};

// A context that carries `trace` to the session list.
base::Context ContextWithSessionListTrace(const base::Context& ctx, std::shared_ptr<SessionListTrace> trace);
// The trace the context carries; null when none.
SessionListTrace* SessionListTraceFromContext(const base::Context& ctx);

// Exactly one of Page and Resync is set on success.
struct TranscriptReadOutcome {
  std::optional<api::v1::TranscriptReadPage> Page;
  std::optional<api::v1::TranscriptResync> Resync;
};

// The second version ("dv2.pending-interaction-collection.v2") of the
// collection made of these parts, validated.
base::Result<api::v1::PendingInteractionCollectionV2> NewPendingInteractionCollectionV2(
    uint64_t state_version, std::string schema_version, std::string session_ref, uint64_t change_token,
    api::v1::SourceCoverage coverage, std::vector<api::v1::PendingInteractionItem> items, bool truncated);

// The first registered provider of the agent kind; null when none.
const providerapi::Provider* LookupProvider(std::string_view agent_kind);

}  // namespace dravik2
