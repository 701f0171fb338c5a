#include "server/internal/gitops/gitops.h"

#include "base/format/format.h"

namespace corvanta::gitops {

GitOperationCapabilities Unavailable::Capabilities(const base::Context&) {
  GitOperationCapabilities c;
  c.SchemaVersion = 2;
  return c;
}

base::Error Unavailable::Execute(const base::Context&, const EmitFunc&, const GitOperationRequest&) {
  return base::Errorf("%w: git operations are not available on this server", ErrProcessStartFailed);
}

}  // namespace corvanta::gitops
