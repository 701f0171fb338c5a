// The application's first service set: its lifecycle, the updater, the
// restarter and the file and git services the HTTP API is given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "server/internal/httpapi/ports.h"
#include "server/internal/lifecycle/lifecycle.h"

namespace corvanta::app {

struct Services {
  lifecycle::Lifecycle* Lifecycle = nullptr;  // the application's own record
  std::shared_ptr<httpapi::Updater> Updater;
  // Replaced by the process restarter when the routes are attached.
  std::shared_ptr<httpapi::Restarter> Restarter;
  std::shared_ptr<httpapi::FileService> Files;
  std::shared_ptr<httpapi::GitService> Git;
};

// The set for a settings path (blank: the default settings file). The file
// browser, git operations and the self-updater answer as unavailable until
// those services exist; the restarter is the unavailable one.
base::Result<Services> buildServices(lifecycle::Lifecycle* lifecycle, const std::string& settings_path,
                                     const std::function<std::string(std::string_view)>& getenv);

}  // namespace corvanta::app
