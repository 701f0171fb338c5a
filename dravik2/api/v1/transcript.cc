#include "dravik2/api/v1/transcript.h"

#include <algorithm>
#include <unordered_set>

#include "base/format/format.h"
#include "dravik2/api/v1/limits.h"
#include "dravik2/api/v1/schema.h"
#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/identity/identity.h"

namespace dravik2::api::v1 {

namespace {

using detail::validDisplayAPI;
using detail::validOpaqueAPI;
using detail::validReadOpaqueOptional;

constexpr size_t kText = kMaxTranscriptTextBytes;
constexpr size_t kPresentationText = kMaxToolPresentationJsonBytes;

bool validOptionalOpaque(std::string_view text, size_t max) { return text.empty() || validOpaqueAPI(text, max); }

TranscriptItem convertItem(const domain::TranscriptItem& in) {
  TranscriptItem out;
  out.ItemID = in.ItemID;
  out.Kind = in.Kind;
  out.Role = in.Role;
  out.ContentBlocks.emplace();
  out.ContentBlocks->reserve(in.ContentBlocks.size());
  for (const domain::ContentBlock& b : in.ContentBlocks) {
    out.ContentBlocks->push_back(
        {b.Type, b.Text, b.ToolName, b.ToolCallID, b.Input, b.ToolStatus, b.RejectionSource, std::nullopt});
  }
  out.Revision = in.Revision;
  out.Provisional = in.Provisional;
  out.PresentationAt = in.PresentationAt;
  out.SourceKinds = in.SourceKinds;
  out.OriginKind = in.OriginKind;
  out.PromptSource = in.PromptSource;
  out.UserType = in.UserType;
  out.MessageSource = in.MessageSource;
  return out;
}

}  // namespace

base::Error ToolPresentation::Validate() const {
  if (!detail::oneOf(Category,
                     {"edit", "read", "todo", "other", "search", "command", "approval", "question", "subagent"}) ||
      !validDisplayAPI(DisplayName, 1024) || !validDisplayAPI(Target, kPresentationText) || !Files || !Questions) {
    return base::New("invalid tool presentation");
  }
  const bool question = Category == "question";
  if (QuestionStatus.empty() == question ||
      (question && !detail::oneOf(QuestionStatus, {"answered", "rejected", "unanswered"})) ||
      (!question && !Questions->empty()) || (ReadLineCount && Category != "read")) {
    return base::New("invalid tool presentation category fields");
  }
  for (const ToolFileChange& f : *Files) {
    if (!validDisplayAPI(f.Path, kPresentationText) || f.UnifiedDiff.empty() ||
        !validDisplayAPI(f.UnifiedDiff, kPresentationText)) {
      return base::New("invalid tool presentation file change");
    }
  }
  for (const ToolQuestion& q : *Questions) {
    if (!validDisplayAPI(q.Header, kPresentationText) || !validDisplayAPI(q.Question, kPresentationText) ||
        !validDisplayAPI(q.Answer, kPresentationText)) {
      return base::New("invalid tool presentation question");
    }
  }
  if (!detail::encodesWithin(*this, kMaxToolPresentationJsonBytes))
    return base::New("tool presentation exceeds JSON byte limit");
  return {};
}

base::Error TranscriptContentBlock::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }

base::Error TranscriptContentBlock::Validate() const {
  if (!detail::oneOf(Type, {domain::kBlockText, domain::kBlockError, domain::kBlockSystem, domain::kBlockUnknown,
                            domain::kBlockThinking, domain::kBlockToolCall, domain::kBlockToolResult})) {
    return base::New("invalid transcript content block type");
  }
  if (!validDisplayAPI(Text, kText) || !validDisplayAPI(ToolName, kMaxTranscriptToolNameBytes) ||
      !validDisplayAPI(ToolCallID, kMaxTranscriptToolCallIdBytes) || !validDisplayAPI(Input, kText) ||
      (Text.empty() && ToolName.empty() && ToolCallID.empty() && Input.empty())) {
    return base::New("invalid transcript content block");
  }
  const bool status_known = detail::oneOf(ToolStatus, {"", domain::kToolStatusFailed, domain::kToolStatusRejected});
  const bool source_known = detail::oneOf(
      RejectionSource, {"", domain::kRejectionRule, domain::kRejectionUser, domain::kRejectionHook,
                        domain::kRejectionMode, domain::kRejectionClassifier, domain::kRejectionSafetyCheck});
  const bool consistent = (!ToolStatus.empty() || RejectionSource.empty()) &&
                          (ToolStatus.empty() || Type == domain::kBlockToolResult) &&
                          (ToolStatus != domain::kToolStatusFailed || RejectionSource.empty());
  if (!status_known || !source_known || !consistent) {
    return base::New("invalid transcript content block tool outcome");
  }
  if (Presentation) {
    if (Type != domain::kBlockToolCall && Type != domain::kBlockToolResult) {
      return base::New("transcript content block presentation on a non-tool block");
    }
    return Presentation->Validate();
  }
  return {};
}

