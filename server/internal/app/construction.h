// The application construction: every store and long-lived service of one
// serve run, made in one fixed order and wired to each other. A step whose
// service does not exist in this build leaves its field absent; every
// consumer checks for that.
#pragma once

#include <memory>

#include "base/error/error.h"
#include "server/internal/app/app.h"
#include "server/internal/app/runtime_config.h"
#include "server/internal/ptyorch/runtime.h"

namespace corvanta::app {

// The tmux runtime of the configuration: tmux found through `finder` (one
// built from the configuration when null), the process environment with the
// configured tmux overrides at each call, this process as the server pid
// and TmuxSocket as the socket.
ptyorch::TmuxRuntime configuredTmuxRuntime(const RuntimeConfig& cfg,
                                           std::shared_ptr<runtimeExecutableFinder> finder = nullptr);

// Builds the application. From the moment it holds the pairing lifecycle
// lease every failure releases it again.
base::Result<std::unique_ptr<app>> buildApp(const RuntimeConfig& cfg);

}  // namespace corvanta::app
