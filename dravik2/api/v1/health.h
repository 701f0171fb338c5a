// The bridge daemon's lifecycle as its clients see it: revision, mode, state,
// readiness, the three restore gates and the active reason codes. Unlike the
// other records it has a decoder of its own, for which a null member counts
// as missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "dravik2/api/v1/codec.h"

namespace dravik2::api::v1 {

struct HealthGates {
  bool Storage = false;
  bool Security = false;
  bool Privacy = false;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Bool("storage", r.Storage);
    v.Bool("security", r.Security);
    v.Bool("privacy", r.Privacy);
  }
};

struct Health {
  std::string SchemaVersion;
  uint64_t Revision = 0;       // not 0
  std::string Mode;            // "production" or "disposable"
  std::string LifecycleState;  // one of the nine daemon states
  bool Ready = false;          // exactly one of Ready and Sealed
  bool Sealed = false;
  HealthGates Gates;
  // Present (written [] when empty); non-empty codes, strictly ascending.
  std::optional<std::vector<std::string>> ReasonCodes;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("schema_version", r.SchemaVersion);
    v.Uint64("revision", r.Revision);
    v.Text("mode", r.Mode);
    v.Text("lifecycle_state", r.LifecycleState);
    v.Bool("ready", r.Ready);
    v.Bool("sealed", r.Sealed);
    v.Record("gates", r.Gates);
    v.Strings("reason_codes", r.ReasonCodes);
  }

  // One value from the front of `data`, then nothing but white space; every
  // key present and not null. Does not validate; changes nothing on failure.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

}  // namespace dravik2::api::v1
