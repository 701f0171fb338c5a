// Records of the read contract: how completely an agent's own source could be
// read (source coverage), the collection status with a change token and a
// coverage, and whether the bridge's hooks are set up for each agent and have
// delivered (provider status). Every key is required when decoding and none
// is left out when empty.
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
#include "dravik2/api/v1/collection_status.h"

namespace dravik2::api::v1 {

inline constexpr std::string_view kCoverageComplete = "complete";
inline constexpr std::string_view kCoveragePartial = "partial";
inline constexpr std::string_view kCoverageUnavailable = "unavailable";

// A complete coverage has a revision and no detail code, a partial one both,
// an unavailable one a detail code and maybe a revision.
struct SourceCoverage {
  std::string Status;
  std::string DetailCode;
  std::string SourceRevision;

  static constexpr detail::DecodeSpec kDecode{"decode source coverage", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("status", r.Status, kRequired);
    v.Text("detail_code", r.DetailCode, kRequired);
    v.Text("source_revision", r.SourceRevision, kRequired);
  }

  base::Error UnmarshalJSON(std::string_view data);
  base::Error Validate() const;
};

struct CollectionStatusV2 {
  std::string SchemaVersion;
  uint64_t ChangeToken = 0;  // not 0
  SourceCoverage Coverage;
  std::optional<std::vector<CollectionSourceStatus>> Sources;

  static constexpr detail::DecodeSpec kDecode{"decode collection status v2", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Uint64("change_token", r.ChangeToken, kRequired);
    v.Record("coverage", r.Coverage, kRequired);
    v.Records("sources", r.Sources, kRequired);
  }

  // At most 262,144 bytes; decodes strictly, then validates.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

struct ProviderStatus {
  std::string Provider;
  std::string SetupStatus;
  std::string DeliveryStatus;
  bool Installed = false;
  bool Current = false;
  bool TrustRequired = false;
  bool RestartRequired = false;
  std::optional<base::Time> LastDeliveryAt;  // written as null when absent
  std::string DetailCode;

  static constexpr detail::DecodeSpec kDecode{"decode provider status", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("provider", r.Provider, kRequired);
    v.Text("setup_status", r.SetupStatus, kRequired);
    v.Text("delivery_status", r.DeliveryStatus, kRequired);
    v.Bool("installed", r.Installed, kRequired);
    v.Bool("current", r.Current, kRequired);
    v.Bool("trust_required", r.TrustRequired, kRequired);
    v.Bool("restart_required", r.RestartRequired, kRequired);
    v.Time("last_delivery_at", r.LastDeliveryAt, kRequired);
    v.Text("detail_code", r.DetailCode, kRequired);
  }

  base::Error UnmarshalJSON(std::string_view data);
  base::Error Validate() const;
};

struct ProviderStatusResponse {
  std::string SchemaVersion;
  uint64_t ChangeToken = 0;  // not 0
  // Present, at most 16, ascending by provider, none twice.
  std::optional<std::vector<ProviderStatus>> Providers;

  static constexpr detail::DecodeSpec kDecode{"decode provider status response", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Uint64("change_token", r.ChangeToken, kRequired);
    v.Records("providers", r.Providers, kRequired);
  }

  // At most 262,144 bytes; decodes strictly, then validates.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

// The response for `rows` sorted by provider (the caller's list unchanged),
// with a change token derived from the sorted rows, so the same rows give the
// same token in any order. Validated; the response is filled either way.
std::pair<ProviderStatusResponse, base::Error> NewProviderStatusResponse(
    const std::optional<std::vector<ProviderStatus>>& rows);

namespace detail {
// The first 8 bytes of a SHA-256 digest as a big-endian number, never 0.
uint64_t changeTokenFromDigest(std::string_view digest);
}  // namespace detail

}  // namespace dravik2::api::v1
