// The device registry: the server's record of the phones paired with it,
// over one pairing store file (store.h). It authenticates a device on every
// end-to-end connection by checking a proof signed with the device's key,
// revalidates long-lived connections, issues pairing codes and pairs new
// devices with them, lists, renames and revokes devices, keeps push
// registrations and notification preferences, and tells listeners when the
// device set or anything that affects notifications changes.
//
// The Manager holds no device state in memory: every operation is one store
// transaction that reads the file afresh, so changes made by other processes
// (the desktop window, the command line) are seen at once. All operations may
// be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/time/time.h"
#include "server/internal/deviceauth/identity.h"
#include "server/internal/deviceauth/lease.h"
#include "server/internal/deviceauth/push.h"
#include "server/internal/deviceauth/store.h"
#include "server/internal/pairingproto/pairingproto.h"

namespace corvanta::deviceauth {

using pairingproto::DeviceCredential;

inline constexpr base::Duration kDefaultCodeTTL = 15 * base::Minute;
// A device that connects often causes at most one store write per interval.
inline constexpr base::Duration kLastSeenInterval = 5 * base::Minute;

// A device as listed.
struct Device {
  std::string DeviceID;
  std::string Label;
  base::Time IssuedAt;
  base::Time LastSeenAt;  // the zero time when never seen
  std::string Source;     // "pairing" or "migration"
};

// What a change signal carries: nothing. A pending signal absorbs later
// ones, so a listener learns only that something changed since it looked.
struct Change {};
using ChangeSignal = base::Chan<Change>;

class Manager {
 public:
  // Opens the store (creating, upgrading and checking it against
  // `fingerprint`). A null clock is the system clock, a null random source
  // the system's cryptographic one, a lifetime of zero or less 15 minutes.
  static base::Result<std::shared_ptr<Manager>> New(const std::string& path, const std::string& fingerprint,
                                                    const base::Clock* clock, base::crypto::RandomSource* random,
                                                    base::Duration code_ttl);
  // New with every default.
  static base::Result<std::shared_ptr<Manager>> Open(const std::string& path, const std::string& fingerprint);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Checks a proof of possession. An unknown device and a bad signature both
  // read ErrInvalidDeviceProof. The credential comes with a durability-
  // unknown error when only the last-seen write's flush failed.
  std::pair<DeviceCredential, base::Error> Authenticate(const base::Context& ctx, std::string_view device_id,
                                                        std::string_view proof, std::string_view request_id,
                                                        std::string_view binding);
  // Checks that a credential is still valid (the device is still paired with
  // the same key, on this server).
  base::Error Revalidate(const base::Context& ctx, std::string_view device_id, std::string_view public_key_digest,
                         std::string_view server_fingerprint);
  base::Error Revoke(const base::Context& ctx, std::string_view device_id);
  base::Error Rename(const base::Context& ctx, std::string_view device_id, std::string_view label);
  // Sorted by device id, bytewise.
  base::Result<std::vector<Device>> List(const base::Context& ctx);
  // The raw 32-byte ids, sorted bytewise (the relay's allow-list).
  base::Result<std::vector<std::string>> RelayDeviceIDs(const base::Context& ctx);

  // A new single-use code and when it expires. The code is never stored,
  // only its digest.
  std::tuple<std::string, base::Time, base::Error> IssuePairingCode(const base::Context& ctx);
  base::Result<bool> PairingCodePending(const base::Context& ctx, std::string_view code);
  // Pairs the key (base64url DER) with an issued code; pairing a key again
  // replaces its record, push registration included.
  std::pair<DeviceCredential, base::Error> Pair(const base::Context& ctx, std::string_view public_key,
                                                std::string_view code, std::string_view label);

  // Push registrations and notification preferences.
  base::Error UpsertPush(const base::Context& ctx, std::string_view device_id, const PushRegistration& registration);
  base::Error RemovePush(const base::Context& ctx, std::string_view device_id);
  // Removes the registration only while it still has this platform, token,
  // environment and topic (a newer one the phone made survives).
  base::Error RemovePushIfMatches(const base::Context& ctx, std::string_view device_id,
                                  const PushRegistration& registration);
  base::Result<std::vector<DevicePushRegistration>> ListPush(const base::Context& ctx);
  base::Result<deviceauth::NotificationPreferences> NotificationPreferences(const base::Context& ctx);
  base::Error SetNotificationPreferences(const base::Context& ctx,
                                         const deviceauth::NotificationPreferences& preferences);

  // Signalled after a pairing or a revocation.
  ChangeSignal DevicesChanged() const { return devices_changed_; }
  // Signalled when push registrations or preferences change.
  ChangeSignal NotificationChanged() const { return notification_changed_; }

  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& path() const { return store_.path(); }

 private:
  Manager(detail::fileStore store, std::string fingerprint, const base::Clock& clock,
          base::crypto::RandomSource* random, base::Duration code_ttl)
      : store_(std::move(store)),
        fingerprint_(std::move(fingerprint)),
        clock_(clock),
        random_(random),
        code_ttl_(code_ttl) {}

  base::Time now() const { return clock_.Now().UTC(); }
  base::Result<std::string> generateOpaque() const;
  static void signal(const ChangeSignal& ch) { (void)ch.TrySend(Change{}); }

  detail::fileStore store_;
  std::string fingerprint_;
  const base::Clock& clock_;
  base::crypto::RandomSource* random_;
  base::Duration code_ttl_;
  ChangeSignal notification_changed_{1};
  ChangeSignal devices_changed_{1};
};

// The number of devices in the store at `path`, read without a Manager and
// without the lock (an absent file counts 0; an older version is read but
// not written back).
base::Result<size_t> CountDevicesReadOnly(const std::string& path);

namespace detail {
// Deletes every code whose expiry is not after `now`; whether any was.
bool removeExpiredCodes(snapshot& content, base::Time now);
// Success, or a committed error that is not a credential error.
bool mutationSucceeded(const base::Error& err);
}  // namespace detail

}  // namespace corvanta::deviceauth
