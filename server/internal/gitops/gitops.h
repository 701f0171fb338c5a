// The git operations service as the HTTP API sees it: the catalogue of
// operations, one run streamed as events, and the service to plug in while
// git operations are not built (an empty catalogue; a run cannot start).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/gitops/errors.h"

namespace corvanta::wire {
class ParamValue;
}

namespace corvanta::gitops {

struct GitOperationCapabilities {
  int SchemaVersion = 0;
  std::string GitVersion;
  std::vector<std::string> Operations;
  bool LFSAvailable = false;
};

struct GitOperationRequest {
  std::string Operation;
  std::string Workdir;
  // The parameters as the phone sent them.
  std::map<std::string, std::shared_ptr<const wire::ParamValue>> Params;
  std::string Input;
};

// One event of a run.
struct Event {
  enum class Kind { kStarted, kStdout, kStderr, kStartFailed, kFinished };
  Kind kind = Kind::kStarted;
  std::string StartedAt;   // started, finished
  std::string Data;        // stdout, stderr: at most 32 KiB, given away
  std::string Ref, Code;   // start failed
  int ExitCode = 0;        // finished
  std::optional<std::string> Signal;
  std::string FinishedAt;
  bool Canceled = false;
};

// Called once per event, one call at a time; a failure cancels the run.
using EmitFunc = std::function<base::Error(Event)>;

class Service {
 public:
  virtual ~Service() = default;
  // Never fails; an empty list of operations when git cannot be run.
  virtual GitOperationCapabilities Capabilities(const base::Context& ctx) = 0;
  // Returns after the last call of `emit`.
  virtual base::Error Execute(const base::Context& ctx, const EmitFunc& emit, const GitOperationRequest& req) = 0;
};

// The service of a server without git operations: the empty catalogue,
// and runs that fail as a git that cannot be started.
class Unavailable : public Service {
 public:
  GitOperationCapabilities Capabilities(const base::Context&) override;
  base::Error Execute(const base::Context&, const EmitFunc&, const GitOperationRequest&) override;
};

}  // namespace corvanta::gitops
