#include "dravik2/api/v1/provider_status.h"

#include <algorithm>
#include <array>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "dravik2/api/v1/limits.h"
#include "dravik2/api/v1/schema.h"
#include "dravik2/internal/domain/identity.h"

namespace dravik2::api::v1 {

namespace {

constexpr size_t kReadStatusLimit = kMaxReadStatusJsonBytes;

// The flags a setup status demands; nullopt leaves a flag free.
struct SetupRule {
  std::string_view status;
  std::optional<bool> installed, current, trust_required, restart_required;
  std::string_view error;
};

constexpr std::optional<bool> kAny;
constexpr std::array<SetupRule, 9> kSetupRules = {{
    {"managed_current", true, true, false, false, "managed-current provider status is inconsistent"},
    {"trust_required", true, true, true, false, "trust-required provider status is inconsistent"},
    {"restart_required", true, kAny, false, true, "restart-required provider status is inconsistent"},
    {"conflict", kAny, false, kAny, kAny, "conflicted provider cannot be current"},
    {"disabled", kAny, false, false, false, "disabled provider status is inconsistent"},
    {"error", kAny, false, false, false, "error provider status is inconsistent"},
    {"not_installed", false, false, false, false, "inactive provider status is inconsistent"},
    {"unsupported", false, false, false, false, "inactive provider status is inconsistent"},
    {"source_only", false, false, false, false, "source-only provider status is inconsistent"},
}};

bool Matches(const std::optional<bool>& want, bool got) { return !want || *want == got; }

}  // namespace

base::Error SourceCoverage::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }

base::Error SourceCoverage::Validate() const {
  if (Status != kCoverageComplete && Status != kCoveragePartial && Status != kCoverageUnavailable) {
    return base::New("invalid source coverage status");
  }
  if (!detail::validReadDetailCode(DetailCode) ||
      !detail::validReadOpaqueOptional(SourceRevision, kMaxReadOpaqueBytes)) {
    return base::New("invalid source coverage metadata");
  }
  if (Status == kCoverageComplete && !DetailCode.empty()) {
    return base::New("complete source coverage cannot carry a detail code");
  }
  if (Status != kCoverageComplete && DetailCode.empty()) {
    return base::New("degraded source coverage requires a detail code");
  }
  if (Status != kCoverageUnavailable && SourceRevision.empty()) {
    return base::New("available source coverage requires a revision");
  }
  return {};
}

base::Error CollectionStatusV2::UnmarshalJSON(std::string_view data) {
  if (data.size() > kReadStatusLimit) return base::New("collection status v2 exceeds limit");
  if (base::Error e = detail::DecodeRecord(data, *this)) return e;
  return Validate();
}

base::Result<std::string> CollectionStatusV2::MarshalJSON() const { return detail::Marshal(*this); }

base::Error CollectionStatusV2::Validate() const {
  if (SchemaVersion != kCollectionStatusV2Schema || ChangeToken == 0 || !Sources) {
    return base::New("invalid collection status v2");
  }
  if (base::Error e = Coverage.Validate()) return e;
  if (base::Error e = detail::validateCollectionSources(*Sources)) return e;
  if (!detail::encodesWithin(*this, kReadStatusLimit)) return base::New("collection status v2 exceeds limit");
  return {};
}

base::Error ProviderStatus::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }

base::Error ProviderStatus::Validate() const {
  if (!domain::IsValidAgentKind(Provider) || !detail::validReadDetailCode(DetailCode)) {
    return base::New("invalid provider status");
  }
  auto rule =
      std::find_if(kSetupRules.begin(), kSetupRules.end(), [&](const SetupRule& r) { return r.status == SetupStatus; });
  if (rule == kSetupRules.end()) return base::New("invalid provider setup status");
  if (!Matches(rule->installed, Installed) || !Matches(rule->current, Current) ||
      !Matches(rule->trust_required, TrustRequired) || !Matches(rule->restart_required, RestartRequired)) {
    return base::New(rule->error);
  }
  if (DeliveryStatus == "delivery_observed") {
    if (!LastDeliveryAt || !detail::canonicalAPITime(*LastDeliveryAt)) {
      return base::New("observed provider requires a canonical delivery time");
    }
  } else if (DeliveryStatus == "never_observed" || DeliveryStatus == "not_applicable") {
    if (LastDeliveryAt) return base::New("provider without delivery has a delivery time");
  } else {
    return base::New("invalid provider delivery status");
  }
  const bool source_only = SetupStatus == "source_only";
  const bool not_applicable = DeliveryStatus == "not_applicable";
  if (source_only && !not_applicable) return base::New("source-only provider delivery must be not-applicable");
  if (not_applicable && !source_only) return base::New("not-applicable delivery requires source-only setup");
  return {};
}

base::Error ProviderStatusResponse::UnmarshalJSON(std::string_view data) {
  if (data.size() > kReadStatusLimit) return base::New("provider status response exceeds limit");
  if (base::Error e = detail::DecodeRecord(data, *this)) return e;
  return Validate();
}

base::Result<std::string> ProviderStatusResponse::MarshalJSON() const { return detail::Marshal(*this); }

base::Error ProviderStatusResponse::Validate() const {
  if (SchemaVersion != kProviderStatusSchema || ChangeToken == 0 || !Providers ||
      Providers->size() > static_cast<size_t>(kMaxProviderStatuses)) {
    return base::New("invalid provider status response");
  }
  const std::vector<ProviderStatus>& rows = *Providers;
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].Provider < rows[i - 1].Provider) return base::New("provider statuses are not canonical");
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0 && rows[i].Provider == rows[i - 1].Provider) return base::New("duplicate provider status");
    if (base::Error e = rows[i].Validate()) return e;
  }
  if (!detail::encodesWithin(*this, kReadStatusLimit)) return base::New("provider status response exceeds limit");
  return {};
}

namespace detail {

uint64_t changeTokenFromDigest(std::string_view digest) {
  uint64_t token = base::encoding::Uint64(digest.substr(0, 8));
  return token == 0 ? 1 : token;
}

}  // namespace detail

std::pair<ProviderStatusResponse, base::Error> NewProviderStatusResponse(
    const std::optional<std::vector<ProviderStatus>>& rows) {
  std::optional<std::vector<ProviderStatus>> sorted = rows;
  if (sorted) {
    std::stable_sort(sorted->begin(), sorted->end(),
                     [](const ProviderStatus& a, const ProviderStatus& b) { return a.Provider < b.Provider; });
  }
  // The token covers the rows exactly as they are served.
  base::json::Writer w;
  if (!sorted) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ProviderStatus& row : *sorted) detail::EncodeRecord(w, row);
    w.EndArray();
  }
  base::Result<std::string> encoded = std::move(w).Finish();
  if (!encoded) return {ProviderStatusResponse{}, encoded.error()};
  ProviderStatusResponse out;
  out.SchemaVersion = std::string(kProviderStatusSchema);
  out.ChangeToken = detail::changeTokenFromDigest(base::crypto::Sha256(*encoded));
  out.Providers = std::move(sorted);
  base::Error err = out.Validate();
  return {std::move(out), std::move(err)};
}

}  // namespace dravik2::api::v1
