#include "server/internal/httpapi/create_router.h"

#include <algorithm>
#include <utility>

#include "server/internal/sessionbackend/sessionbackend.h"

namespace corvanta::httpapi {
namespace {

base::Error unsupported(const std::string& backend) {
  return base::Error(std::make_shared<sessionbackend::UnsupportedError>(backend));
}

}  // namespace

CreateRouter NewCreateRouter(std::string default_name, std::vector<std::string> enabled,
                             std::map<std::string, std::shared_ptr<const SessionService>> creators,
                             std::shared_ptr<const SessionService> default_service) {
  CreateRouter r;
  r.defaultName = default_name.empty() ? "tmux" : std::move(default_name);
  r.enabled = enabled.empty() ? std::vector<std::string>{r.defaultName} : std::move(enabled);
  r.creators = std::move(creators);
  r.defaultService = std::move(default_service);
  return r;
}

base::Result<std::shared_ptr<const SessionService>> CreateRouter::Resolve(std::string_view requested) const {
  base::Result<std::string> name = sessionbackend::ParseRequested(requested);
  if (!name) return name.error();
  if (name->empty()) {
    if (defaultService) return defaultService;
    return unsupported(defaultName);
  }
  if (std::find(enabled.begin(), enabled.end(), *name) == enabled.end()) {
    return sessionbackend::NotEnabledError(*name);
  }
  auto it = creators.find(*name);
  if (it == creators.end() || !it->second) return unsupported(*name);
  return it->second;
}

}  // namespace corvanta::httpapi
