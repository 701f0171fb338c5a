// Watches the process log from the moment it is made, for tests that check
// what a component logged.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "server/internal/applog/stream.h"

namespace corvanta::app {

class logWatch {
 public:
  logWatch() : sub_(applog::Subscribe(0)) {}
  ~logWatch() { sub_.cancel(); }
  logWatch(const logWatch&) = delete;
  logWatch& operator=(const logWatch&) = delete;

  // Waits (at most 20 s of real time) for an entry with this level,
  // category and message; entries before it are passed over.
  bool saw(std::string_view level, std::string_view category, std::string_view msg) {
    auto [bound, cancel] = base::WithTimeout(base::Background(), 20 * base::Second);
    bool found = false;
    while (auto e = sub_.entries.RecvUntil(bound)) {
      if (e->Level == level && e->Category == category && e->Msg == msg) {
        found = true;
        break;
      }
    }
    cancel();
    return found;
  }
  // True when an entry logged so far has this message (does not wait).
  bool sawNow(std::string_view msg) {
    while (auto e = sub_.entries.TryRecv()) {
      if (e->Msg == msg) return true;
    }
    return false;
  }

 private:
  applog::Subscription sub_;
};

}  // namespace corvanta::app
