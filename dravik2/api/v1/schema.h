// Schema identifiers of the top-level records: "dv2.", the record's name in
// lower case with hyphens, ".v" and the version. Each is the only accepted
// value of the record's "schema_version", its first key.
#pragma once

#include <string_view>

namespace dravik2::api::v1 {

inline constexpr std::string_view kCollectionStatusSchema = "dv2.collection-status.v1";
inline constexpr std::string_view kCollectionStatusV2Schema = "dv2.collection-status.v2";
inline constexpr std::string_view kHealthSchema = "dv2.health.v1";
inline constexpr std::string_view kObservationSchema = "dv2.hook-observation.v1";
inline constexpr std::string_view kPendingInteractionCollectionSchema = "dv2.pending-interaction-collection.v1";
inline constexpr std::string_view kPendingInteractionCollectionV2Schema = "dv2.pending-interaction-collection.v2";
inline constexpr std::string_view kPendingInteractionResponseSchema = "dv2.pending-interaction-response.v1";
inline constexpr std::string_view kProviderStatusSchema = "dv2.provider-status.v1";
inline constexpr std::string_view kSessionChangeSnapshotSchema = "dv2.session-change-snapshot.v1";
inline constexpr std::string_view kSessionDetailSchema = "dv2.session-detail.v1";
inline constexpr std::string_view kSessionPageSchema = "dv2.session-page.v1";
inline constexpr std::string_view kSessionStateSchema = "dv2.session-state.v1";
inline constexpr std::string_view kSessionViewSchema = "dv2.session-view.v1";
inline constexpr std::string_view kTranscriptPageSchema = "dv2.transcript-page.v1";
inline constexpr std::string_view kTranscriptReadPageSchema = "dv2.transcript-read-page.v1";
inline constexpr std::string_view kTranscriptResyncSchema = "dv2.transcript-resync.v1";

}  // namespace dravik2::api::v1
