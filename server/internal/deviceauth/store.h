// The pairing store file: one JSON file (version 8) holding the server
// fingerprint it belongs to, the digests of open pairing codes, the paired
// devices with their keys and push registrations, and the notification
// preferences. Older versions are read in their own shapes and upgraded.
// Every change is one transaction under an advisory lock on "<store>.lock"
// and replaces the file atomically; the directory must be owner-only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/time/time.h"
#include "server/internal/deviceauth/push.h"

namespace corvanta::deviceauth {

inline const base::Error& ErrStoreUnavailable = base::Sentinel("deviceauth: store unavailable");
inline const base::Error& ErrCorruptStore = base::Sentinel("deviceauth: corrupt store");
inline const base::Error& ErrUnsupportedStoreVersion = base::Sentinel("deviceauth: unsupported store version");
inline const base::Error& ErrServerFingerprintMismatch = base::Sentinel("deviceauth: server fingerprint mismatch");
inline const base::Error& ErrStateDirPermissions =
    base::Sentinel("deviceauth: state directory permissions must be 0700");
inline const base::Error& ErrCommittedDurabilityUnknown =
    base::Sentinel("deviceauth: committed but durability unknown");
inline const base::Error& ErrLockUnavailable = base::Sentinel("deviceauth: lock unavailable");

// Whether `err`, or any error it wraps, reports a change that replaced the
// store file but whose durability is unknown.
bool IsCommitted(const base::Error& err);
// Nothing for a committed error that is not a credential error (the change
// took effect); every other error unchanged.
base::Error IgnoreUnsynced(const base::Error& err);

// Replaces the store with an empty one bound to `fingerprint`, without
// reading the old file (identity rotation).
base::Error ResetForRotation(const std::string& path, const std::string& fingerprint);
// Whether the store is readable, current and bound to `fingerprint`; a
// missing file gives the platform's not-exist error.
base::Error InspectSnapshot(const std::string& path, const std::string& fingerprint);

namespace detail {

inline constexpr int64_t kStoreVersion = 8;
inline constexpr std::string_view kSourcePairing = "pairing";
inline constexpr std::string_view kSourceMigration = "migration";

struct pairingCodeRecord {
  base::Time ExpiresAt;
};

struct deviceRecord {
  std::string PublicKey;  // as presented at pairing
  std::string Label;
  base::Time IssuedAt;
  std::optional<base::Time> LastSeenAt;
  std::string Source;
  std::optional<PushRegistration> Push;
};

// The decoded store. Absent or null maps are nullopt (refused by validation).
struct snapshot {
  int64_t Version = 0;
  std::string ServerFingerprint;
  std::optional<std::map<std::string, pairingCodeRecord>> PairingCodes;
  std::optional<std::map<std::string, deviceRecord>> Devices;
  NotificationPreferences Preferences;
};

snapshot emptySnapshot(const std::string& fingerprint);

// A failure of writing the store, possibly after the new content replaced
// the old file (committed).
class persistError : public base::ErrorNode {
 public:
  persistError(base::Error err, bool committed) : err_(std::move(err)), committed_(committed) {}
  const base::Error& err() const { return err_; }
  bool committed() const { return committed_; }
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;

 private:
  base::Error err_;
  bool committed_;
};
base::Error newPersistError(base::Error err, bool committed);

// The owner-only state directory rule: an existing directory must have mode
// 0700 exactly (it is not repaired); a missing one is created with it.
base::Error ensureStateDir(const std::string& dir);

// Read results: whether a file exists, whether it was upgraded from an older
// version, and its content.
struct readResult {
  bool exists = false;
  bool upgraded = false;
  snapshot content;
};
base::Result<readResult> readSnapshotForUpgrade(const std::string& path, const std::string& fingerprint, bool check);
base::Result<readResult> readSnapshot(const std::string& path, const std::string& fingerprint, bool check);
base::Error validateSnapshot(const std::string& fingerprint, bool check, const snapshot& content);
base::Result<std::string> encodeSnapshot(const snapshot& content);
base::Error writeSnapshot(const std::string& path, const snapshot& content);
base::Error storeError(const base::Error& err);

// Where an advisory lock file is taken: shared or exclusive, waiting or not.
// A non-waiting lock that would wait fails with ErrLockUnavailable.
base::Result<std::unique_ptr<base::fs::FileLock>> acquireFileLock(const std::string& path, bool exclusive,
                                                                  bool wait);

// The store file with its lock, bound to the fingerprint it was opened for.
class fileStore {
 public:
  using ReadFunc = std::function<base::Error(const snapshot&)>;
  // Returns whether it changed the content, and an error.
  using ChangeFunc = std::function<std::pair<bool, base::Error>(snapshot&)>;

  fileStore(std::string path, std::string fingerprint) : path_(std::move(path)), fingerprint_(std::move(fingerprint)) {}

  // A shared transaction over the validated current content.
  base::Error view(const ReadFunc& read) const;
  // An exclusive transaction; a change is validated and written.
  base::Error update(const ChangeFunc& change) const;
  base::Error withLock(bool exclusive, const std::function<base::Error()>& fn) const;

  const std::string& path() const { return path_; }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  std::string path_;
  std::string fingerprint_;
};

// Opens (creating, upgrading or checking) the store at `path` for
// `fingerprint`.
base::Result<fileStore> openFileStore(const std::string& path, const std::string& fingerprint);

// Test seam: adjusts the options of every store write (a failing
// directory flush, a failure before the rename). Unset in production.
extern std::function<void(base::fs::WriteOptions&)> write_options_hook;

}  // namespace detail
}  // namespace corvanta::deviceauth