base::Error TranscriptItem::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }

base::Error TranscriptItem::Validate() const {
  const size_t provenance = kMaxTranscriptProvenanceBytes;
  if (!validOpaqueAPI(ItemID, kMaxTranscriptItemIdBytes) ||
      !detail::oneOf(Kind, {domain::kItemUser, domain::kItemAssistant, domain::kItemSystem, domain::kItemError,
                            domain::kItemUnknown, domain::kItemQuestion, domain::kItemPermission,
                            domain::kItemElicitation, domain::kItemToolCall, domain::kItemToolResult}) ||
      !detail::oneOf(Role, {"", "user", "assistant", "system", "tool"}) || !ContentBlocks || ContentBlocks->empty() ||
      ContentBlocks->size() > static_cast<size_t>(kMaxTranscriptContentBlocks) || Revision == 0 ||
      !detail::canonicalAPITime(PresentationAt) || !SourceKinds || SourceKinds->empty() ||
      !detail::canonicalStrings(*SourceKinds) || !validOptionalOpaque(OriginKind, provenance) ||
      !validOptionalOpaque(PromptSource, provenance) || !validOptionalOpaque(UserType, provenance) ||
      !detail::oneOf(MessageSource,
                     {"", domain::kMessageHumanTyped, domain::kMessageHumanQueued, domain::kMessageAssistant,
                      domain::kMessageToolResult, domain::kMessageSystemPrompt, domain::kMessageMeta,
                      domain::kMessageTaskNotification, domain::kMessageAgentPeer})) {
    return base::New("invalid transcript item");
  }
  for (const TranscriptContentBlock& b : *ContentBlocks) {
    if (base::Error e = b.Validate()) return e;
  }
  for (const std::string& k : *SourceKinds) {
    if (!validOpaqueAPI(k, kMaxTranscriptSourceKindBytes)) return base::New("invalid transcript source kind");
  }
  return {};
}

std::pair<TranscriptItem, base::Error> NewTranscriptItem(const domain::TranscriptItem& item) {
  TranscriptItem out = convertItem(item);
  base::Error err = out.Validate();
  return {std::move(out), std::move(err)};
}

base::Error TranscriptPage::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }

base::Result<std::string> TranscriptPage::MarshalJSON() const { return detail::Marshal(*this); }

base::Error TranscriptPage::Validate() const {
  if (SchemaVersion != kTranscriptPageSchema || !Items ||
      Items->size() > static_cast<size_t>(kMaxTranscriptPageItems) ||
      NextCursor.size() > static_cast<size_t>(kMaxCursorBytes)) {
    return base::New("invalid transcript page");
  }
  if (ProjectionGeneration != 0 && SnapshotChangeSequence != 0) {
    if (MessageProjectionVersion != base::Sprintf("g%d:%d", ProjectionGeneration, SnapshotChangeSequence)) {
      return base::New("invalid transcript projection version");
    }
  } else if (ProjectionGeneration != 0 || SnapshotChangeSequence != 0 || MessageProjectionVersion != "none" ||
             !Items->empty() || !NextCursor.empty()) {
    return base::New("invalid empty transcript page");
  }
  for (const TranscriptItem& item : *Items) {
    if (base::Error e = item.Validate()) return e;
  }
  if (!detail::encodesWithin(*this, kMaxTranscriptPageJsonBytes))
    return base::New("transcript page exceeds JSON byte limit");
  return {};
}

std::pair<TranscriptPage, base::Error> NewTranscriptPage(uint64_t generation, uint64_t change_sequence,
                                                         std::string_view version,
                                                         const std::vector<domain::TranscriptItem>& items,
                                                         std::string_view next_cursor) {
  TranscriptPage out;
  out.SchemaVersion = std::string(kTranscriptPageSchema);
  out.ProjectionGeneration = generation;
  out.SnapshotChangeSequence = change_sequence;
  out.MessageProjectionVersion = std::string(version);
  out.Items.emplace();
  out.Items->reserve(items.size());
  for (const domain::TranscriptItem& item : items) out.Items->push_back(convertItem(item));
  out.NextCursor = std::string(next_cursor);
  base::Error err = out.Validate();
  return {std::move(out), std::move(err)};
}

base::Error TranscriptScrollAnchor::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }

base::Error TranscriptScrollAnchor::Validate() const {
  if (!validOpaqueAPI(ItemID, kMaxTranscriptItemIdBytes) || Revision == 0) {
    return base::New("invalid transcript scroll anchor");
  }
  return {};
}

