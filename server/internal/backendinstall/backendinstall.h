// Installation of the terminal backends (tmux, herdr) while the server runs:
// the checks that decide whether an executable on disk is usable, the
// refusal of an installation start, and the options and service the server
// builds around it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/transport/events.h"

namespace corvanta::backendinstall {

// Whether the executable at `path` is a usable `backend`: tmux must report
// 3.2 or newer on "-V", herdr must print a version on "--version". Every
// other backend has nothing to install.
base::Error VerifyBinary(const base::Context& ctx, std::string_view backend, const std::string& path);

// An installation start that was refused.
class StartError : public base::ErrorNode {
 public:
  StartError(std::string code, std::string message, std::string backend, std::string active_task_id = "")
      : Code(std::move(code)), Message_(std::move(message)), Backend(std::move(backend)),
        ActiveTaskID(std::move(active_task_id)) {}
  std::string Message() const override { return Message_; }

  std::string Code;
  std::string Message_;
  std::string Backend;
  std::string ActiveTaskID;
};

// What the server hands the installation service.
struct Options {
  std::string StatePath;  // the service's record of installations
  std::string GOOS, GOARCH;
  // Nil when an installation of the backend may start.
  std::function<base::Error(std::string_view backend)> Eligible;
  // The backend's executable is already present and usable.
  std::function<bool(const base::Context&, std::string_view backend)> Available;
  // Called at the end of an installation with the installed executable.
  std::function<base::Error(const base::Context&, std::string_view backend, const std::string& path)> Activate;
  struct Env {
    std::function<std::string(std::string_view)> Getenv;
    std::function<base::Result<std::string>()> HomeDir;
  } Environment;
  // level "warn" or "info"; the line is formatted already.
  std::function<void(std::string_view level, const std::string& line)> Log;
};

// The installation service as the server uses it.
class Service {
 public:
  virtual ~Service() = default;
  // The offer shown with the session backends.
  virtual transport::SessionBackendInstallationDTO Capability() = 0;
  virtual base::Error Close(const base::Context& ctx) = 0;
};

namespace detail {
// Runs `path` with `args` for at most 10 s (in its own process group, killed
// whole when the time is up) and returns the last 4 KiB of its output.
base::Result<std::string> runVersionCommand(const base::Context& ctx, const std::string& path,
                                            const std::vector<std::string>& args);
}  // namespace detail

}  // namespace corvanta::backendinstall
