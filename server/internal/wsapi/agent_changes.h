// Agent change subscriptions of one connection: the phone subscribes under
// ids of its own and receives ready, changed, removed and resync frames from
// the bridge's change source.
#pragma once

#include <memory>

namespace corvanta::wire {
class AgentSubscribe;
class AgentUnsubscribe;
}  // namespace corvanta::wire

namespace corvanta::wsapi::detail {

class MultiplexConnection;
class agentSubscriptionRuntime;

inline constexpr int kMaxAgentSubscriptions = 64;
inline constexpr int kAgentOperationQueue = 64;

// Made with the connection; idle until the first agent frame.
std::shared_ptr<agentSubscriptionRuntime> newAgentSubscriptionRuntime(MultiplexConnection& mc);
// Part of the connection's stop: ends every subscription (through the
// worker) and makes the runtime refuse further operations.
void stopAgentSubscriptionRuntime(agentSubscriptionRuntime* rt);

// The reader's hand-over of the two agent frames: validate and queue, never
// wait.
void handleAgentSubscribe(MultiplexConnection& mc, const wire::AgentSubscribe& frame);
void handleAgentUnsubscribe(MultiplexConnection& mc, const wire::AgentUnsubscribe& frame);

}  // namespace corvanta::wsapi::detail
