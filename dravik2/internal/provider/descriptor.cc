#include "dravik2/internal/provider/descriptor.h"

namespace dravik2::provider {

bool Descriptor::Enabled() const {
  const api::v1::Capabilities& c = Capabilities;
  const api::v1::StorageSupport& s = Storage;
  return c.Catalog || c.State || c.Detail || c.Transcript || c.Pending || c.Hook || c.Install || c.Control ||
         s.MainProjection || s.LiveCollection || s.DirectQuery;
}

std::vector<Descriptor> All() {
  std::vector<Descriptor> out;
  out.reserve(api::v1::kAgentKinds.size());
  for (const api::v1::AgentKindTraits& row : api::v1::kAgentKinds) {
    Descriptor d;
    static_cast<api::v1::Traits&>(d) = row.Traits;
    d.Kind = std::string(row.Kind);
    d.Name = std::string(row.Kind);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> Names(const std::function<bool(const Descriptor&)>& filter) {
  std::vector<std::string> out;
  for (Descriptor& d : All()) {
    if (!filter || filter(d)) out.push_back(std::move(d.Name));
  }
  return out;
}

std::optional<Descriptor> Lookup(std::string_view kind) {
  for (Descriptor& d : All()) {
    if (d.Kind == kind) return std::move(d);
  }
  return std::nullopt;
}

std::optional<Descriptor> LookupName(std::string_view name) {
  for (Descriptor& d : All()) {
    if (d.Name == name) return std::move(d);
  }
  return std::nullopt;
}

}  // namespace dravik2::provider
