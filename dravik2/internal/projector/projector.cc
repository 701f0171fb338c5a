#include "dravik2/internal/projector/projector.h"

#include <algorithm>
#include <initializer_list>

#include "base/format/format.h"
#include "base/text/text.h"

namespace dravik2::projector {

using base::Errorf;

namespace {

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool ValidWaitReason(std::string_view r) {
  return OneOf(r, {domain::kWaitReasonPermission, domain::kWaitReasonQuestion, domain::kWaitReasonElicitation,
                   domain::kWaitReasonOther});
}

bool ValidWaitReasons(const std::optional<std::vector<std::string>>& reasons) {
  return !reasons || std::all_of(reasons->begin(), reasons->end(), [](const auto& r) { return ValidWaitReason(r); });
}

// Empty, or display text of at most 256 bytes without controls.
bool ProvenanceText(std::string_view text) { return text.empty() || detail::opaqueText(text, 256); }

bool ValidItemKind(std::string_view k) {
  return OneOf(k, {domain::kItemUser, domain::kItemAssistant, domain::kItemToolCall, domain::kItemToolResult,
                   domain::kItemSystem, domain::kItemError, domain::kItemUnknown, domain::kItemQuestion,
                   domain::kItemPermission, domain::kItemElicitation});
}

bool ValidMessageSource(std::string_view s) {
  return s.empty() ||
         OneOf(s, {domain::kMessageHumanTyped, domain::kMessageHumanQueued, domain::kMessageAssistant,
                   domain::kMessageToolResult, domain::kMessageSystemPrompt, domain::kMessageMeta,
                   domain::kMessageTaskNotification, domain::kMessageAgentPeer});
}

base::Error CommonTail(const Fact& f) {
  if (!detail::displayText(f.Title, 1024) || !detail::displayText(f.CwdSummary, 2048)) {
    return Errorf("invalid projector fact display text");
  }
  if (f.Type != kFactTranscriptItem &&
      (!f.OriginKind.empty() || !f.PromptSource.empty() || !f.UserType.empty() || !f.MessageSource.empty())) {
    return Errorf("provenance only valid on transcript item facts");
  }
  return {};
}

base::Error ValidateTranscriptItem(const Fact& f) {
  if (!detail::validClaim(f.ItemClaim) || !ValidItemKind(f.ItemKind) ||
      !(f.Role.empty() || OneOf(f.Role, {"user", "assistant", "system", "tool"})) || f.ContentBlocks.empty() ||
      f.ContentBlocks.size() > 1024 || !f.EvidenceScope.empty() || !f.EvidenceClass.empty() ||
      !f.ValidUntil.IsZero() || !ProvenanceText(f.OriginKind) || !ProvenanceText(f.PromptSource) ||
      !ProvenanceText(f.UserType) || !ValidMessageSource(f.MessageSource)) {
    return Errorf("invalid transcript item fact");
  }
  for (const ItemClaim& c : f.EquivalentClaims) {
    if (!detail::validClaim(c)) return Errorf("invalid equivalent item claim");
  }
  for (const domain::ContentBlock& b : f.ContentBlocks) {
    if (!detail::validContentBlock(b)) return Errorf("invalid transcript content block");
  }
  if (!ValidWaitReasons(f.WaitReasons)) return Errorf("invalid wait reason");
  return {};
}

}  // namespace

namespace detail {

bool displayText(std::string_view text, size_t max) {
  return text.size() <= max && base::text::ValidUTF8(text) && text.find('\0') == std::string_view::npos;
}

bool opaqueText(std::string_view text, size_t max) {
  return !text.empty() && displayText(text, max) && !domain::ContainsControlCharacter(text);
}

bool validClaim(const ItemClaim& claim) { return opaqueText(claim.Scope, 256) && opaqueText(claim.Value, 4096); }

bool validContentBlock(const domain::ContentBlock& b) {
  if (!OneOf(b.Type, {"text", "tool_call", "tool_result", "thinking", "system", "error", "unknown"})) return false;
  if (!displayText(b.Text, 1048576) || !displayText(b.ToolName, 1024) || !displayText(b.ToolCallID, 4096) ||
      !displayText(b.Input, 1048576)) {
    return false;
  }
  if (b.Text.empty() && b.ToolName.empty() && b.ToolCallID.empty() && b.Input.empty()) return false;
  if (b.ToolStatus.empty()) return b.RejectionSource.empty();
  if (b.Type != "tool_result") return false;
  if (b.ToolStatus == domain::kToolStatusFailed) return b.RejectionSource.empty();
  if (b.ToolStatus == domain::kToolStatusRejected) {
    return b.RejectionSource.empty() ||
           OneOf(b.RejectionSource, {domain::kRejectionHook, domain::kRejectionMode, domain::kRejectionRule,
                                     domain::kRejectionUser, domain::kRejectionClassifier,
                                     domain::kRejectionSafetyCheck});
  }
  return false;
}

}  // namespace detail

base::Error Manifest::Validate() const {
  if (Name.empty() || Name.size() > 128 || SchemaVersion == 0 || PolicyVersion == 0 || Generation == 0) {
    return Errorf("invalid projector manifest");
  }
  return {};
}

bool IsValid(std::string_view d) {
  return OneOf(d, {kDispositionNormalized, kDispositionRawOnly, kDispositionUnsupportedVersion,
                   kDispositionQuarantined});
}

base::Error Fact::Validate() const {
  if (!domain::ParseAgentSessionID(AgentSessionID).ok() || !ingest::detail::validRecordTime(ObservedAt)) {
    return Errorf("invalid projector fact");
  }
  if (Type == kFactSessionSeen) {
    if (!EvidenceScope.empty() || !EvidenceClass.empty() || !ValidUntil.IsZero()) {
      return Errorf("invalid session seen fact");
    }
  } else if (Type == kFactSessionState) {
    if (EvidenceScope.empty() || EvidenceScope.size() > 256 ||
        !OneOf(EvidenceClass, {domain::kEvidenceDerived, domain::kEvidenceDirectCurrent,
                               domain::kEvidenceDirectBoundary}) ||
        !ingest::detail::validRecordTime(ValidUntil) || !ValidUntil.After(ObservedAt) ||
        !ValidWaitReasons(WaitReasons)) {
      return Errorf("invalid session state fact");
    }
  } else if (Type == kFactTranscriptItem) {
    if (base::Error e = ValidateTranscriptItem(*this)) return e;
  } else {
    return Errorf("invalid fact type");
  }
  return CommonTail(*this);
}

base::Result<Engine> New(Repository* repository, Decoder* decoder, const Manifest& manifest,
                         const base::Clock* clock) {
  if (repository == nullptr || decoder == nullptr || manifest.Validate()) {
    return Errorf("invalid projector dependencies");
  }
  return Engine(repository, decoder, manifest, clock != nullptr ? clock : &base::RealClock());
}

RunResult Engine::RunOnce(const base::Context& ctx, int limit) const {
  if (limit < 1 || limit > kMaxRunLimit) return {0, Errorf("invalid projector run")};
  const base::Time pass_time = base::Time::UnixMilli(clock_->Now().UnixMilliseconds());
  if (base::Error e = repository_->EnsureProjection(ctx, manifest_, pass_time)) return {0, e};
  base::Result<int> expired = repository_->ExpireEvidence(ctx, manifest_, pass_time, limit);
  if (!expired.ok()) return {0, expired.error()};
  RunResult r{*expired, {}};
  base::Result<uint64_t> frontier = repository_->ProjectionFrontier(ctx, manifest_);
  if (!frontier.ok()) return {r.count, frontier.error()};
  base::Result<std::vector<RawObservation>> raws = repository_->RawAfter(ctx, *frontier, limit);
  if (!raws.ok()) return {r.count, raws.error()};
  for (const RawObservation& raw : *raws) {
    base::Result<Decoder::Decoded> d = decoder_->Decode(ctx, raw);
    if (!d.ok()) return {r.count, Errorf("decode raw observation %d: %w", raw.IngestSequence, d.error())};
    if (!IsValid(d->Disposition)) return {r.count, Errorf("decoder returned invalid disposition")};
    for (const Fact& f : d->Facts) {
      if (base::Error e = f.Validate()) return {r.count, Errorf("decoder returned invalid fact: %w", e)};
    }
    if (d->Disposition != kDispositionNormalized && !d->Facts.empty()) {
      return {r.count, Errorf("non-normalized disposition returned facts")};
    }
    if (base::Error e = repository_->ApplyProjection(ctx, manifest_, raw, d->Disposition, d->Facts, pass_time)) {
      return {r.count, e};
    }
    ++r.count;
  }
  return r;
}

}  // namespace dravik2::projector
