#include "testing/providerhost.h"

#include <gtest/gtest.h>

#include "dravik2/providerapi/delivery.h"

namespace corvanta::testing {

namespace papi = dravik2::providerapi;

namespace {

constexpr base::Duration kLookInterval = 50 * base::Millisecond;

int SetFields(const papi::TerminalOperation& op) {
  return !op.Literal.empty() + !op.Raw.empty() + !op.Key.empty() + op.ResetSelection + static_cast<bool>(op.Screen);
}

}  // namespace

ProviderTestHost::ProviderTestHost(base::FakeClock* clock) : clock_(clock) {
  if (clock_ == nullptr) {
    own_clock_ = std::make_unique<base::FakeClock>();
    clock_ = own_clock_.get();
  }
}

ProviderTestHost::ProviderTestHost(StrictTag) : ProviderTestHost(nullptr) { strict_ = true; }

std::shared_ptr<ProviderTestHost> ProviderTestHost::Strict() {
  return std::shared_ptr<ProviderTestHost>(new ProviderTestHost(StrictTag{}));
}

base::Error ProviderTestHost::Fence(const base::Context&, std::string_view, uint64_t generation,
                                    const std::function<void()>& send) {
  if (strict_) {
    ADD_FAILURE() << "unexpected Fence on the strict host";
    return papi::ErrHostTerminalUnavailable;
  }
  base::Error fail;
  {
    std::lock_guard lock(mu_);
    fence_generations_.push_back(generation);
    fail = fence_error_;
  }
  if (fail) return fail;
  if (!send) return papi::ErrHostTerminalUnavailable;
  send();
  return {};
}

base::Result<papi::HostSessionState> ProviderTestHost::SessionState(const base::Context&, std::string_view) {
  if (strict_) ADD_FAILURE() << "unexpected SessionState on the strict host";
  return papi::HostSessionState{};
}

base::Error ProviderTestHost::WriteTerminal(const base::Context&, const papi::TerminalWrite& write) {
  if (strict_) {
    ADD_FAILURE() << "unexpected WriteTerminal on the strict host";
    return papi::ErrHostTerminalUnavailable;
  }
  std::unique_lock lock(mu_);
  write_calls_.push_back(write);
  if (write.SessionRef.empty() || write.Operations.empty()) return papi::ErrInvalidTerminalOperation;
  for (const papi::TerminalOperation& op : write.Operations) {
    if (SetFields(op) != 1) return papi::ErrInvalidTerminalOperation;
  }
  if (write_error_) return write_error_;

  size_t written_before = writes_.size();
  std::vector<std::string> queued;
  auto flush = [&] {
    if (queued.empty()) return;
    if (queued.size() == 1 && queued[0] == papi::kKeyInterrupt) {
      writes_.push_back(Written{.Raw = "\x03"});
    } else {
      writes_.push_back(Written{.Keys = queued});
    }
    queued.clear();
  };
  int look = 0;
  for (const papi::TerminalOperation& op : write.Operations) {
    size_t before = writes_.size();
    if (!op.Key.empty()) {
      queued.push_back(op.Key);
    } else if (op.ResetSelection) {
      queued.push_back("Home");
    } else if (!op.Literal.empty()) {
      flush();
      before = writes_.size();
      writes_.push_back(Written{.Literal = op.Literal});
    } else if (!op.Raw.empty()) {
      flush();
      before = writes_.size();
      writes_.push_back(Written{.Raw = op.Raw});
    } else {
      flush();
      before = writes_.size();
      base::Duration start = clock_->SteadyNow();
      for (;;) {
        std::string screen = ScreenAt(look++);
        auto [keys, matched] = op.Screen(screen);
        if (matched) {
          queued.insert(queued.end(), keys.begin(), keys.end());
          break;
        }
        if (clock_->SteadyNow() - start >= op.ScreenWait) {
          if (writes_.size() > written_before) return papi::IndeterminateWrite(papi::ErrScreenDoesNotShowDialog);
          return papi::ErrScreenDoesNotShowDialog;
        }
        lock.unlock();
        clock_->Advance(kLookInterval);
        lock.lock();
      }
    }
    if (op.Pause > base::Duration()) {
      flush();
      if (writes_.size() == before) writes_.push_back(Written{});
      writes_.back().Pause = op.Pause;
      lock.unlock();
      clock_->Advance(op.Pause);
      lock.lock();
    }
  }
  flush();
  return {};
}

void ProviderTestHost::FailFence(base::Error err) {
  std::lock_guard lock(mu_);
  fence_error_ = std::move(err);
}

void ProviderTestHost::FailWrite(base::Error err) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(err);
}

void ProviderTestHost::SetScreens(std::vector<std::string> screens) {
  std::lock_guard lock(mu_);
  screens_ = std::move(screens);
}

std::string ProviderTestHost::ScreenAt(int look) const {
  if (screens_.empty()) return "";
  return screens_[std::min<size_t>(look, screens_.size() - 1)];
}

std::vector<ProviderTestHost::Written> ProviderTestHost::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::vector<papi::TerminalWrite> ProviderTestHost::WriteCalls() const {
  std::lock_guard lock(mu_);
  return write_calls_;
}

int ProviderTestHost::FenceCalls() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(fence_generations_.size());
}

std::vector<uint64_t> ProviderTestHost::FenceGenerations() const {
  std::lock_guard lock(mu_);
  return fence_generations_;
}

std::string RejectionReason(const base::Error& err) {
  const papi::Rejection* r = papi::RejectionOf(err);
  return r == nullptr ? "<no rejection: " + err.Message() + ">" : r->Reason;
}

}  // namespace corvanta::testing
