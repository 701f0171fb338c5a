// One static descriptor per agent kind: its name and its traits, so that the
// live store, the read surface, the command lines and the hook installer can
// tell what kind of agent they deal with without touching agent code. The
// rows come from the bridge contract's kind table, in its order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik2/api/v1/agentkinds.h"

namespace dravik2::provider {

struct Descriptor : api::v1::Traits {
  std::string Kind;
  std::string Name;

  // At least one capability or storage flag is set.
  bool Enabled() const;
};

// A fresh copy of the eight descriptors in table order.
std::vector<Descriptor> All();
// The names, in table order, of the descriptors `filter` accepts (every one
// when it is empty).
std::vector<std::string> Names(const std::function<bool(const Descriptor&)>& filter = nullptr);
// The descriptor whose kind (or name) equals the text byte for byte.
std::optional<Descriptor> Lookup(std::string_view kind);
std::optional<Descriptor> LookupName(std::string_view name);

}  // namespace dravik2::provider
