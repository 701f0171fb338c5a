#include "dravik2/api/v1/collection_status.h"

#include "dravik2/api/v1/limits.h"
#include "dravik2/api/v1/schema.h"

namespace dravik2::api::v1 {

namespace {

bool validSourceName(std::string_view name) {
  if (name.empty() || name.size() > static_cast<size_t>(kMaxCollectionSourceBytes)) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool validResult(std::string_view r) {
  return r == domain::kCollectionNeverRun || r == domain::kCollectionComplete || r == domain::kCollectionPartial ||
         r == domain::kCollectionFailed;
}

bool validSource(const CollectionSourceStatus& s, std::string_view previous) {
  if (std::string_view(s.Source) <= previous || !validSourceName(s.Source) || !validResult(s.Result)) return false;
  if (s.LastAttemptAt && !detail::canonicalAPITime(*s.LastAttemptAt)) return false;
  if (s.LastSuccessAt && !detail::canonicalAPITime(*s.LastSuccessAt)) return false;
  if (s.Result == domain::kCollectionNeverRun) return !s.LastAttemptAt && !s.LastSuccessAt;
  if (!s.LastAttemptAt) return false;
  return !s.LastSuccessAt || !s.LastSuccessAt->After(*s.LastAttemptAt);
}

}  // namespace

namespace detail {

base::Error validateCollectionSources(const std::vector<CollectionSourceStatus>& sources) {
  if (sources.size() > static_cast<size_t>(kMaxCollectionSources)) return base::New("invalid collection status");
  std::string_view previous;
  for (const CollectionSourceStatus& s : sources) {
    if (!validSource(s, previous)) return base::New("invalid collection source status");
    previous = s.Source;
  }
  return {};
}

}  // namespace detail

base::Error CollectionSourceStatus::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }

base::Error CollectionStatus::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }

base::Result<std::string> CollectionStatus::MarshalJSON() const { return detail::Marshal(*this); }

base::Error CollectionStatus::Validate() const {
  if (SchemaVersion != kCollectionStatusSchema || !Sources) return base::New("invalid collection status");
  return detail::validateCollectionSources(*Sources);
}

std::pair<CollectionStatus, base::Error> NewCollectionStatus(
    const std::vector<domain::CollectionSourceStatus>& statuses) {
  CollectionStatus out;
  out.SchemaVersion = std::string(kCollectionStatusSchema);
  out.Sources.emplace();
  out.Sources->reserve(statuses.size());
  for (const domain::CollectionSourceStatus& s : statuses) {
    out.Sources->push_back({s.Source, s.LastAttemptAt, s.LastSuccessAt, s.Result});
  }
  base::Error err = out.Validate();
  return {std::move(out), std::move(err)};
}

}  // namespace dravik2::api::v1
