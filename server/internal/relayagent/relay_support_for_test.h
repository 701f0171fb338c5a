// Pieces the relay agent's tests share: a device list with the registry's
// change signal, the fake authenticator's device proof, and a wait for
// conditions that other threads reach without an event to wait on.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/relayagent/allowlist.h"
#include "server/internal/relayagent/e2egateway/fakeauth_for_test.h"

namespace corvanta::relayagent::testsupport {

// Paired devices a test changes; every change signals like the registry.
class ListSource final : public AllowlistSource {
 public:
  deviceauth::ChangeSignal DevicesChanged() override { return changes; }
  base::Result<std::vector<std::string>> RelayDeviceIDs(const base::Context&) override {
    std::lock_guard lock(mu);
    if (fail) return fail;
    return ids;
  }
  void Set(std::vector<std::string> next) {
    {
      std::lock_guard lock(mu);
      ids = std::move(next);
    }
    (void)changes.TrySend(deviceauth::Change{});
  }
  void Fail(base::Error err) {
    std::lock_guard lock(mu);
    fail = std::move(err);
  }

  deviceauth::ChangeSignal changes{1};

 private:
  std::mutex mu;
  std::vector<std::string> ids;
  base::Error fail;
};

// Waits until `reached` holds; false after a minute.
inline bool Eventually(const std::function<bool()>& reached) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!reached()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The authentication that the fake authenticator accepts.
inline e2eproto::LogicalFrame FakeDeviceAuth() {
  e2eproto::LogicalFrame auth;
  auth.Metadata.Type = e2eproto::E2ELogicalType::kClientAuth;
  auth.Metadata.Id = "a";
  auth.Metadata.AuthScheme = "device_pop_v1";
  auth.Metadata.DeviceId = e2egateway::fakes::kDeviceID;
  auth.Metadata.Proof = "p";
  return auth;
}

}  // namespace corvanta::relayagent::testsupport
