// A session's transcript as records: items made of content blocks, a tool
// presentation that tells the phone how to show a tool call or result, one
// page of the bridge's projection, and the newest-first read page with its
// scroll anchor and the resync answer that sends a reader back to the start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "dravik2/api/v1/codec.h"
#include "dravik2/api/v1/provider_status.h"
#include "dravik2/internal/domain/model.h"

namespace dravik2::api::v1 {

struct ToolFileChange {
  std::string Path;
  std::string UnifiedDiff;  // never empty

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("path", r.Path);
    v.Text("unified_diff", r.UnifiedDiff);
  }
};

struct ToolQuestion {
  std::string Header;
  std::string Question;
  std::string Answer;
  std::string ID;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("header", r.Header);
    v.Text("question", r.Question);
    v.Text("answer", r.Answer);
    v.Text("id", r.ID);
  }
};

// How the phone shows one tool. No decoder of its own: it is read as part of
// its block, unknown members refused at its level too.
struct ToolPresentation {
  std::string Category;
  std::string DisplayName;
  std::string Target;
  std::optional<uint32_t> ReadLineCount;               // only with "read"; left out when absent
  std::optional<std::vector<ToolFileChange>> Files;    // present, may be empty
  std::optional<std::vector<ToolQuestion>> Questions;  // present; entries only with "question"
  std::string QuestionStatus;  // exactly with "question": "answered", "rejected" or "unanswered"
  bool PermissionRequest = false;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    v.Text("category", r.Category);
    v.Text("display_name", r.DisplayName);
    v.Text("target", r.Target);
    v.Uint32("read_line_count", r.ReadLineCount, kOmitEmpty);
    v.Records("files", r.Files);
    v.Records("questions", r.Questions);
    v.Text("question_status", r.QuestionStatus);
    v.Bool("permission_request", r.PermissionRequest);
  }

  base::Error Validate() const;
};

struct TranscriptContentBlock {
  std::string Type;
  std::string Text;
  std::string ToolName;
  std::string ToolCallID;
  std::string Input;                             // left out when empty
  std::string ToolStatus;                        // "", "failed" or "rejected"; left out when empty
  std::string RejectionSource;                   // left out when empty
  std::optional<ToolPresentation> Presentation;  // only on tool blocks; left out when absent

  static constexpr detail::DecodeSpec kDecode{"decode transcript content block", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    using detail::kRequired;
    v.Text("type", r.Type, kRequired);
    v.Text("text", r.Text, kRequired);
    v.Text("tool_name", r.ToolName, kRequired);
    v.Text("tool_call_id", r.ToolCallID, kRequired);
    v.Text("input", r.Input, kOmitEmpty);
    v.Text("tool_status", r.ToolStatus, kOmitEmpty);
    v.Text("rejection_source", r.RejectionSource, kOmitEmpty);
    v.Record("presentation", r.Presentation, kOmitEmpty);
  }

  base::Error UnmarshalJSON(std::string_view data);
  base::Error Validate() const;
};

struct TranscriptItem {
  std::string ItemID;
  std::string Kind;
  std::string Role;
  std::optional<std::vector<TranscriptContentBlock>> ContentBlocks;  // 1 to 1,024
  uint64_t Revision = 0;
  bool Provisional = false;
  base::Time PresentationAt;
  std::optional<std::vector<std::string>> SourceKinds;  // non-empty, strictly ascending
  std::string OriginKind;                               // left out when empty
  std::string PromptSource;                             // left out when empty
  std::string UserType;                                 // left out when empty
  std::string MessageSource;                            // left out when empty

  static constexpr detail::DecodeSpec kDecode{"decode transcript item", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    using detail::kRequired;
    v.Text("item_id", r.ItemID, kRequired);
    v.Text("kind", r.Kind, kRequired);
    v.Text("role", r.Role, kRequired);
    v.Records("content_blocks", r.ContentBlocks, kRequired);
    v.Uint64("revision", r.Revision, kRequired);
    v.Bool("provisional", r.Provisional, kRequired);
    v.Time("presentation_at", r.PresentationAt, kRequired);
    v.Strings("source_kinds", r.SourceKinds, kRequired);
    v.Text("origin_kind", r.OriginKind, kOmitEmpty);
    v.Text("prompt_source", r.PromptSource, kOmitEmpty);
    v.Text("user_type", r.UserType, kOmitEmpty);
    v.Text("message_source", r.MessageSource, kOmitEmpty);
  }

