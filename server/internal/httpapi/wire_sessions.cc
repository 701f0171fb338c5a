#include "server/internal/httpapi/wire_sessions.h"

#include "server/internal/sessionwire/sessionwire.h"

namespace corvanta::httpapi {

wire::SessionBackends WireSessionBackends(const transport::SessionBackendsDTO& backends) {
  wire::SessionBackends out;
  out.set_default_create_backend(backends.DefaultCreateBackend);
  for (const auto& b : backends.Backends) {
    auto* d = out.add_backends();
    d->set_name(b.Name);
    auto* health = d->mutable_health();
    health->set_healthy(b.Health.Healthy);
    health->set_using_lkg(b.Health.UsingLKG);
    if (auto failure = sessionwire::BackendFailure(b.Health.LastError)) *health->mutable_last_error() = *failure;
    if (auto caps = sessionwire::Capabilities(b.Capabilities)) *d->mutable_capabilities() = *caps;
  }
  if (backends.Installation) {
    const auto& in = *backends.Installation;
    auto* inst = out.mutable_installation();
    inst->set_platform(in.Platform);
    inst->set_arch(in.Arch);
    for (const auto& name : in.InstallableBackends) inst->add_installable_backends(name);
    if (!in.RecommendedBackend.empty()) inst->set_recommended_backend(in.RecommendedBackend);
    if (!in.ActiveTaskID.empty()) inst->set_active_task_id(in.ActiveTaskID);
    if (!in.LatestTaskID.empty()) inst->set_latest_task_id(in.LatestTaskID);
  }
  return out;
}

}  // namespace corvanta::httpapi
