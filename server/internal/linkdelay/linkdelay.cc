#include "server/internal/linkdelay/linkdelay.h"

#include <utility>

namespace corvanta::linkdelay {
namespace {

const base::ContextKey kProbeKey;

}  // namespace

base::Context WithProbe(const base::Context& ctx, std::shared_ptr<Probe> probe) {
  if (!probe) return ctx;
  return base::WithValue(ctx, kProbeKey, std::move(probe));
}

std::shared_ptr<Probe> FromContext(const base::Context& ctx) {
  const auto* probe = ctx.Value<std::shared_ptr<Probe>>(kProbeKey);
  return probe != nullptr ? *probe : nullptr;
}

}  // namespace corvanta::linkdelay
