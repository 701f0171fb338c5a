#include "server/internal/relayagent/e2egateway/resource_scheduler.h"

#include <algorithm>
#include <utility>

namespace corvanta::relayagent::e2egateway {

ProcessBudget& ProcessBudget::Default() {
  static ProcessBudget* budget = new ProcessBudget;
  return *budget;
}

bool ProcessBudget::TryAcquireSlot() {
  int64_t cur = globalActiveWork.load();
  do {
    if (cur >= kProcessWorkSlots) return false;
  } while (!globalActiveWork.compare_exchange_weak(cur, cur + 1));
  return true;
}

void ProcessBudget::ReleaseSlot() { globalActiveWork.fetch_sub(1); }

bool ProcessBudget::TryAddBytes(int64_t n) {
  int64_t cur = globalBufferedBytes.load();
  do {
    if (cur + n > kProcessBufferedBytes) return false;
  } while (!globalBufferedBytes.compare_exchange_weak(cur, cur + n));
  return true;
}

namespace detail {

std::shared_ptr<workLease> resourceScheduler::acquireWork(int64_t b) {
  if (b < 0 || b > kMaxReservationBytes) return nullptr;
  // Process-wide counts first, before the session lock; given back in reverse.
  if (!budget_->TryAcquireSlot()) return nullptr;
  if (b > 0 && !budget_->TryAddBytes(b)) {
    budget_->ReleaseSlot();
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closing_ && businessAdmitted() && activeWork_ < kSessionWorkSlots &&
        bufferedBytes_ + b <= kSessionBufferedBytes) {
      ++activeWork_;
      bufferedBytes_ += b;
      auto self = shared_from_this();
      return std::make_shared<workLease>(self, std::make_shared<byteLease>(self, b));
    }
  }
  if (b > 0) budget_->SubBytes(b);
  budget_->ReleaseSlot();
  return nullptr;
}

bool resourceScheduler::reserveBytes(int64_t n) {
  if (n < 0 || n > kMaxReservationBytes) return false;
  if (n > 0 && !budget_->TryAddBytes(n)) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closing_ && bufferedBytes_ + n <= kSessionBufferedBytes) {
      bufferedBytes_ += n;
      return true;
    }
  }
  if (n > 0) budget_->SubBytes(n);
  return false;
}

void resourceScheduler::releaseWork() {
  bool held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held = activeWork_ > 0;
    if (held) --activeWork_;
  }
  // A slot this session never counted is not the process's to give back either.
  if (held) budget_->ReleaseSlot();
}

void resourceScheduler::releaseBytes(int64_t n) {
  if (n <= 0) return;
  int64_t amount;
  {
    std::lock_guard<std::mutex> lock(mu_);
    amount = std::min(n, bufferedBytes_);
    bufferedBytes_ -= amount;
  }
  budget_->SubBytes(amount);
}

resourceScheduler::addJobResult resourceScheduler::addJob(std::shared_ptr<httpJob> job) {
  addJobResult result;
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_ || !businessAdmitted()) return result;
  for (const auto& j : jobs_) {
    if (j->streamID == job->streamID) result.superseded.push_back(j);
  }
  jobs_.push_back(std::move(job));
  result.admitted = true;
  return result;
}

std::vector<std::shared_ptr<httpJob>> resourceScheduler::jobsForStream(uint64_t stream_id) const {
  std::vector<std::shared_ptr<httpJob>> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& j : jobs_) {
    if (j->streamID == stream_id) out.push_back(j);
  }
  return out;
}

void resourceScheduler::removeJob(const std::shared_ptr<httpJob>& job) {
  std::lock_guard<std::mutex> lock(mu_);
  jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
}

std::vector<std::shared_ptr<httpJob>> resourceScheduler::snapshotJobs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_;
}

std::vector<std::shared_ptr<httpJob>> resourceScheduler::closeAndSnapshotJobs() {
  std::lock_guard<std::mutex> lock(mu_);
  closing_ = true;
  return std::exchange(jobs_, {});
}

resourceScheduler::counts resourceScheduler::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {activeWork_, bufferedBytes_, closing_};
}

bool byteLease::Grow(int64_t n) {
  if (!scheduler_ || n < 0) return false;
  if (n == 0) return true;
  // The scheduler is never called under the lease's lock.
  if (!scheduler_->reserveBytes(n)) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!released_ && bytes_ + n <= kMaxReservationBytes) {
      bytes_ += n;
      return true;
    }
  }
  scheduler_->releaseBytes(n);
  return false;
}

bool byteLease::ShrinkTo(int64_t n) {
  if (n < 0) return false;
  int64_t freed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_ || bytes_ < n) return false;
    freed = bytes_ - n;
    bytes_ = n;
  }
  if (scheduler_) scheduler_->releaseBytes(freed);
  return true;
}

int64_t byteLease::ReleaseN(int64_t n) {
  if (n <= 0) return 0;
  int64_t freed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_) return 0;
    freed = std::min(n, bytes_);
    bytes_ -= freed;
  }
  if (scheduler_) scheduler_->releaseBytes(freed);
  return freed;
}

std::shared_ptr<byteLease> byteLease::Transfer(int64_t n) {
  if (n < 0) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  if (released_ || bytes_ < n) return nullptr;
  bytes_ -= n;
  return std::make_shared<byteLease>(scheduler_, n);
}

int64_t byteLease::detach() {
  std::lock_guard<std::mutex> lock(mu_);
  if (released_) return 0;
  released_ = true;
  return std::exchange(bytes_, 0);
}

int64_t byteLease::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

void byteLease::Release() {
  if (!scheduler_) return;
  int64_t held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_) return;
    released_ = true;
    held = std::exchange(bytes_, 0);
  }
  scheduler_->releaseBytes(held);
}

void workLease::Release() {
  if (!scheduler_) return;
  std::call_once(once_, [this] {
    if (bytes) bytes->Release();
    scheduler_->releaseWork();
  });
}

}  // namespace detail

}  // namespace corvanta::relayagent::e2egateway
