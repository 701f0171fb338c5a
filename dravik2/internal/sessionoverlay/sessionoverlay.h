// The session overlay (dv2-session-overlay.db): what users decide about agent
// sessions, apart from what the providers report: archived, terminated (and
// by which process), a title override and the workspace a session was placed
// in. Keys are session refs. Safe for use from many threads: one connection,
// each change one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace base::sqlite {
class Db;
}

namespace dravik2::sessionoverlay {

inline const base::Error& ErrInvalidPath = base::Sentinel("invalid session overlay path");
inline const base::Error& ErrInvalidSessionRef = base::Sentinel("invalid session overlay session ref");
inline const base::Error& ErrUnavailable = base::Sentinel("session overlay unavailable");
inline const base::Error& ErrInvalidValue = base::Sentinel("invalid session overlay value");

// The only file name the overlay opens.
inline constexpr std::string_view kFileName = "dv2-session-overlay.db";
// "DVOV" read as a big-endian 32-bit integer.
inline constexpr int64_t kApplicationID = 1146507094;
inline constexpr int64_t kUserVersion = 3;

struct Flags {
  base::Time ArchivedAt;    // zero when not archived
  base::Time TerminatedAt;  // zero when not terminated
  std::string TerminatedProcess;
  std::string Title;

  bool Archived() const { return !ArchivedAt.IsZero(); }
  bool Terminated() const { return !TerminatedAt.IsZero(); }
  // Archived, terminated or titled; a terminate process alone is not enough.
  bool present() const { return Archived() || Terminated() || !Title.empty(); }
  friend bool operator==(const Flags& a, const Flags& b) {
    return a.ArchivedAt.Equal(b.ArchivedAt) && a.TerminatedAt.Equal(b.TerminatedAt) &&
           a.TerminatedProcess == b.TerminatedProcess && a.Title == b.Title;
  }
};

struct Workspace {
  std::string Backend;
  std::string InstanceID;
  std::string SessionID;
  std::string Name;
  std::string CWD;

  bool Present() const { return !Backend.empty() && !SessionID.empty(); }
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

// A keyset position in the archived list.
struct ArchivedPosition {
  int64_t ArchivedAtUnixMS = 0;
  std::string SessionRef;
};

struct ArchivedRow {
  std::string SessionRef;
  Flags flags;
  ArchivedPosition Position() const { return {flags.ArchivedAt.UnixMilliseconds(), SessionRef}; }
};

// What a mutating call left: the flags after it, and whether it wrote.
struct ChangeResult {
  Flags flags;
  bool changed = false;
};

class Store {
 public:
  // Checks the path, creates the parent directories (0700) and the file
  // (0600) when missing, opens and prepares the file. `clock` must outlive
  // the store.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                   const base::Clock* clock = &base::RealClock());
  ~Store();

  // Closes the database; closing again is no error.
  base::Error Close();

  // The session's flags; zero flags when it has none.
  base::Result<Flags> Get(const base::Context& ctx, std::string_view ref);
  // The recorded workspace; check its Present().
  base::Result<sessionoverlay::Workspace> Workspace(const base::Context& ctx, std::string_view ref);
  // The flags of every listed session that has present flags.
  base::Result<std::map<std::string, Flags>> GetMany(const base::Context& ctx, const std::vector<std::string>& refs);

  base::Result<ChangeResult> MarkTerminated(const base::Context& ctx, std::string_view ref, std::string_view process);
  // Clears the mark unless it belongs to `process` (which must not be empty).
  base::Result<ChangeResult> ClearTerminatedForProcess(const base::Context& ctx, std::string_view ref,
                                                       std::string_view process);
  base::Result<ChangeResult> ClearTerminated(const base::Context& ctx, std::string_view ref);
  // Sets the title; the empty title clears it.
  base::Result<ChangeResult> SetTitle(const base::Context& ctx, std::string_view ref, std::string_view title);
  // Records the workspace; an all-empty one removes it. True when written.
  base::Result<bool> SetWorkspace(const base::Context& ctx, std::string_view ref, const sessionoverlay::Workspace& ws);
  base::Result<ChangeResult> Archive(const base::Context& ctx, std::string_view ref);
  base::Result<ChangeResult> Unarchive(const base::Context& ctx, std::string_view ref);
  // One page of archived sessions, newest first, strictly after `after`.
  base::Result<std::vector<ArchivedRow>> ListArchived(const base::Context& ctx,
                                                      const std::optional<ArchivedPosition>& after, int limit);

  struct row;

 private:
  Store(std::unique_ptr<base::sqlite::Db> db, const base::Clock* clock);
  base::Result<row> load(const base::Context& ctx, std::string_view ref);
  template <class Change>
  base::Result<row> mutate(const base::Context& ctx, std::string_view ref, Change change, bool* changed);
  base::Result<ChangeResult> setArchived(const base::Context& ctx, std::string_view ref, bool archived);

  std::unique_ptr<base::sqlite::Db> db_;
  const base::Clock* clock_;
};

}  // namespace dravik2::sessionoverlay
