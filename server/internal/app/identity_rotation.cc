#include "server/internal/app/identity_rotation.h"

#include <memory>
#include <optional>

#include "base/encoding/encoding.h"
#include "server/internal/app/state_dir.h"
#include "server/internal/deviceauth/lease.h"
#include "server/internal/deviceauth/store.h"

namespace corvanta::app {

namespace e2eidentity = relayagent::e2eidentity;

std::string pairingStorePath(const RuntimeConfig& cfg) {
  return corvantaStatePathForConfig(cfg.ConfigPath, kPairingStoreName);
}

std::string pairingLifecycleLockPath(const RuntimeConfig& cfg) {
  return corvantaStatePathForConfig(cfg.ConfigPath, kPairingLifecycleLockName);
}

base::Error withIdentityRotationLock(const std::function<base::Error()>& op, const RuntimeConfig& cfg) {
  auto lease = deviceauth::AcquireExclusiveLease(E2EIdentityPath(cfg) + kIdentityRotationLockSuffix);
  if (!lease) return lease.error();
  base::Error err = op();
  (void)(*lease)->Close();
  return err;
}

base::Result<bool> rotationAlreadyApplied(const std::string& identityPath, const RuntimeConfig& cfg,
                                          const e2eidentity::Identity& prepared) {
  base::Result<e2eidentity::Identity> current = e2eidentity::NewStore(identityPath).Load();
  if (!current) {
    if (base::Is(current.error(), base::ErrNotExist)) return false;
    return current.error();
  }
  const std::string fingerprint = base::encoding::HexEncode(prepared.Fingerprint);
  if (base::encoding::HexEncode(current->Fingerprint) != fingerprint) return false;
  base::Error err = deviceauth::InspectSnapshot(pairingStorePath(cfg), fingerprint);
  if (!err) return true;
  if (base::Is(err, base::ErrNotExist) || base::Is(err, deviceauth::ErrServerFingerprintMismatch)) return false;
  return err;
}

base::Error applyPreparedIdentityRotation(const std::string& identityPath, const RuntimeConfig& cfg,
                                          const e2eidentity::Identity& prepared) {
  const e2eidentity::Store store = e2eidentity::NewStore(identityPath);
  base::Result<bool> applied = rotationAlreadyApplied(identityPath, cfg, prepared);
  if (!applied) return base::Errorf("inspect rotation state: %w", applied.error());
  if (*applied) return store.ClearRotationJournal();

  if (base::Error err = deviceauth::ResetForRotation(pairingStorePath(cfg),
                                                     base::encoding::HexEncode(prepared.Fingerprint))) {
    // A committed reset replaced the data; only its durability is unknown.
    if (!deviceauth::IsCommitted(err)) return base::Errorf("reset pairing store: %w", err);
  }
  if (base::Error err = store.CommitIdentity(prepared)) return base::Errorf("commit rotated identity: %w", err);
  if (base::Error err = store.ClearRotationJournal()) {
    base::Result<std::optional<e2eidentity::Identity>> pending = store.LoadPendingRotation();
    if (pending && !pending->has_value()) return {};
    return base::Errorf("clear rotation journal: %w", err);
  }
  return {};
}

base::Result<e2eidentity::Identity> RotateServerIdentity(const RuntimeConfig& cfg) {
  std::optional<e2eidentity::Identity> rotated;
  base::Error err = withIdentityRotationLock(
      [&]() -> base::Error {
        const std::string path = E2EIdentityPath(cfg);
        base::Result<e2eidentity::Identity> prepared = e2eidentity::NewStore(path).PrepareRotation();
        if (!prepared) return prepared.error();
        if (base::Error e = applyPreparedIdentityRotation(path, cfg, *prepared)) return e;
        rotated = std::move(*prepared);
        return {};
      },
      cfg);
  if (err) return err;
  return std::move(*rotated);
}

base::Error recoverIdentityRotation(const RuntimeConfig& cfg) {
  return withIdentityRotationLock(
      [&]() -> base::Error {
        const std::string path = E2EIdentityPath(cfg);
        base::Result<std::optional<e2eidentity::Identity>> pending = e2eidentity::NewStore(path).LoadPendingRotation();
        if (!pending) return pending.error();
        if (!pending->has_value()) return {};
        return applyPreparedIdentityRotation(path, cfg, **pending);
      },
      cfg);
}

}  // namespace corvanta::app
