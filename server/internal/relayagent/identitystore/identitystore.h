// The file store behind the server's key files: one small JSON record per
// file, inside an owner-only directory. Every write goes through a temporary
// file in the same directory that is flushed and then renamed (Save) or
// hard-linked (SaveExclusive, which never overwrites) into place, under one
// process-wide mutex and an exclusive flock on the parent directory, so that
// the server, the command line and the desktop window never interleave their
// writes. Reads take no lock: only complete files are ever visible.
//
// Unlike other state files these are read through symbolic links, without a
// size limit, and decoded leniently (unknown keys ignored, names matched
// without regard to case, the last of a repeated key wins); the record
// packages validate the content instead.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace corvanta::relayagent::identitystore {

// How a store treats the directory its file lives in.
enum ParentPolicy : int {
  // Writes create a missing parent with mode 0700; nothing is checked.
  ParentPolicyCreate = 0,
  // Writes create a missing parent with mode exactly 0700; loads and writes
  // refuse a parent that is not a directory, not 0700, or not owned by the
  // effective user.
  ParentPolicyStrict = 1,
};

// A store's fixed settings.
struct Options {
  // Temporary file names in the directory of the path; the "*" becomes a
  // random string.
  std::string TempPattern;
  // Put before a read failure: "<ReadLabel>: <cause>".
  std::string ReadLabel;
  // The record's corrupt sentinel; decode failures wrap it.
  base::Error CorruptError;
  // The record's parent-directory sentinel; failed directory checks wrap it.
  base::Error PermissionError;
  identitystore::ParentPolicy ParentPolicy = ParentPolicyCreate;
};

// What SaveExclusive did: Published is true only when this call put the file
// in place, which it may have done even when Err reports a later failure
// (flushing the directory, removing the temporary name).
struct ExclusiveResult {
  bool Published = false;
  base::Error Err;
};

// The untyped operations behind Store<T>, on encoded record bytes.
namespace detail {
// The record's JSON object, leniently parsed; a failure is "%w: decode: %v".
base::Result<base::json::Value> LoadValue(const std::string& path, const Options& opts);
// Decode failure of a record from its parsed value.
base::Error DecodeError(const Options& opts, const base::Error& cause);
// `content` is the encoded record (one line feed added here) or the encoder's
// failure, reported as "encode identity: %w" once the temporary file exists.
base::Error Save(const std::string& path, const Options& opts, const base::Result<std::string>& content);
ExclusiveResult SaveExclusive(const std::string& path, const Options& opts,
                              const base::Result<std::string>& content);
base::Error Remove(const std::string& path, const Options& opts);
base::Error EnsureParent(const std::string& path, const Options& opts);
// The record's compact JSON, written by its WriteJSON.
template <class T>
base::Result<std::string> Encode(const T& record) {
  base::json::Writer w;
  record.WriteJSON(w);
  return std::move(w).Finish();
}
}  // namespace detail

// A store of one record type T, which provides
//   void WriteJSON(base::json::Writer&) const;   // one object, keys in order
//   base::Error ReadJSON(const base::json::Value&);  // lenient, no validation
// Stores are plain values: no open files, no cache.
template <class T>
struct Store {
  std::string Path;
  Options Opts;

  // The record in the file. A missing file gives the lookup's own not-found
  // error, unwrapped. Takes no lock.
  base::Result<T> Load() const {
    base::Result<base::json::Value> value = detail::LoadValue(Path, Opts);
    if (!value) return value.error();
    T record;
    if (base::Error err = record.ReadJSON(*value)) return detail::DecodeError(Opts, err);
    return record;
  }
  // Replaces the file atomically, whether or not one exists.
  base::Error Save(const T& record) const { return detail::Save(Path, Opts, detail::Encode(record)); }
  // Writes the file only when nothing at all stands at the path; another
  // writer that got there first is no error (Published = false).
  ExclusiveResult SaveExclusive(const T& record) const {
    return detail::SaveExclusive(Path, Opts, detail::Encode(record));
  }
  // Deletes the file; a missing file is no error.
  base::Error Remove() const { return detail::Remove(Path, Opts); }
  // Prepares the parent directory by the policy; takes no lock.
  base::Error EnsureParent() const { return detail::EnsureParent(Path, Opts); }
};

// The record of both key files: five texts, written in this order, the
// private key's text wiped when the record goes.
struct KeyFile {
  std::string Version, Algorithm, PrivateKey, PublicKey, Fingerprint;

  KeyFile() = default;
  // The record of a key pair: both keys written as lower-case hex.
  KeyFile(std::string version, std::string algorithm, std::string_view private_key, std::string_view public_key,
          std::string fingerprint);
  KeyFile(const KeyFile&) = default;
  KeyFile& operator=(const KeyFile&) = default;
  ~KeyFile();

  void WriteJSON(base::json::Writer& w) const;
  base::Error ReadJSON(const base::json::Value& v);
};

// First use of a key file: the identity `load()` finds, or, when the file
// does not exist, a `generate()`d one published with SaveExclusive; when
// another party published first, what `load()` finds then. Any other load
// failure is returned and nothing is created or repaired.
template <class Identity, class LoadFn, class GenerateFn, class EncodeFn>
base::Result<Identity> LoadOrCreate(const Store<KeyFile>& store, LoadFn load, GenerateFn generate, EncodeFn encode) {
  base::Result<Identity> existing = load();
  if (existing || !base::Is(existing.error(), base::ErrNotExist)) return existing;
  if (base::Error err = store.EnsureParent()) return err;
  base::Result<Identity> fresh = generate();
  if (!fresh) return fresh.error();
  ExclusiveResult published = store.SaveExclusive(encode(*fresh));
  if (published.Err) return published.Err;
  if (published.Published) return fresh;
  return load();
}

// The directory of the key files when no state directory is configured:
// "<HOME>/.config/corvanta-server-v2", or without HOME
// "<TMPDIR or /tmp>/corvanta-server-v2".
std::string DefaultDir();

// Hex of key material with the corrupt sentinel's texts: "%w: %s hex: %v"
// for bad digits, "%w: %s length %d" for another decoded length.
base::Result<std::string> DecodeKeyHex(const base::Error& corrupt, std::string_view key_name, std::string_view text,
                                       size_t want_length);

// Overwrites `s` with zeros before it is released.
void Wipe(std::string& s);

// Key bytes that are wiped when released. Never printed or logged: the bytes
// are reachable only through view().
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes) {}
  // Takes `bytes` and wipes the caller's copy.
  static SecretBytes Take(std::string& bytes);
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { Wipe(bytes_); }

  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Constant time in the contents.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  std::string bytes_;
};

namespace detail {
// Where the store's writes reach the system; tests replace single calls to
// make a step fail after the file is already in place. Plain function
// pointers, so the table needs no destruction.
struct Syscalls {
  int (*rename)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*chmod)(const char* path, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsync_file)(int fd);
  int (*fsync_dir)(int fd);
  int (*close_file)(int fd);
  ssize_t (*write_file)(int fd, const void* buf, size_t n);
};
Syscalls& syscalls();
// The real calls.
Syscalls RealSyscalls();
}  // namespace detail

}  // namespace corvanta::relayagent::identitystore
