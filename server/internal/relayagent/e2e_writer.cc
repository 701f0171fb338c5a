#include "server/internal/relayagent/e2e_writer.h"

namespace corvanta::relayagent::detail {

bool e2eSealedFrames::senderIdle() {
  std::lock_guard lock(mu_);
  return senderWaits_ && frames_.empty() && !abandoned_;
}

bool e2eSealedFrames::put(e2egateway::HeldBytes frame) {
  bool wake;
  {
    std::unique_lock lock(mu_);
    while (!abandoned_ && frames_.size() >= capacity_) {
      sealerWaits_ = true;
      room_.wait(lock);
      sealerWaits_ = false;
    }
    if (abandoned_) {
      lock.unlock();
      frame.Release();
      return false;
    }
    frames_.push_back(std::move(frame));
    wake = senderWaits_;
  }
  if (wake) ready_.notify_one();
  return true;
}

void e2eSealedFrames::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  ready_.notify_one();
}

bool e2eSealedFrames::take(std::vector<e2egateway::HeldBytes>& out) {
  bool wake;
  {
    std::unique_lock lock(mu_);
    while (frames_.empty() && !finished_) {
      senderWaits_ = true;
      ready_.wait(lock);
      senderWaits_ = false;
    }
    if (frames_.empty()) return false;
    for (e2egateway::HeldBytes& f : frames_) out.push_back(std::move(f));
    frames_.clear();
    wake = sealerWaits_;
  }
  if (wake) room_.notify_one();
  return true;
}

void e2eSealedFrames::abandon() {
  std::deque<e2egateway::HeldBytes> dropped;
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    dropped.swap(frames_);
  }
  room_.notify_one();
  // Released in the order sealed, outside the lock.
  for (e2egateway::HeldBytes& f : dropped) f.Release();
}

}  // namespace corvanta::relayagent::detail
