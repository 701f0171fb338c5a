// The hub's refresh loops and reconcile coordination.
#pragma once

namespace corvanta::ptyorch::detail {

class refreshOrchestrator {};
class reconcileCoordinator {};
class headlessRefreshCoordinator {};

}  // namespace corvanta::ptyorch::detail
