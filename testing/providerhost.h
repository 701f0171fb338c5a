// A provider host for the registrations' tests, written from the server's
// host rules: the fence runs the send at once (or fails as told), terminal
// writes are checked, keys are queued and sent together, screen steps look
// at a scripted screen every 50 ms on a fake clock, and every write is
// recorded with its pause.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "dravik2/providerapi/providerapi.h"

namespace corvanta::testing {

class ProviderTestHost : public dravik2::providerapi::HostServices {
 public:
  // One thing that reached the pane: queued keys sent together, a literal or
  // raw bytes (a lone "C-c" is the byte 03), and the pause after it.
  struct Written {
    std::vector<std::string> Keys{};
    std::string Literal{};
    std::string Raw{};
    base::Duration Pause{};

    bool operator==(const Written&) const = default;
  };

  // A host whose screen steps run on `clock`, or on a clock of its own.
  explicit ProviderTestHost(base::FakeClock* clock = nullptr);
  // A host that fails the test on any call: for dry runs and refusals.
  static std::shared_ptr<ProviderTestHost> Strict();

  base::Error Fence(const base::Context& ctx, std::string_view session_ref, uint64_t generation,
                    const std::function<void()>& send) override;
  base::Result<dravik2::providerapi::HostSessionState> SessionState(const base::Context& ctx,
                                                                    std::string_view session_ref) override;
  base::Error WriteTerminal(const base::Context& ctx, const dravik2::providerapi::TerminalWrite& write) override;

  // Fence fails with this instead of running the send.
  void FailFence(base::Error err);
  // WriteTerminal fails with this before writing anything.
  void FailWrite(base::Error err);
  // The screen seen at each look: the n-th look sees screens[n], the last
  // one from then on; none is an empty screen.
  void SetScreens(std::vector<std::string> screens);

  std::vector<Written> Writes() const;
  // Every write request as it came, and how many fences were asked.
  std::vector<dravik2::providerapi::TerminalWrite> WriteCalls() const;
  int FenceCalls() const;
  std::vector<uint64_t> FenceGenerations() const;
  base::FakeClock& clock() { return *clock_; }

 private:
  struct StrictTag {};
  explicit ProviderTestHost(StrictTag);
  std::string ScreenAt(int look) const;

  std::unique_ptr<base::FakeClock> own_clock_;
  base::FakeClock* clock_;
  bool strict_ = false;
  mutable std::mutex mu_;
  base::Error fence_error_;
  base::Error write_error_;
  std::vector<std::string> screens_;
  std::vector<Written> writes_;
  std::vector<dravik2::providerapi::TerminalWrite> write_calls_;
  std::vector<uint64_t> fence_generations_;
};

// The reason of the Rejection in `err`, or a text that says there is none.
std::string RejectionReason(const base::Error& err);

}  // namespace corvanta::testing
