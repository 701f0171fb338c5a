#include "server/internal/httpapi/session_router.h"

#include <cstdio>
#include <cstdlib>

#include "server/internal/tmuxcli/failure.h"

namespace corvanta::httpapi {
namespace {

base::Error unknownSID() { return sessionmux::MakeError("resolve_sid", sessionmux::ErrUnknownPublicSID); }

}  // namespace

std::shared_ptr<const SessionRouter> NewSessionRouter(std::shared_ptr<const SessionResolver> resolver,
                                                      std::map<std::string, BackendPorts> backends) {
  if (!resolver) {
    std::fputs("httpapi: SessionRouter resolver is nil\n", stderr);
    std::abort();
  }
  return std::make_shared<const SessionRouter>(std::move(resolver), std::move(backends));
}

base::Result<RoutedSession> SessionRouter::RouteString(std::string_view backend, std::string_view backend_instance_id,
                                                       std::string_view session_id) const {
  const auto* strings = dynamic_cast<const StringSessionResolver*>(resolver_.get());
  if (strings == nullptr) return unknownSID();
  sessionmux::StringTarget want{std::string(backend), std::string(backend_instance_id), std::string(session_id)};
  auto target = strings->ResolveString(want);
  if (!target.ok()) return target.error();
  if (target->NativeID != session_id || target->Backend != backend) return unknownSID();
  if (backend == "tmux" && !tmuxcli::ValidServerGeneration(target->identity.Generation)) return unknownSID();
  auto it = backends_.find(target->Backend);
  if (it == backends_.end()) return ErrUnregisteredBackend;
  RoutedSession routed{*target, it->second};
  if (it->second.BindTarget) {
    auto bound = it->second.BindTarget(*target);
    if (!bound.ok()) return bound.error();
    routed.Ports = std::move(*bound);
  }
  return routed;
}

}  // namespace corvanta::httpapi
