#include <utility>

#include "server/internal/app/state_dir.h"
#include "server/internal/deviceauth/store.h"
#include "server/internal/hostpanel/hostpanel.h"
#include "server/internal/pairingproto/capability.h"
#include "server/internal/uilang/uilang.h"

namespace corvanta::hostpanel {

void IdentityRuntime::Close() {
  if (lease_) {
    (void)lease_->Close();
    lease_.reset();
  }
}

std::string IdentityRuntime::Fingerprint() const { return pairingproto::IdentityFingerprintHex(Identity); }

base::Result<std::shared_ptr<deviceauth::Manager>> IdentityRuntime::Manager(const std::string& config_path) const {
  return deviceauth::Manager::Open(app::corvantaStatePathForConfig(config_path, kPairingStoreName), Fingerprint());
}

base::Result<std::unique_ptr<IdentityRuntime>> OpenIdentityRuntime(const std::string& config_path) {
  base::Result<std::unique_ptr<deviceauth::LifecycleLease>> lease =
      deviceauth::AcquireDaemonLease(app::corvantaStatePathForConfig(config_path, kPairingLifecycleLockName));
  if (!lease.ok()) return lease.error();
  base::Result<relayagent::e2eidentity::Identity> identity =
      relayagent::e2eidentity::NewStore(app::corvantaStatePathForConfig(config_path, app::kE2EIdentityName)).Load();
  if (!identity.ok()) {
    (void)(*lease)->Close();
    return uilang::Errorf("load server identity: %w", identity.error());
  }
  return std::make_unique<IdentityRuntime>(std::move(*lease), std::move(*identity));
}

base::Error withManager(const std::string& config_path, const std::function<base::Error(deviceauth::Manager&)>& fn) {
  base::Result<std::unique_ptr<IdentityRuntime>> runtime = OpenIdentityRuntime(config_path);
  if (!runtime.ok()) return runtime.error();
  base::Result<std::shared_ptr<deviceauth::Manager>> manager = (*runtime)->Manager(config_path);
  if (!manager.ok()) return manager.error();
  base::Error err = fn(**manager);
  (*runtime)->Close();
  return err;
}

base::Error RenameDevice(const base::Context& ctx, const std::string& config_path, const std::string& device_id,
                         const std::string& label) {
  return withManager(config_path, [&](deviceauth::Manager& m) {
    return deviceauth::IgnoreUnsynced(m.Rename(ctx, device_id, label));
  });
}

base::Error RevokeDevice(const base::Context& ctx, const std::string& config_path, const std::string& device_id) {
  return withManager(config_path,
                     [&](deviceauth::Manager& m) { return deviceauth::IgnoreUnsynced(m.Revoke(ctx, device_id)); });
}

}  // namespace corvanta::hostpanel