  base::Error UnmarshalJSON(std::string_view data);
  base::Error Validate() const;
};

// Converted from the internal model, without presentations, and validated.
std::pair<TranscriptItem, base::Error> NewTranscriptItem(const domain::TranscriptItem& item);

struct TranscriptPage {
  std::string SchemaVersion;
  uint64_t ProjectionGeneration = 0;
  uint64_t SnapshotChangeSequence = 0;
  std::string MessageProjectionVersion;  // "g<generation>:<sequence>", or "none" for the empty page
  std::optional<std::vector<TranscriptItem>> Items;
  std::string NextCursor;

  static constexpr detail::DecodeSpec kDecode{"decode transcript page", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Uint64("projection_generation", r.ProjectionGeneration, kRequired);
    v.Uint64("snapshot_change_seq", r.SnapshotChangeSequence, kRequired);
    v.Text("message_projection_version", r.MessageProjectionVersion, kRequired);
    v.Records("items", r.Items, kRequired);
    v.Text("next_cursor", r.NextCursor, kRequired);
  }

  // Decodes without validating.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

std::pair<TranscriptPage, base::Error> NewTranscriptPage(uint64_t generation, uint64_t change_sequence,
                                                         std::string_view version,
                                                         const std::vector<domain::TranscriptItem>& items,
                                                         std::string_view next_cursor);

// One item, by id and revision, at which a reader's scroll position rests.
struct TranscriptScrollAnchor {
  std::string ItemID;
  uint64_t Revision = 0;

  static constexpr detail::DecodeSpec kDecode{"decode transcript scroll anchor", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("item_id", r.ItemID, kRequired);
    v.Uint64("revision", r.Revision, kRequired);
  }

  // Decodes without validating.
  base::Error UnmarshalJSON(std::string_view data);
  base::Error Validate() const;
};

inline constexpr std::string_view kTranscriptReadLatest = "latest";
inline constexpr std::string_view kTranscriptReadOlder = "older";

// A read inside the bridge: the newest items, or older ones continuing from a
// history cursor within one snapshot.
struct TranscriptReadRequest {
  std::string Mode;
  int Limit = 0;  // 1 to 500
  std::string Cursor;
  std::string SnapshotToken;
  std::optional<TranscriptScrollAnchor> Anchor;

  base::Error Validate() const;
};

struct TranscriptReadPage {
  std::string SchemaVersion;
  std::string SessionRef;
  std::string SnapshotToken;
  uint64_t ChangeToken = 0;
  SourceCoverage Coverage;
  std::optional<std::vector<TranscriptItem>> Items;  // oldest first
  std::string OlderCursor;
  bool HasOlder = false;
  std::optional<TranscriptScrollAnchor> Anchor;  // always written, null when absent

  static constexpr detail::DecodeSpec kDecode{"decode transcript read page", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Text("session_ref", r.SessionRef, kRequired);
    v.Text("snapshot_token", r.SnapshotToken, kRequired);
    v.Uint64("change_token", r.ChangeToken, kRequired);
    v.Record("coverage", r.Coverage, kRequired);
    v.Records("items", r.Items, kRequired);
    v.Text("older_cursor", r.OlderCursor, kRequired);
    v.Bool("has_older", r.HasOlder, kRequired);
    v.Record("anchor", r.Anchor, kRequired);
  }

  // At most 33,554,432 bytes; decodes strictly, then validates.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

inline constexpr std::string_view kResyncInvalidCursor = "invalid_cursor";
inline constexpr std::string_view kResyncSourceReplaced = "source_replaced";
inline constexpr std::string_view kResyncSnapshotExpired = "snapshot_expired";

struct TranscriptResync {
  std::string SchemaVersion;
  std::string SessionRef;
  std::string Reason;
  std::string CurrentSnapshotToken;
  uint64_t CurrentChangeToken = 0;

  static constexpr detail::DecodeSpec kDecode{"decode transcript resync", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Text("session_ref", r.SessionRef, kRequired);
    v.Text("reason", r.Reason, kRequired);
    v.Text("current_snapshot_token", r.CurrentSnapshotToken, kRequired);
    v.Uint64("current_change_token", r.CurrentChangeToken, kRequired);
  }

  // At most 16,384 bytes; decodes strictly, then validates.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

namespace detail {
// Earlier presentation time first, then item id in byte order.
int compareTranscriptItems(const TranscriptItem& a, const TranscriptItem& b);
}  // namespace detail

}  // namespace dravik2::api::v1
