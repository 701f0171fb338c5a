#include "server/internal/applog/stream.h"

#include <algorithm>
#include <utility>

namespace corvanta::applog {
namespace detail {

void logStream::publishEntry(std::string_view level, std::string_view category, std::string_view msg) {
  Entry e;
  e.TS = clock_.Now().UTC();
  e.Level = level;
  e.Category = category;
  e.Msg = msg;
  publish(std::move(e));
}

void logStream::publish(Entry e) {
  std::lock_guard lock(mu_);
  e.Seq = ++next_seq_;
  e.Dropped = 0;
  for (auto& [id, sub] : subscribers_) {
    Entry copy = e;
    copy.Dropped = sub.dropped;
    if (sub.ch.TrySend(std::move(copy))) {
      sub.dropped = 0;
    } else {
      ++sub.dropped;
    }
  }
  ring_.push_back(std::move(e));
  while (ring_.size() > capacity_) ring_.pop_front();
}

Subscription logStream::subscribe(int n) {
  const size_t want = n < 0 ? 0 : static_cast<size_t>(n);
  base::Chan<Entry> ch(want + kSubscriberSlack);
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    const size_t replay = std::min(want, ring_.size());
    for (auto it = ring_.end() - static_cast<std::ptrdiff_t>(replay); it != ring_.end(); ++it) {
      (void)ch.TrySend(*it);
    }
    id = ++next_sub_id_;
    subscribers_.emplace(id, subscriber{ch, 0});
  }
  return Subscription{ch, [this, id] {
                        std::lock_guard lock(mu_);
                        auto it = subscribers_.find(id);
                        if (it == subscribers_.end()) return;
                        it->second.ch.Close();
                        subscribers_.erase(it);
                      }};
}

}  // namespace detail

Subscription Subscribe(int n) { return detail::processStream().subscribe(n); }

}  // namespace corvanta::applog
