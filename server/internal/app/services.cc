#include "server/internal/app/services.h"

#include "base/text/text.h"
#include "server/internal/app/restarter.h"
#include "server/internal/app/server_version.h"
#include "server/internal/config/config.h"
#include "server/internal/update/update.h"

namespace corvanta::app {

base::Result<Services> buildServices(lifecycle::Lifecycle* lifecycle, const std::string& settings_path,
                                     const std::function<std::string(std::string_view)>& getenv) {
  (void)getenv;  // for the self-updater's settings, once it exists
  std::string path = settings_path;
  if (base::text::TrimSpace(path).empty()) {
    auto def = config::FilePath();
    if (!def) return base::Errorf("resolve default config path: %w", def.error());
    path = *def;
  }
  Services s;
  s.Lifecycle = lifecycle;
  s.Files = std::make_shared<filesvc::Unavailable>();
  s.Git = std::make_shared<gitops::Unavailable>();
  s.Updater = std::make_shared<update::Unavailable>(serverVersion());
  s.Restarter = std::make_shared<unavailableRestarter>();
  return s;
}

}  // namespace corvanta::app
