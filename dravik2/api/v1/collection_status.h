// When the bridge last tried to collect from each source, when it last
// succeeded and how the last attempt ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "dravik2/api/v1/codec.h"
#include "dravik2/internal/domain/model.h"

namespace dravik2::api::v1 {

// One source; the times are written as null when absent.
struct CollectionSourceStatus {
  std::string Source;  // 1 to 32 bytes of a-z, 0-9 and "-"
  std::optional<base::Time> LastAttemptAt;
  std::optional<base::Time> LastSuccessAt;  // not after the last attempt
  std::string Result;                       // "never_run", "complete", "partial" or "failed"

  static constexpr detail::DecodeSpec kDecode{"decode collection source status", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("source", r.Source, kRequired);
    v.Time("last_attempt_at", r.LastAttemptAt, kRequired);
    v.Time("last_success_at", r.LastSuccessAt, kRequired);
    v.Text("result", r.Result, kRequired);
  }

  base::Error UnmarshalJSON(std::string_view data);
};

struct CollectionStatus {
  std::string SchemaVersion;
  // Present (null is not []), at most 16, strictly ascending by source.
  std::optional<std::vector<CollectionSourceStatus>> Sources;

  static constexpr detail::DecodeSpec kDecode{"decode collection status", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Records("sources", r.Sources, kRequired);
  }

  // Decodes without validating.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

// One element per domain status, in the given order (not sorted), validated.
std::pair<CollectionStatus, base::Error> NewCollectionStatus(
    const std::vector<domain::CollectionSourceStatus>& statuses);

namespace detail {
// The count and element rules of a present source list.
base::Error validateCollectionSources(const std::vector<CollectionSourceStatus>& sources);
}  // namespace detail

}  // namespace dravik2::api::v1
