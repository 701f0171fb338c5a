#include "dravik2/api/v1/session_detail.h"

#include <algorithm>

#include "dravik2/api/v1/limits.h"
#include "dravik2/api/v1/schema.h"
#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/identity/identity.h"

namespace dravik2::api::v1 {

namespace {

constexpr size_t kOpaqueLimit = kMaxDetailOpaqueBytes;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `prefix` followed by exactly 32 hexadecimal digits.
bool validDigestIdentity(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return text.size() == static_cast<size_t>(kDetailDigestHexLength) && std::all_of(text.begin(), text.end(), IsHex);
}

// "started:" and a count from 0 to 2^63-1 without sign or leading zeros.
bool validGeneration(std::string_view text) {
  constexpr std::string_view kPrefix = "started:";
  constexpr std::string_view kMax = "9223372036854775807";
  if (!text.starts_with(kPrefix)) return false;
  std::string_view n = text.substr(kPrefix.size());
  if (n.empty() || n.size() > kMax.size() ||
      !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (n.size() > 1 && n[0] == '0') return false;
  return n.size() < kMax.size() || n <= kMax;
}

const base::Time kUnknownMetadataTime = base::Time::Unix(0);

MetadataValue metadataFromDomain(const domain::MetadataValue& v) {
  if (v.Value.empty()) {
    const std::string unknown(domain::kProvenanceUnknown);
    return MetadataValue{"", unknown, unknown, unknown, unknown, kUnknownMetadataTime};
  }
  return MetadataValue{v.Value, v.Provenance, v.Freshness, v.Capability, v.Privacy, v.ObservedAt};
}

}  // namespace

base::Error RuntimeDetail::Validate() const {
  const RuntimeIdentity& id = Identity;
  if (!validDigestIdentity(id.RuntimeID, "rt_") || !validDigestIdentity(id.NativeIdentity, "id_") ||
      !validGeneration(id.Generation) ||
      !detail::oneOf(id.Kind, {domain::kRuntimeKindJob, domain::kRuntimeKindWorker, domain::kRuntimeKindProcess}) ||
      !detail::oneOf(Activity, {domain::kActivityIdle, domain::kActivityWaiting, domain::kActivityWorking}) ||
      !detail::validDetailText(WaitReason, kOpaqueLimit) || !detail::canonicalAPITime(ObservedAt)) {
    return base::New("invalid runtime detail");
  }
  if (!domain::IsValidAgentKind(id.Provider)) return domain::ErrInvalidAgentKind;
  return {};
}

base::Error ToolCall::Validate() const {
  if (CallID.empty() || !detail::validDetailText(CallID, kOpaqueLimit) ||
      !detail::validDetailText(Name, kOpaqueLimit) || !detail::canonicalAPITime(StartedAt) ||
      !detail::oneOf(CorrelationQuality, {domain::kCorrelationExact, domain::kCorrelationAnonymous})) {
    return base::New("invalid active tool");
  }
  return {};
}

base::Error SessionRelation::Validate() const {
  bool ok;
  if (Kind == domain::kRelationKindNone) {
    ok = Status == domain::kRelationStatusNone && ParentSessionRef.empty();
  } else if (Kind == domain::kRelationKindParent) {
    ok = detail::oneOf(Status, {domain::kRelationStatusResolved, domain::kRelationStatusUnresolved,
                                domain::kRelationStatusSelf, domain::kRelationStatusCycle});
  } else {
    ok = false;
  }
  if (!ok || ParentSessionRef.empty() == (Status == domain::kRelationStatusResolved)) {
    return base::New("invalid parent relation");
  }
  if (!ParentSessionRef.empty()) {
    if (base::Result<domain::SessionIdentity> id = identity::DecodeSessionRef(ParentSessionRef); !id) {
      return id.error();
    }
  }
  return {};
}

base::Error MetadataValue::Validate() const {
  const std::string_view unknown = domain::kProvenanceUnknown;
  if (!detail::validDetailText(Value, kMaxDetailMetadataBytes) ||
      !detail::oneOf(Provenance, {unknown, domain::kProvenanceProviderHook, domain::kProvenanceProviderRuntime,
                                  domain::kProvenanceProviderArtifact})) {
    return base::New("invalid metadata value");
  }
  if (!detail::oneOf(Freshness, {domain::kFreshnessFresh, domain::kFreshnessStale, domain::kFreshnessUnknown}) ||
      !detail::oneOf(Capability,
                     {domain::kCapabilityUnknown, domain::kCapabilitySupported, domain::kCapabilityUnsupported}) ||
      !detail::oneOf(Privacy, {domain::kPrivacyUnknown, domain::kPrivacyPlain, domain::kPrivacyBasename,
                               domain::kPrivacyRedacted, domain::kPrivacyOpaqueDigest, domain::kPrivacySanitizedURL})) {
    return base::New("invalid metadata value");
  }
  if (!Value.empty()) {
    if (Provenance == unknown || Freshness == unknown || Privacy == unknown ||
        Capability != domain::kCapabilitySupported || !detail::canonicalAPITime(ObservedAt)) {
      return base::New("invalid metadata time");
    }
    return {};
  }
  if (Provenance != unknown || Freshness != unknown || Capability != unknown || Privacy != unknown ||
      ObservedAt.UnixMilliseconds() != 0) {
    return base::New("invalid unknown metadata time");
  }
  return {};
}

base::Error SessionDetail::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }

base::Result<std::string> SessionDetail::MarshalJSON() const { return detail::Marshal(*this); }

base::Error SessionDetail::Validate() const {
  if (SchemaVersion != kSessionDetailSchema || DetailVersion == 0 || !Runtimes || !ActiveTools) {
    return base::New("invalid session detail");
  }
  if (base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(GlobalSessionID); !id) {
    return id.error();
  }
  const size_t max = kMaxSessionDetailEntries;
  bool runtimes_sorted = std::is_sorted(Runtimes->begin(), Runtimes->end(), [](const auto& a, const auto& b) {
    return a.Identity.RuntimeID < b.Identity.RuntimeID;
  });
  bool tools_sorted = std::is_sorted(ActiveTools->begin(), ActiveTools->end(),
                                     [](const auto& a, const auto& b) { return a.CallID < b.CallID; });
  if (Runtimes->size() > max || ActiveTools->size() > max || !runtimes_sorted || !tools_sorted) {
    return base::New("session detail collections are not canonical");
  }
  for (const RuntimeDetail& r : *Runtimes) {
    if (base::Error e = r.Validate()) return e;
  }
  for (const ToolCall& t : *ActiveTools) {
    if (base::Error e = t.Validate()) return e;
  }
  if (CurrentTurn && (CurrentTurn->TurnID.empty() || !detail::validDetailText(CurrentTurn->TurnID, kOpaqueLimit) ||
                      !detail::canonicalAPITime(CurrentTurn->ObservedAt))) {
    return base::New("invalid current turn");
  }
  if (base::Error e = Relation.Validate()) return e;
  for (const MetadataValue* m :
       {&Metadata.Model, &Metadata.ProviderVersion, &Metadata.Repository, &Metadata.Branch, &Metadata.Worktree}) {
    if (base::Error e = m->Validate()) return e;
  }
  return {};
}

std::pair<SessionDetail, base::Error> NewSessionDetail(const domain::SessionDetail& d) {
  SessionDetail out;
  out.SchemaVersion = std::string(kSessionDetailSchema);
  out.GlobalSessionID = d.GlobalSessionID;
  out.DetailVersion = d.DetailVersion;
  out.Runtimes.emplace();
  out.Runtimes->reserve(d.Runtimes.size());
  for (const domain::RuntimeDetail& r : d.Runtimes) {
    const domain::RuntimeIdentity& id = r.Identity;
    out.Runtimes->push_back({{id.RuntimeID, id.Provider, id.Kind, id.NativeIdentity, id.Generation},
                             r.Activity,
                             r.WaitReason,
                             r.ObservedAt});
  }
  out.ActiveTools.emplace();
  out.ActiveTools->reserve(d.ActiveTools.size());
  for (const domain::ToolCall& t : d.ActiveTools) {
    out.ActiveTools->push_back({t.CallID, t.Name, t.StartedAt, t.CorrelationQuality});
  }
  if (d.CurrentTurn) out.CurrentTurn = TurnCorrelation{d.CurrentTurn->TurnID, d.CurrentTurn->ObservedAt};
  out.Relation = {d.Relation.Kind, d.Relation.Status, d.Relation.ParentSessionRef};
  out.Metadata = {metadataFromDomain(d.Metadata.Model), metadataFromDomain(d.Metadata.ProviderVersion),
                  metadataFromDomain(d.Metadata.Repository), metadataFromDomain(d.Metadata.Branch),
                  metadataFromDomain(d.Metadata.Worktree)};
  base::Error err = out.Validate();
  return {std::move(out), std::move(err)};
}

}  // namespace dravik2::api::v1
