// Picks the session service that creates a session in a requested backend.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "server/internal/httpapi/ports.h"

namespace corvanta::httpapi {

class CreateRouter {
 public:
  // The service for `requested` (any case, surrounding blanks ignored);
  // blank means the default service.
  base::Result<std::shared_ptr<const SessionService>> Resolve(std::string_view requested) const;

  std::string defaultName;
  std::vector<std::string> enabled;
  std::map<std::string, std::shared_ptr<const SessionService>> creators;
  std::shared_ptr<const SessionService> defaultService;
};

// An empty default name is "tmux"; an empty enabled list is the default alone.
CreateRouter NewCreateRouter(std::string default_name, std::vector<std::string> enabled,
                             std::map<std::string, std::shared_ptr<const SessionService>> creators,
                             std::shared_ptr<const SessionService> default_service);

}  // namespace corvanta::httpapi
