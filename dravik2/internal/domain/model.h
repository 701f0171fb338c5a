// The bridge's internal model of agent sessions: what the providers produce
// from an agent's files and hooks, what the live and durable stores keep, and
// what the record constructors of api/v1 turn into JSON records. Plain
// records without behaviour, copied by value between layers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"
#include "dravik2/internal/domain/identity.h"

namespace dravik2::domain {

// Text kinds with fixed vocabularies.

using Freshness = std::string;
inline constexpr std::string_view kFreshnessFresh = "fresh";
inline constexpr std::string_view kFreshnessStale = "stale";
inline constexpr std::string_view kFreshnessUnknown = "unknown";

using EvidenceClass = std::string;
inline constexpr std::string_view kEvidenceDirectCurrent = "direct_current";
inline constexpr std::string_view kEvidenceDirectBoundary = "direct_boundary";
inline constexpr std::string_view kEvidenceDerived = "derived";
inline constexpr std::string_view kEvidenceUnknown = "unknown";

using CollectionResult = std::string;
inline constexpr std::string_view kCollectionNeverRun = "never_run";
inline constexpr std::string_view kCollectionComplete = "complete";
inline constexpr std::string_view kCollectionPartial = "partial";
inline constexpr std::string_view kCollectionFailed = "failed";

using ContentVerdict = std::string;
inline constexpr std::string_view kContentPresent = "present";
inline constexpr std::string_view kContentAbsent = "absent";
inline constexpr std::string_view kContentUndetermined = "undetermined";

using TranscriptItemKind = std::string;
inline constexpr std::string_view kItemUser = "user";
inline constexpr std::string_view kItemAssistant = "assistant";
inline constexpr std::string_view kItemSystem = "system";
inline constexpr std::string_view kItemError = "error";
inline constexpr std::string_view kItemUnknown = "unknown";
inline constexpr std::string_view kItemQuestion = "question";
inline constexpr std::string_view kItemPermission = "permission";
inline constexpr std::string_view kItemElicitation = "elicitation";
inline constexpr std::string_view kItemToolCall = "tool_call";
inline constexpr std::string_view kItemToolResult = "tool_result";

// Outcome of a tool result block; empty when it succeeded.
using ToolStatus = std::string;
inline constexpr std::string_view kToolStatusFailed = "failed";
inline constexpr std::string_view kToolStatusRejected = "rejected";

// Who rejected a tool use; empty when nobody did.
using RejectionSource = std::string;
inline constexpr std::string_view kRejectionRule = "rule";
inline constexpr std::string_view kRejectionUser = "user";
inline constexpr std::string_view kRejectionHook = "hook";
inline constexpr std::string_view kRejectionMode = "mode";
inline constexpr std::string_view kRejectionClassifier = "classifier";
inline constexpr std::string_view kRejectionSafetyCheck = "safety_check";

// Where a message came from; may be empty.
using MessageSource = std::string;
inline constexpr std::string_view kMessageHumanTyped = "human_typed";
inline constexpr std::string_view kMessageHumanQueued = "human_queued";
inline constexpr std::string_view kMessageAssistant = "assistant";
inline constexpr std::string_view kMessageToolResult = "tool_result";
inline constexpr std::string_view kMessageSystemPrompt = "system_prompt";
inline constexpr std::string_view kMessageMeta = "meta";
inline constexpr std::string_view kMessageTaskNotification = "task_notification";
inline constexpr std::string_view kMessageAgentPeer = "agent_peer";

// Vocabularies carried as plain texts.
inline constexpr std::string_view kRuntimeKindJob = "job";
inline constexpr std::string_view kRuntimeKindWorker = "worker";
inline constexpr std::string_view kRuntimeKindProcess = "process";

inline constexpr std::string_view kActivityIdle = "idle";
inline constexpr std::string_view kActivityWaiting = "waiting";
inline constexpr std::string_view kActivityWorking = "working";

inline constexpr std::string_view kCorrelationExact = "exact";
inline constexpr std::string_view kCorrelationAnonymous = "anonymous";

inline constexpr std::string_view kRelationKindNone = "none";
inline constexpr std::string_view kRelationKindParent = "parent";
inline constexpr std::string_view kRelationStatusNone = "none";
inline constexpr std::string_view kRelationStatusResolved = "resolved";
inline constexpr std::string_view kRelationStatusUnresolved = "unresolved";
inline constexpr std::string_view kRelationStatusSelf = "self";
inline constexpr std::string_view kRelationStatusCycle = "cycle";

inline constexpr std::string_view kProvenanceUnknown = "unknown";
inline constexpr std::string_view kProvenanceProviderHook = "provider_hook";
inline constexpr std::string_view kProvenanceProviderRuntime = "provider_runtime";
inline constexpr std::string_view kProvenanceProviderArtifact = "provider_artifact";

inline constexpr std::string_view kCapabilityUnknown = "unknown";
inline constexpr std::string_view kCapabilitySupported = "supported";
inline constexpr std::string_view kCapabilityUnsupported = "unsupported";

inline constexpr std::string_view kPrivacyUnknown = "unknown";
inline constexpr std::string_view kPrivacyPlain = "plain";
inline constexpr std::string_view kPrivacyBasename = "basename";
inline constexpr std::string_view kPrivacyRedacted = "redacted";
inline constexpr std::string_view kPrivacyOpaqueDigest = "opaque_digest";
inline constexpr std::string_view kPrivacySanitizedURL = "sanitized_url";

inline constexpr std::string_view kTitleSourceAgent = "agent";
inline constexpr std::string_view kTitleSourceFallback = "fallback";
inline constexpr std::string_view kTitleSourceCorvanta = "corvanta";

inline constexpr std::string_view kWaitReasonOther = "other";
inline constexpr std::string_view kWaitReasonQuestion = "question";
inline constexpr std::string_view kWaitReasonPermission = "permission";
inline constexpr std::string_view kWaitReasonElicitation = "elicitation";

inline constexpr std::string_view kRuntimeCoverageComplete = "complete";
inline constexpr std::string_view kRuntimeCoveragePartial = "partial";
inline constexpr std::string_view kRuntimeCoverageUnknown = "unknown";

inline constexpr std::string_view kTerminalStatusFailed = "failed";
inline constexpr std::string_view kTerminalStatusCompleted = "completed";

inline constexpr std::string_view kToolEventBegin = "begin";
inline constexpr std::string_view kToolEventEnd = "end";

inline constexpr std::string_view kBlockText = "text";
inline constexpr std::string_view kBlockThinking = "thinking";
inline constexpr std::string_view kBlockToolCall = "tool_call";
inline constexpr std::string_view kBlockToolResult = "tool_result";
inline constexpr std::string_view kBlockError = "error";
inline constexpr std::string_view kBlockSystem = "system";
inline constexpr std::string_view kBlockUnknown = "unknown";

// Records.

// One entry of the session catalogue.
struct SessionSummary {
  SessionIdentity Identity;
  std::string Title;
  std::string TitleSource;
  std::string CwdSummary;
  base::Time FirstObservedAt;
  base::Time LastActivityAt;
  uint64_t IdentityRevision = 0;
  uint64_t StateVersion = 0;
  std::string MessageProjectionVersion;
  domain::Freshness StateFreshness;
};

struct SessionPage {
  uint64_t CatalogChangeSequence = 0;
  std::vector<SessionSummary> Sessions;
  std::string NextCursor;
};

struct PageRequest {
  int Limit = 0;
  std::string Cursor;  // empty for the first page
};
using TranscriptPageRequest = PageRequest;

struct SessionFilter {
  domain::AgentKind AgentKind;  // empty for all kinds
};

// The live state of one session.
struct SessionState {
  domain::GlobalSessionID GlobalSessionID;
  uint64_t StateVersion = 0;
  bool Working = false;
  bool NeedsUser = false;
  bool Idle = false;
  bool Sleeping = false;
  std::vector<std::string> WaitReasons;
  std::vector<std::string> WorkingRuntimeIDs;
  std::vector<std::string> WaitingRuntimeIDs;
  std::vector<std::string> IdleRuntimeIDs;
  std::vector<std::string> SleepingRuntimeIDs;
  bool Unattributed = false;
  domain::Freshness Freshness;
  domain::EvidenceClass EvidenceClass;
  std::string RuntimeCoverage;
  std::string TerminalStatus;
};

struct RuntimeIdentity {
  std::string RuntimeID;       // "rt_" and 32 hexadecimal digits
  domain::AgentKind Provider;
  std::string Kind;            // runtime kind
  std::string NativeIdentity;  // "id_" and 32 hexadecimal digits
  std::string Generation;      // "started:" and a decimal count
};

struct RuntimeDetail {
  RuntimeIdentity Identity;
  std::string Activity;
  std::string WaitReason;
  base::Time ObservedAt;
};

struct ToolCall {
  std::string CallID;
  std::string Name;
  base::Time StartedAt;
  std::string CorrelationQuality;
};

struct TurnCorrelation {
  std::string TurnID;
  base::Time ObservedAt;
};

struct SessionRelation {
  std::string Kind;
  std::string Status;
  std::string ParentSessionRef;
};

// One metadata fact. Nobody observed the unknown value: empty value, the four
// texts "unknown" and the time 1970-01-01T00:00:00Z.
struct MetadataValue {
  std::string Value;
  std::string Provenance;
  domain::Freshness Freshness;
  std::string Capability;
  std::string Privacy;
  base::Time ObservedAt;
};

struct SessionMetadata {
  MetadataValue Model;
  MetadataValue ProviderVersion;
  MetadataValue Repository;
  MetadataValue Branch;
  MetadataValue Worktree;
};

// The detail of one session; the last four fields stay inside the bridge.
struct SessionDetail {
  std::string GlobalSessionID;
  uint64_t DetailVersion = 0;
  std::vector<RuntimeDetail> Runtimes;
  std::vector<ToolCall> ActiveTools;
  std::optional<TurnCorrelation> CurrentTurn;
  SessionRelation Relation;
  SessionMetadata Metadata;
  domain::AgentSessionID HierarchyParentSessionID;
  base::Time HierarchyObservedAt;
  std::string PendingInteractionJSON;
  base::Time PendingInteractionObservedAt;
};

// One change to a session's detail, applied by the live store.
struct DetailUpdate {
  std::string DeliveryID;  // at most 128 bytes; a repeat is applied once
  domain::AgentKind AgentKind;
  domain::AgentSessionID AgentSessionID;
  base::Time ObservedAt;
  std::string ToolEvent;
  std::string ToolCallID;
  std::string ToolName;
  std::string TurnID;
  bool ClearCurrentTurn = false;
  bool ClearProviderVersion = false;
  bool ClearParentSessionID = false;
  std::string ParentSessionID;
  std::optional<bool> CatalogVisible;
  std::string Title;        // at most 1,024 bytes
  std::string TitleSource;  // requires a title
  SessionMetadata Metadata;
  std::string PendingInteractionJSON;
  bool ClearPendingInteraction = false;
};

struct ContentBlock {
  std::string Type;
  std::string Text;
  std::string ToolName;
  std::string ToolCallID;
  std::string Input;
  domain::ToolStatus ToolStatus;
  domain::RejectionSource RejectionSource;
};

// One item of a session's transcript.
struct TranscriptItem {
  std::string ItemID;
  TranscriptItemKind Kind;
  std::string Role;  // "user", "assistant", "system", "tool" or empty
  std::vector<ContentBlock> ContentBlocks;
  uint64_t Revision = 0;
  bool Provisional = false;
  base::Time PresentationAt;
  std::vector<std::string> SourceKinds;
  std::string OriginKind;
  std::string PromptSource;
  std::string UserType;
  domain::MessageSource MessageSource;
};

// The content gate's finding for one session.
struct ContentEvidence {
  ContentVerdict Verdict;
  std::string Reason;  // a machine reason code
  bool SourcePresent = false;
};

struct CollectionSourceStatus {
  std::string Source;
  std::optional<base::Time> LastAttemptAt;
  std::optional<base::Time> LastSuccessAt;
  CollectionResult Result;
};

struct CollectionStatus {
  std::vector<CollectionSourceStatus> Sources;
};

// The transcript notice of a context compaction: "Context compacted", with
// the trigger ("auto", "manual" or empty) and the token counts when known.
std::string CompactionText(std::string_view trigger, int64_t tokens_before, int64_t tokens_after);

}  // namespace dravik2::domain
