// The session catalog: a durable record of every session identity that a
// terminal backend has reported, with a catalog number that stays with the
// identity across restarts, and the routes by which clients name sessions.
// A vanished session leaves a tombstone so that its route reads as stale.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/format/format.h"
#include "base/time/time.h"

namespace corvanta::sessionmux {

inline const base::Error& ErrUnknownPublicSID = base::Sentinel("unknown public sid");
inline const base::Error& ErrStalePublicSID = base::Sentinel("stale public sid");
inline const base::Error& ErrCorruptCatalog = base::Sentinel("corrupt sid catalog");

// Tombstones older than this are dropped from the catalog; numbers are never
// handed out again, so a dropped route only turns from stale into unknown.
inline constexpr base::Duration kTombstoneRetention = 30 * 24 * base::Hour;

// A failure of a catalog operation: "<Op>: <cause>".
class Error : public base::ErrorNode {
 public:
  Error(std::string op, base::Error err) : Op(std::move(op)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;

  std::string Op;
  base::Error Err;
};

base::Error MakeError(std::string op, base::Error cause);

// An Error of `op` whose cause is the formatted message; %w operands stay
// reachable.
template <class... A>
base::Error catalogErrorf(std::string op, std::string_view format, const A&... args) {
  return MakeError(std::move(op), base::Errorf(format, args...));
}

// One backend session.
struct Identity {
  std::string Backend;
  std::string Instance;
  std::string Generation;  // may be empty
  std::string NativeID;
  std::string Created;

  // Checks the fields in order; failures carry `op`.
  base::Error validate(std::string_view op) const;
  // The fields joined by 0x1F; two identities are the same exactly when
  // their keys are.
  std::string index() const;
  // Backend + "d:" + 32 hex digits of SHA-256(Backend, Instance, Generation):
  // shared by every session of one backend instance and generation.
  std::string BackendInstanceID() const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusTombstone = "tombstone";

// What a lookup answers.
struct Target {
  uint64_t PublicSID = 0;
  std::string Backend;
  Identity identity;
  std::string NativeID;
};

// A route as a client names it.
struct StringTarget {
  std::string Backend;
  std::string BackendInstanceID;
  std::string SessionID;

  base::Error validate(std::string_view op) const;
  std::string index() const;
};

// One catalog entry.
struct Record {
  uint64_t PublicSID = 0;
  Identity identity;
  std::string Status;
  int64_t CreatedUnix = 0;
  int64_t UpdatedUnix = 0;
  int64_t TombstonedUnix = 0;
  int64_t LastSeenUnix = 0;

  Target target() const;
  StringTarget stringTarget() const;
  bool active() const { return Status == kStatusActive; }
};

// A session that exists now, with the number its provider would like.
struct Claim {
  Identity identity;
  uint64_t PreferredSID = 0;
  bool HasPreferred = false;

  base::Error validate(std::string_view op) const;
};

namespace detail {

// The catalog in memory.
struct sidState {
  uint64_t nextSID = 0;
  std::map<uint64_t, Record> bySID;                  // every record, ascending
  std::unordered_map<std::string, uint64_t> byKey;   // identity key -> sid
  std::unordered_map<std::string, uint64_t> byRoute; // route key -> sid, active only

  std::vector<Record> records() const;
};

// The first 16 bytes of the SHA-256 digest of `data` in lower-case hex.
std::string sha256Hex16(std::string_view data);

// Identity-field and backend-name rules, exposed for the aggregator.
base::Error requiredIdentityField(std::string_view op, std::string_view field, std::string_view value);
base::Error validateBackendName(std::string_view op, std::string_view field, std::string_view value);

// The state file.
struct LoadedState {
  sidState state;
  int64_t version = 0;
};
base::Result<LoadedState> loadState(const std::string& path, const struct ::stat& info);
base::Result<std::string> encodeState(const sidState& state);
base::Error persistState(const std::string& path, const sidState& state);
base::Error ensureOwnerOnlyDir(const std::string& dir);
base::Error checkOwnerOnly(const std::string& path, const struct ::stat& info);
base::Error requireAbsolutePath(std::string_view op, std::string_view field, std::string_view path);

// Owner check, replaceable by tests that cannot chown.
uid_t currentUID();
extern uid_t (*currentUIDHook)();

}  // namespace detail

class Catalog {
 public:
  // Opens (or creates) the catalog file at `path`. `clock` may be null (the
  // real clock). `tmux_enabled` retires the tmux records of a version-1 file.
  static base::Result<std::unique_ptr<Catalog>> Open(const std::string& path, const base::Clock* clock,
                                                     std::string_view default_backend, bool tmux_enabled);

  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  const std::string& Path() const { return path_; }
  // The file is current after every change; nothing to flush.
  base::Error Close();
  // The active records in ascending number.
  std::vector<Record> Active() const;
  base::Result<Target> Resolve(uint64_t public_sid) const;
  base::Result<Target> ResolveString(std::string_view backend, std::string_view backend_instance_id,
                                     std::string_view session_id) const;
  // Brings every claim to an active record (one per claim, in order) and
  // tombstones the obsolete identities that are not claimed; writes the file.
  base::Result<std::vector<Record>> ReconcileAndTombstone(const std::vector<Claim>& claims,
                                                          const std::vector<Identity>& obsolete);

 private:
  Catalog(std::string path, std::string default_backend, const base::Clock* clock)
      : path_(std::move(path)), defaultBackend_(std::move(default_backend)), clock_(clock) {}
  int64_t nowUnix() const;

  const std::string path_;
  const std::string defaultBackend_;
  const base::Clock* clock_;
  mutable std::mutex mu_;
  detail::sidState state_;
};

}  // namespace corvanta::sessionmux
