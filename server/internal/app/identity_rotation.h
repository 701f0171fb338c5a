// Rotation of the server's end-to-end identity. A rotation replaces the key
// pair and empties the pairing store (every pairing is bound to the old
// fingerprint). The two files cannot change in one step, so the new identity
// waits in a journal beside the identity file until both agree; every server
// start finishes a rotation that was interrupted. All of it runs under an
// exclusive lock file beside the identity, inside the pairing lifecycle lease.
#pragma once

#include <functional>
#include <string>

#include "base/error/error.h"
#include "server/internal/app/runtime_config.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"

namespace corvanta::app {

inline constexpr char kPairingStoreName[] = "pairing_auth.json";
inline constexpr char kPairingLifecycleLockName[] = "pairing_auth.lifecycle.lock";
// Appended to the identity path for the rotation lock file.
inline constexpr char kIdentityRotationLockSuffix[] = ".apply.lock";

std::string pairingStorePath(const RuntimeConfig& cfg);
std::string pairingLifecycleLockPath(const RuntimeConfig& cfg);

// Replaces the identity (reusing the one a journal already holds) and resets
// the pairing store. The caller holds the pairing lifecycle lease exclusively.
base::Result<relayagent::e2eidentity::Identity> RotateServerIdentity(const RuntimeConfig& cfg);

// Runs `op` while holding the rotation lock (exclusive, waiting).
base::Error withIdentityRotationLock(const std::function<base::Error()>& op, const RuntimeConfig& cfg);
// Brings both files to `prepared` and removes the journal; each step may be
// repeated after a crash.
base::Error applyPreparedIdentityRotation(const std::string& identityPath, const RuntimeConfig& cfg,
                                          const relayagent::e2eidentity::Identity& prepared);
// Whether the identity file holds `prepared` and the pairing store is bound
// to its fingerprint.
base::Result<bool> rotationAlreadyApplied(const std::string& identityPath, const RuntimeConfig& cfg,
                                          const relayagent::e2eidentity::Identity& prepared);
// The start-up step: applies a journal left by an interrupted rotation.
base::Error recoverIdentityRotation(const RuntimeConfig& cfg);

}  // namespace corvanta::app
