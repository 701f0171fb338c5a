// The device registry as a session sees it, for the session's tests:
// scripted answers and recorded calls.
#pragma once

#include <mutex>
#include <string>

#include "base/sync/chan.h"
#include "server/internal/pairingauth/pairingauth.h"

namespace corvanta::relayagent::e2egateway::fakes {

inline const std::string kDigest(64, 'a');
inline const std::string kDeviceID = "device-1";

class FakeAuthenticator final : public pairingauth::Authenticator, public pairingauth::CapabilityProvider {
 public:
  base::Result<pairingauth::DeviceAuthentication> AuthenticateDevice(const base::Context&, std::string_view device_id,
                                                                     std::string_view proof,
                                                                     std::string_view request_id,
                                                                     std::string_view binding) override {
    std::lock_guard lock(mu);
    ++auth_calls;
    last_proof = std::string(proof);
    last_request_id = std::string(request_id);
    last_binding = std::string(binding);
    if (auth_err) return auth_err;
    pairingauth::DeviceAuthentication a;
    a.Principal = *auth::NewDevicePrincipalForServer(std::string(device_id), kDigest, std::string(64, 'f'));
    a.Credential = {std::string(device_id), kDigest, std::string(64, 'f')};
    return a;
  }
  base::Result<std::string> Pair(const base::Context&, std::string_view, std::string_view,
                                 std::string_view) override {
    std::lock_guard lock(mu);
    ++pair_calls;
    if (pair_err) return pair_err;
    return std::string("new-device");
  }
  base::Error RevalidateDevice(const base::Context& ctx, std::string_view, std::string_view,
                               std::string_view) override {
    base::Error err;
    bool hold;
    {
      std::lock_guard lock(mu);
      err = revalidate_err;
      hold = hold_revalidation;
    }
    (void)revalidations.TrySend(true);
    if (hold) {
      ctx.Done().Wait();
      return ctx.Err();
    }
    return err;
  }
  base::Result<pairingproto::ServerAuthCapability> AuthCapability(const base::Context&,
                                                                  std::string_view fingerprint) override {
    return pairingproto::ServerAuthCapability{std::string(fingerprint), {"device_pop_v1"}};
  }

  std::mutex mu;
  base::Error auth_err, pair_err, revalidate_err;
  bool hold_revalidation = false;  // answers only once the call's context ends
  int auth_calls = 0, pair_calls = 0;
  std::string last_proof, last_request_id, last_binding;
  base::Chan<bool> revalidations{16};
};

}  // namespace corvanta::relayagent::e2egateway::fakes
