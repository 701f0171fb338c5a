// Default working directories of terminal sessions, keyed by backend
// instance id and native session id, each marked as chosen by a user
// ("manual") or recorded by a backend ("automatic"). Kept in memory and in
// one JSON state file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error/error.h"

namespace corvanta::sessiondefaultcwd {

// The value was applied and the file replaced, but the directory flush that
// makes the replacement durable failed.
inline const base::Error& ErrDurabilityUnconfirmed = base::Sentinel("sessiondefaultcwd: durability unconfirmed");

inline constexpr size_t kMaxStoreBytes = 1 << 20;

struct Key {
  std::string BackendInstanceID;
  std::string SessionID;

  // Both fields non-empty, without surrounding white space or control
  // characters.
  bool valid() const;
  friend auto operator<=>(const Key&, const Key&) = default;
};

class Store {
 public:
  // Opens the file at `path`; a missing file is an empty store (the file is
  // written at the first change). A malformed file fails.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The stored directory; none for an invalid key.
  std::optional<std::string> Get(const Key& key) const;
  // Stores a user's choice; always written. Returns whether the value changed
  // (true on success).
  base::Result<bool> Set(const Key& key, const std::string& cwd);
  // Records a backend's directory unless a manual value or the same
  // automatic value is stored.
  base::Result<bool> SetAutomatic(const Key& key, const std::string& cwd);

  // Replaces the directory flush after each write (tests simulate failures);
  // null restores the built-in one.
  void SetDirSync(std::function<base::Error(const std::string& dir)> sync) { syncDir_ = std::move(sync); }

 private:
  struct storedValue {
    std::string CWD;
    std::string Source;
  };
  using Values = std::map<Key, storedValue>;

  explicit Store(std::string path);
  base::Result<bool> set(const Key& key, const std::string& cwd, const std::string& source);
  // Writes `values`; *replaced tells whether the file was replaced.
  base::Error persistLocked(const Values& values, bool* replaced);

  const std::string path_;
  mutable std::mutex mu_;
  std::shared_ptr<const Values> values_;
  std::function<base::Error(const std::string& dir)> syncDir_;  // null: the built-in flush
};

}  // namespace corvanta::sessiondefaultcwd
