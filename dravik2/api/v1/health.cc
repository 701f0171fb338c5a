#include "dravik2/api/v1/health.h"

#include <algorithm>

#include "base/format/format.h"
#include "base/json/json.h"
#include "dravik2/api/v1/schema.h"

namespace dravik2::api::v1 {

namespace {

base::json::ObjectReader::Options Strict() {
  base::json::ObjectReader::Options o;
  o.disallow_unknown = true;
  return o;
}

// Marks `key` read and says whether it holds a value other than null.
bool Present(base::json::ObjectReader& in, std::string_view key) {
  const base::json::Value* v = in.Get(key);
  return v != nullptr && !v->IsNull();
}

}  // namespace

base::Error Health::UnmarshalJSON(std::string_view data) {
  // Of repeated members the last one wins, as in the plain decoding.
  base::json::ParseOptions options;
  options.reject_duplicates = false;
  size_t end = 0;
  base::Result<base::json::Value> v = base::json::ParseFirst(data, &end, options);
  if (!v) return base::Errorf("decode health: %w", v.error());

  // Every member optional at first, unknown ones refused at each level.
  Health h;
  base::json::ObjectReader in(*v, data, Strict());
  bool have[8];
  const char* const keys[8] = {"schema_version", "revision", "mode",  "lifecycle_state",
                               "ready",          "sealed",   "gates", "reason_codes"};
  for (int i = 0; i < 8; ++i) have[i] = Present(in, keys[i]);
  in.String("schema_version", &h.SchemaVersion).Uint64("revision", &h.Revision).String("mode", &h.Mode);
  in.String("lifecycle_state", &h.LifecycleState).Bool("ready", &h.Ready).Bool("sealed", &h.Sealed);
  in.Strings("reason_codes", &h.ReasonCodes);
  bool have_gates[3] = {false, false, false};
  base::Error gates_err;
  if (const base::json::Value* g = in.Get("gates"); g != nullptr && !g->IsNull()) {
    base::json::ObjectReader gates(*g, data, Strict());
    have_gates[0] = Present(gates, "storage");
    have_gates[1] = Present(gates, "security");
    have_gates[2] = Present(gates, "privacy");
    gates.Bool("storage", &h.Gates.Storage).Bool("security", &h.Gates.Security).Bool("privacy", &h.Gates.Privacy);
    gates_err = gates.Finish();
  }
  base::Error err = in.Finish();
  if (!err) err = gates_err;
  if (err) return base::Errorf("decode health: %w", err);

  std::string_view rest = data.substr(end);
  if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    base::Result<base::json::Value> second = base::json::ParseFirst(rest, nullptr, options);
    if (!second) return base::Errorf("decode health trailing data: %w", second.error());
    return base::New("decode health: multiple JSON values");
  }
  if (!std::all_of(std::begin(have), std::end(have), [](bool b) { return b; })) {
    return base::New("decode health: missing required field");
  }
  if (!std::all_of(std::begin(have_gates), std::end(have_gates), [](bool b) { return b; })) {
    return base::New("decode health: missing required gate field");
  }
  if (!h.ReasonCodes) h.ReasonCodes.emplace();
  *this = std::move(h);
  return {};
}

base::Result<std::string> Health::MarshalJSON() const {
  Health copy = *this;
  if (!copy.ReasonCodes) copy.ReasonCodes.emplace();  // the list is always written, [] when empty
  return detail::Marshal(copy);
}

base::Error Health::Validate() const {
  if (SchemaVersion != kHealthSchema) return base::Errorf("invalid health schema version %q", SchemaVersion);
  if (Revision == 0) return base::New("health revision must be positive");
  if (!detail::oneOf(Mode, {"production", "disposable"})) return base::Errorf("invalid health mode %q", Mode);
  if (!detail::oneOf(LifecycleState, {"new", "locked", "sealed", "recovered", "reconciling", "ready", "degraded",
                                      "draining", "stopped"})) {
    return base::Errorf("invalid lifecycle state %q", LifecycleState);
  }
  if (Ready == Sealed) return base::New("health must be exactly one of ready or sealed");
  const bool should_be_ready =
      (LifecycleState == "ready" || LifecycleState == "degraded") && Gates.Storage && Gates.Security && Gates.Privacy;
  if (Ready != should_be_ready) return base::New("health readiness does not match lifecycle state and restore gates");
  if (!ReasonCodes) return base::New("health reason codes must be an array");
  const std::vector<std::string>& codes = *ReasonCodes;
  if (!std::is_sorted(codes.begin(), codes.end())) return base::New("health reason codes must be sorted");
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i].empty()) return base::New("health reason code must not be empty");
    if (i > 0 && codes[i] == codes[i - 1]) return base::New("health reason codes must be unique");
  }
  if (LifecycleState == "ready" && !codes.empty()) return base::New("ready lifecycle state cannot have reason codes");
  if (LifecycleState == "degraded" && codes.empty()) {
    return base::New("degraded lifecycle state requires a reason code");
  }
  return {};
}

}  // namespace dravik2::api::v1
