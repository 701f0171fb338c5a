#include "base/error/panic.h"
#include "base/format/format.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore::detail {

namespace {

bool SQLSafeIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Leaked on purpose: read by any thread until exit.
const std::string& Made(std::string text) { return *new std::string(std::move(text)); }

// The lists are made when the program starts, so a bad descriptor stops it
// there rather than at the first query.
[[maybe_unused]] const bool kListsMade =
    (catalogKindsSQL(), catalogHidesChildrenKindsSQL(), evictionPrefersHiddenChildrenKindsSQL(), true);

}  // namespace

std::string sqlAgentKindListOf(const std::vector<provider::Descriptor>& descriptors, const descriptorPick& pick) {
  std::string out;
  for (const provider::Descriptor& d : descriptors) {
    if (pick && !pick(d)) continue;
    if (!SQLSafeIdentifier(d.Name)) {
      base::Panic(base::Sprintf("livestore: generated agent kind %q is not a SQL-safe identifier", d.Name));
    }
    if (!out.empty()) out += ", ";
    out += "'" + d.Name + "'";
  }
  return out;
}

std::string sqlAgentKindList(const descriptorPick& pick) { return sqlAgentKindListOf(provider::All(), pick); }

const std::string& catalogKindsSQL() {
  static const std::string& s =
      Made(sqlAgentKindList([](const provider::Descriptor& d) { return d.Capabilities.Catalog; }));
  return s;
}

const std::string& catalogHidesChildrenKindsSQL() {
  static const std::string& s =
      Made(sqlAgentKindList([](const provider::Descriptor& d) { return d.CatalogHidesChildren; }));
  return s;
}

const std::string& evictionPrefersHiddenChildrenKindsSQL() {
  static const std::string& s =
      Made(sqlAgentKindList([](const provider::Descriptor& d) { return d.EvictionPrefersHiddenChildren; }));
  return s;
}

// The file format's text, in the order kinds were added to it: the legacy
// repair finds the older checks as its prefixes. Not the descriptor order.
const std::string& agentKindCheck() {
  static const std::string& s =
      Made("agent_kind IN ('claude', 'codex', 'opencode', 'grok', 'dsh', 'pi', 'cursor', 'omp')");
  return s;
}

}  // namespace dravik2::livestore::detail
