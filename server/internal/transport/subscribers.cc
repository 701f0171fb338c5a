#include "server/internal/transport/subscribers.h"

#include <utility>

namespace corvanta::transport {

int64_t Subscribers::Subscribe(std::shared_ptr<EventQueue> queue) {
  if (!queue) return 0;
  std::lock_guard lock(mu);
  const int64_t id = ++nextID;
  subs.emplace(id, std::move(queue));
  return id;
}

void Subscribers::Unsubscribe(int64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu);
  subs.erase(id);
}

std::vector<std::shared_ptr<EventQueue>> Subscribers::snapshot() {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<EventQueue>> queues;
  queues.reserve(subs.size());
  for (const auto& [id, queue] : subs) queues.push_back(queue);
  return queues;
}

void Subscribers::PublishText(const Message& msg) {
  for (const auto& queue : snapshot()) queue->EnqueueText(msg);
}

void Subscribers::PublishCloseReason(CloseReason reason) {
  for (const auto& queue : snapshot()) queue->EnqueueCloseReason(reason);
}

}  // namespace corvanta::transport