base::Error TranscriptReadRequest::Validate() const {
  if (Limit < 1 || Limit > kMaxTranscriptPageItems) return base::New("invalid transcript read limit");
  if (Mode == kTranscriptReadLatest) {
    if (!Cursor.empty() || !SnapshotToken.empty() || Anchor) {
      return base::New("latest transcript request cannot carry history state");
    }
    return {};
  }
  if (Mode == kTranscriptReadOlder) {
    if (Cursor.empty() || !validReadOpaqueOptional(Cursor, kMaxCursorBytes) || SnapshotToken.empty() ||
        !validReadOpaqueOptional(SnapshotToken, kMaxSnapshotTokenBytes) || !Anchor) {
      return base::New("older transcript request requires cursor, snapshot, and anchor");
    }
    return Anchor->Validate();
  }
  return base::New("invalid transcript read mode");
}

namespace detail {

int compareTranscriptItems(const TranscriptItem& a, const TranscriptItem& b) {
  if (a.PresentationAt.Before(b.PresentationAt)) return -1;
  if (b.PresentationAt.Before(a.PresentationAt)) return 1;
  return a.ItemID.compare(b.ItemID);
}

}  // namespace detail

base::Error TranscriptReadPage::UnmarshalJSON(std::string_view data) {
  if (data.size() > static_cast<size_t>(kMaxTranscriptPageJsonBytes)) {
    return base::New("transcript read page exceeds JSON byte limit");
  }
  if (base::Error e = detail::DecodeRecord(data, *this)) return e;
  return Validate();
}

base::Result<std::string> TranscriptReadPage::MarshalJSON() const { return detail::Marshal(*this); }

base::Error TranscriptReadPage::Validate() const {
  if (SchemaVersion != kTranscriptReadPageSchema || ChangeToken == 0 || !Items ||
      Items->size() > static_cast<size_t>(kMaxTranscriptPageItems) ||
      !validReadOpaqueOptional(OlderCursor, kMaxCursorBytes)) {
    return base::New("invalid transcript read page");
  }
  if (base::Result<domain::SessionIdentity> id = identity::DecodeSessionRef(SessionRef); !id) {
    return base::New("invalid transcript session reference");
  }
  if (base::Error e = Coverage.Validate()) return e;
  if (Coverage.Status != kCoverageUnavailable) {
    if (SnapshotToken.empty() || !validReadOpaqueOptional(SnapshotToken, kMaxSnapshotTokenBytes)) {
      return base::New("available transcript requires a snapshot token");
    }
  } else if (!SnapshotToken.empty() || !Items->empty() || !OlderCursor.empty() || HasOlder || Anchor) {
    return base::New("unavailable transcript cannot carry source data");
  }
  if (HasOlder == OlderCursor.empty()) return base::New("transcript history cursor mismatch");
  if (HasOlder && !Anchor) return base::New("transcript history requires a scroll anchor");
  if (Anchor) {
    if (base::Error e = Anchor->Validate()) return e;
  } else if (!Items->empty()) {
    return base::New("non-empty transcript requires a scroll anchor");
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(Items->size());
  for (size_t i = 0; i < Items->size(); ++i) {
    const TranscriptItem& item = (*Items)[i];
    if (base::Error e = item.Validate()) return e;
    if (!seen.insert(item.ItemID).second) return base::New("duplicate transcript item");
    if (i > 0 && detail::compareTranscriptItems((*Items)[i - 1], item) >= 0) {
      return base::New("transcript items are not in stable ascending order");
    }
  }
  if (!detail::encodesWithin(*this, kMaxTranscriptPageJsonBytes)) {
    return base::New("transcript read page exceeds JSON byte limit");
  }
  return {};
}

base::Error TranscriptResync::UnmarshalJSON(std::string_view data) {
  if (data.size() > static_cast<size_t>(kMaxTranscriptResyncJsonBytes)) {
    return base::New("transcript resync exceeds JSON byte limit");
  }
  if (base::Error e = detail::DecodeRecord(data, *this)) return e;
  return Validate();
}

base::Result<std::string> TranscriptResync::MarshalJSON() const { return detail::Marshal(*this); }

base::Error TranscriptResync::Validate() const {
  if (SchemaVersion != kTranscriptResyncSchema || CurrentSnapshotToken.empty() ||
      !validReadOpaqueOptional(CurrentSnapshotToken, kMaxSnapshotTokenBytes) || CurrentChangeToken == 0) {
    return base::New("invalid transcript resync");
  }
  if (base::Result<domain::SessionIdentity> id = identity::DecodeSessionRef(SessionRef); !id) {
    return base::New("invalid transcript session reference");
  }
  if (!detail::oneOf(Reason, {kResyncInvalidCursor, kResyncSourceReplaced, kResyncSnapshotExpired})) {
    return base::New("invalid transcript resync reason");
  }
  return {};
}

}  // namespace dravik2::api::v1
