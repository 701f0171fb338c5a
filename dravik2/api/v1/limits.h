// Size limits of the bridge's records, shared by their checks, the loopback API
// and the server's HTTP API. Byte limits count UTF-8 bytes and are inclusive;
// "a count" marks a limit on list entries.
#pragma once

namespace dravik2::api::v1 {

// Record limits.

// source_version of a hook observation, which is required.
inline constexpr int kObservationSourceVersionLimit = 256;
// cwd_summary of a hook observation and of a session summary.
inline constexpr int kObservationCwdSummaryLimit = 2048;
// title of a hook observation and of a session summary.
inline constexpr int kObservationTitleLimit = 1024;
// wait_reason of a hook observation.
inline constexpr int kObservationWaitReasonLimit = 64;
// tool_name of a hook observation.
inline constexpr int kObservationToolNameLimit = 256;
// runtime_id of a hook observation.
inline constexpr int kObservationRuntimeIdLimit = 256;
// The JSON encoding of a pending interaction response.
inline constexpr int kMaxPendingInteractionJsonBytes = 262144;
// Questions of one pending interaction, at least one (a count).
inline constexpr int kMaxPendingQuestions = 16;
// Options of one question (a count).
inline constexpr int kMaxPendingOptionsPerQuestion = 64;
// Each text of a pending interaction: prompts, headers, option labels and descriptions, and the
// scope text of a grant.
inline constexpr int kMaxPendingTextBytes = 4096;
// Interactions in one pending interaction collection, versions 1 and 2 (a count).
inline constexpr int kMaxPendingInteractions = 32;
// The JSON encoding of a pending interaction collection.
inline constexpr int kMaxPendingInteractionCollectionJsonBytes = 524288;
// markdown of a plan approval.
inline constexpr int kMaxPendingPlanBytes = 65536;
// The JSON encoding of a version 2 collection status and of a provider status response.
inline constexpr int kMaxReadStatusJsonBytes = 262144;
// space_name of a session summary.
inline constexpr int kMaxSpaceNameBytes = 256;
// The JSON encoding of a session change snapshot.
inline constexpr int kMaxSessionChangeSnapshotJsonBytes = 16384;
// last_message_preview, first_instruction and activity_summary of a session summary.
inline constexpr int kMaxLastMessagePreviewBytes = 512;
// workspace_name of a session summary.
inline constexpr int kMaxWorkspaceNameBytes = 256;
// repo_branch of a session summary.
inline constexpr int kMaxRepoBranchBytes = 256;
// worktree_name of a session summary.
inline constexpr int kMaxWorktreeNameBytes = 256;
// Items of one transcript page, and the largest limit of a transcript read (a count).
inline constexpr int kMaxTranscriptPageItems = 500;
// The JSON encoding of a transcript read page (32 MiB).
inline constexpr int kMaxTranscriptPageJsonBytes = 33554432;
// The JSON encoding of a transcript resync.
inline constexpr int kMaxTranscriptResyncJsonBytes = 16384;
// An origin server id.
inline constexpr int kMaxOriginServerIdBytes = 128;
// An agent session id.
inline constexpr int kMaxAgentSessionIdBytes = 4096;
// Sources of one collection status (a count).
inline constexpr int kMaxCollectionSources = 16;
// The new title of a session rename, which is at least one byte and not only white space.
inline constexpr int kMaxSessionTitleBytes = 256;
// request_id of a session resume request, at least one byte.
inline constexpr int kMaxResumeRequestIdBytes = 128;
// The request body of a session rename or resume sent to the HTTP API.
inline constexpr int kMaxSessionManagementBodyBytes = 4096;

// Field limits and page sizes of the read records.

// Sessions in one page of a session listing when the request gives no limit (a default).
inline constexpr int kDefaultSessionPageItems = 100;
// Items in one transcript page when the read gives no limit (a default).
inline constexpr int kDefaultTranscriptPageItems = 100;
// source of a collection source status, at least one byte.
inline constexpr int kMaxCollectionSourceBytes = 32;
// The largest limit of a session listing (a count; the smallest is 1).
inline constexpr int kMaxSessionPageItems = 500;
// A continuation cursor: next_cursor of a session page, the cursor of a session listing,
// older_cursor of a transcript read page and the cursor of a transcript read.
inline constexpr int kMaxCursorBytes = 8192;
// A transcript snapshot token: snapshot_token of a read page, current_snapshot_token of a resync,
// and the token of a read.
inline constexpr int kMaxSnapshotTokenBytes = 512;
// source_revision of a source coverage.
inline constexpr int kMaxReadOpaqueBytes = 256;
// detail_code of a source coverage and of a provider status.
inline constexpr int kMaxReadDetailCodeBytes = 128;
// Providers in one provider status response (a count).
inline constexpr int kMaxProviderStatuses = 16;
// Runtimes, and separately active tools, of one session detail (a count).
inline constexpr int kMaxSessionDetailEntries = 256;
// call_id and name of an active tool call, turn_id of the current turn, and wait_reason of a
// runtime.
inline constexpr int kMaxDetailOpaqueBytes = 256;
// value of a metadata value.
inline constexpr int kMaxDetailMetadataBytes = 2048;
// The hexadecimal digest in a runtime's runtime_id ("rt_" and 32 hexadecimal digits) and
// native_identity ("id_" and 32 hexadecimal digits); an exact length in characters.
inline constexpr int kDetailDigestHexLength = 32;
// item_id of a transcript item and of a scroll anchor.
inline constexpr int kMaxTranscriptItemIdBytes = 128;
// Content blocks of one transcript item, at least one (a count).
inline constexpr int kMaxTranscriptContentBlocks = 1024;
// Each entry of source_kinds of a transcript item.
inline constexpr int kMaxTranscriptSourceKindBytes = 64;
// text and input of a content block (1 MiB).
inline constexpr int kMaxTranscriptTextBytes = 1048576;
// tool_name of a content block.
inline constexpr int kMaxTranscriptToolNameBytes = 1024;
// tool_call_id of a content block.
inline constexpr int kMaxTranscriptToolCallIdBytes = 4096;
// origin_kind, prompt_source and user_type of a transcript item.
inline constexpr int kMaxTranscriptProvenanceBytes = 256;
// Each reference of a pending interaction: interaction id, runtime id, source revision, request
// ref, and the refs of questions, options, decisions, fields and choices.
inline constexpr int kMaxPendingReferenceBytes = 256;
// Each id that the agent itself gave: native_call_id, provider_question_id, provider_field_id.
inline constexpr int kMaxPendingNativeIdBytes = 4096;
// session_ref of a pending interaction response.
inline constexpr int kMaxPendingSessionRefBytes = 8192;
// The JSON encoding of one tool presentation; each of its texts (target, file path, unified diff,
// question header, question, answer) is bounded by the same number, and its display_name by 1024
// bytes.
inline constexpr int kMaxToolPresentationJsonBytes = 1048576;

}  // namespace dravik2::api::v1
