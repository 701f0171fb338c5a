#include "server/internal/relayagent/identitystore/identitystore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "base/fs/fs.h"
#include "base/path/path.h"
#include "base/rand/rand.h"

namespace corvanta::relayagent::identitystore {

void Wipe(std::string& s) {
  // Up to the capacity: bytes of an earlier, longer content may still sit there.
  s.resize(s.capacity());
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

SecretBytes SecretBytes::Take(std::string& bytes) {
  SecretBytes out(bytes);
  Wipe(bytes);
  return out;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    Wipe(bytes_);
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { Wipe(other.bytes_); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    Wipe(other.bytes_);
  }
  return *this;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return base::crypto::ConstantTimeEqual(a.bytes_, b.bytes_);
}

KeyFile::KeyFile(std::string version, std::string algorithm, std::string_view private_key,
                 std::string_view public_key, std::string fingerprint)
    : Version(std::move(version)),
      Algorithm(std::move(algorithm)),
      PrivateKey(base::encoding::HexEncode(private_key)),
      PublicKey(base::encoding::HexEncode(public_key)),
      Fingerprint(std::move(fingerprint)) {}

KeyFile::~KeyFile() { Wipe(PrivateKey); }

void KeyFile::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("version").String(Version);
  w.Key("algorithm").String(Algorithm);
  w.Key("private_key").String(PrivateKey);
  w.Key("public_key").String(PublicKey);
  w.Key("fingerprint").String(Fingerprint);
  w.EndObject();
}

base::Error KeyFile::ReadJSON(const base::json::Value& v) {
  base::json::ObjectReader r(v);
  r.String("version", &Version)
      .String("algorithm", &Algorithm)
      .String("private_key", &PrivateKey)
      .String("public_key", &PublicKey)
      .String("fingerprint", &Fingerprint);
  return r.Finish();
}

std::string DefaultDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return base::path::Join(home, ".config", "corvanta-server-v2");
  const char* tmp = std::getenv("TMPDIR");
  return base::path::Join((tmp != nullptr && *tmp != '\0') ? tmp : "/tmp", "corvanta-server-v2");
}

base::Result<std::string> DecodeKeyHex(const base::Error& corrupt, std::string_view key_name, std::string_view text,
                                       size_t want_length) {
  base::Result<std::string> decoded = base::encoding::HexDecode(text);
  if (!decoded) return base::Errorf("%w: %s hex: %v", corrupt, key_name, decoded.error());
  if (decoded->size() != want_length) {
    const size_t got = decoded->size();
    Wipe(*decoded);
    return base::Errorf("%w: %s length %d", corrupt, key_name, got);
  }
  return decoded;
}

namespace detail {

Syscalls RealSyscalls() {
  return Syscalls{
      .rename = ::rename,
      .link = ::link,
      .unlink = ::unlink,
      .chmod = ::chmod,
      .fchmod = ::fchmod,
      .fsync_file = ::fsync,
      .fsync_dir = ::fsync,
      .close_file = ::close,
      .write_file = ::write,
  };
}

Syscalls& syscalls() {
  // Never destroyed: a table of plain function pointers.
  static Syscalls* table = new Syscalls(RealSyscalls());
  return *table;
}

}  // namespace detail

namespace {

using base::Error;
using base::Errorf;

// Every store write of the process, whatever its record or path.
std::mutex& WriteMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::string ParentOf(const std::string& path) { return base::path::Dir(path); }

Error CheckParentDir(const std::string& dir, const Options& opts) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Errorf("stat identity parent: %w", base::PathErr("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("%w: %s is not a directory", opts.PermissionError, dir);
  const unsigned bits = st.st_mode & 0777;
  if (bits != 0700) return Errorf("%w: %s mode %o", opts.PermissionError, dir, bits);
  // Without HOME the directory lies in a shared temporary directory, where
  // another user could have made it first.
  if (st.st_uid != ::geteuid()) {
    return Errorf("%w: %s is not owned by the current user", opts.PermissionError, dir);
  }
  return {};
}

Error EnsureStrictParent(const std::string& dir, const Options& opts) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int stat_errno = errno;
    if (stat_errno != ENOENT) return Errorf("stat identity parent: %w", base::PathErr("stat", dir, stat_errno));
    if (Error err = base::fs::MkdirAll(dir, 0700)) return Errorf("mkdir identity parent: %w", err);
    // The creation mask may have taken bits away.
    if (detail::syscalls().chmod(dir.c_str(), 0700) != 0) {
      return Errorf("%w: chmod %s: %v", opts.PermissionError, dir, base::PathErr("chmod", dir, errno));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return Errorf("%w: %s is not a directory", opts.PermissionError, dir);
  }
  return CheckParentDir(dir, opts);
}

Error EnsureParentDir(const std::string& path, const Options& opts) {
  const std::string dir = ParentOf(path);
  if (opts.ParentPolicy == ParentPolicyStrict) return EnsureStrictParent(dir, opts);
  if (Error err = base::fs::MkdirAll(dir, 0700)) return Errorf("mkdir identity parent: %w", err);
  return {};
}

// Opens `dir` and flushes it to stable storage.
Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", dir, errno);
  Error err;
  if (detail::syscalls().fsync_dir(fd) != 0) err = base::PathErr("sync", dir, errno);
  ::close(fd);
  return err;
}

void RemoveIfExists(const std::string& path) { (void)::unlink(path.c_str()); }

// The directory's exclusive flock, held across processes.
base::Result<int> AcquireIdentityFileLock(const std::string& path) {
  const std::string dir = ParentOf(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("lock identity store: %w", base::PathErr("open", dir, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int lock_errno = errno;
    ::close(fd);
    return Errorf("lock identity store: %w", base::PathErr("flock", dir, lock_errno));
  }
  return fd;
}

Error ReleaseIdentityFileLock(int fd, const std::string& path) {
  const std::string dir = ParentOf(path);
  Error err;
  if (::flock(fd, LOCK_UN) != 0) err = base::PathErr("flock", dir, errno);
  if (::close(fd) != 0 && !err) err = base::PathErr("close", dir, errno);
  return err;
}

Error WithWriteLock(const std::string& path, const Options& opts, const std::function<Error()>& op) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  if (Error err = EnsureParentDir(path, opts)) return err;
  base::Result<int> fd = AcquireIdentityFileLock(path);
  if (!fd) return fd.error();
  Error err = op();
  Error unlock_err = ReleaseIdentityFileLock(*fd, path);
  if (!err && unlock_err) return Errorf("unlock identity store: %w", unlock_err);
  return err;
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = detail::syscalls().write_file(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `content` and a line feed to a new, flushed temporary file beside
// `path` and returns its name; on failure nothing is left behind.
base::Result<std::string> WriteTemp(const std::string& path, const Options& opts,
                                    const base::Result<std::string>& content) {
  const std::string dir = ParentOf(path);
  std::string prefix = opts.TempPattern, suffix;
  if (size_t star = opts.TempPattern.rfind('*'); star != std::string::npos) {
    prefix = opts.TempPattern.substr(0, star);
    suffix = opts.TempPattern.substr(star + 1);
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    base::Result<std::string> random = base::rand::Base32ID(12);
    if (!random) return Errorf("create identity temp: %w", random.error());
    temp = base::path::Join(dir, prefix + *random + suffix);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    const int open_errno = errno;
    if (open_errno == EEXIST && attempt < 100) continue;
    return Errorf("create identity temp: %w", base::PathErr("open", base::path::Join(dir, prefix + "*" + suffix),
                                                            open_errno));
  }
  const auto fail = [&](Error err) -> Error {
    if (fd >= 0) ::close(fd);
    RemoveIfExists(temp);
    return err;
  };
  (void)detail::syscalls().fchmod(fd, 0600);  // created 0600 already; this only undoes an odd creation mask
  if (!content) return fail(Errorf("encode identity: %w", content.error()));
  Error write_err = WriteAll(fd, *content);
  if (!write_err) write_err = WriteAll(fd, "\n");
  if (write_err) return fail(Errorf("encode identity: %w", base::PathErr("write", temp, write_err)));
  if (detail::syscalls().fsync_file(fd) != 0) {
    return fail(Errorf("sync identity temp: %w", base::PathErr("sync", temp, errno)));
  }
  const int closed = detail::syscalls().close_file(fd);
  const int close_errno = errno;
  fd = -1;  // closed either way
  if (closed != 0) return fail(Errorf("close identity temp: %w", base::PathErr("close", temp, close_errno)));
  return temp;
}

Error ReadWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", path, errno);
  char buf[4096];
  Error err;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::PathErr("read", path, errno);
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  ::close(fd);
  return err;
}

}  // namespace

namespace detail {

base::Result<base::json::Value> LoadValue(const std::string& path, const Options& opts) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::PathErr("stat", path, errno);
  if (opts.ParentPolicy == ParentPolicyStrict) {
    if (Error err = CheckParentDir(ParentOf(path), opts)) return err;
  }
  std::string text;
  if (Error err = ReadWholeFile(path, text)) {
    Wipe(text);
    return Errorf("%s: %w", opts.ReadLabel, err);
  }
  base::json::ParseOptions parse;
  parse.max_bytes = 0;
  parse.reject_duplicates = false;
  base::Result<base::json::Value> value = base::json::Parse(text, parse);
  Wipe(text);
  if (!value) return DecodeError(opts, value.error());
  return value;
}

Error DecodeError(const Options& opts, const Error& cause) {
  return Errorf("%w: decode: %v", opts.CorruptError, cause);
}

Error Save(const std::string& path, const Options& opts, const base::Result<std::string>& content) {
  return WithWriteLock(path, opts, [&]() -> Error {
    base::Result<std::string> temp = WriteTemp(path, opts, content);
    if (!temp) return temp.error();
    Error err;
    if (syscalls().rename(temp->c_str(), path.c_str()) != 0) {
      err = Errorf("rename identity temp: %w", base::LinkErr("rename", *temp, path, errno));
    } else if (Error sync_err = SyncDir(ParentOf(path))) {
      err = Errorf("sync identity directory: %w", sync_err);
    }
    RemoveIfExists(*temp);
    return err;
  });
}

ExclusiveResult SaveExclusive(const std::string& path, const Options& opts,
                              const base::Result<std::string>& content) {
  ExclusiveResult result;
  result.Err = WithWriteLock(path, opts, [&]() -> Error {
    struct stat st {};
    // Anything at all at the path, also a dangling link, means someone else
    // published first.
    if (::lstat(path.c_str(), &st) == 0) return {};
    if (errno != ENOENT) return Errorf("stat identity: %w", base::PathErr("lstat", path, errno));
    base::Result<std::string> temp = WriteTemp(path, opts, content);
    if (!temp) return temp.error();
    int rc;
    do {
      rc = syscalls().link(temp->c_str(), path.c_str());
    } while (rc != 0 && errno == EINTR);
    Error err;
    if (rc != 0) {
      // A writer that does not hold the directory lock may still have won.
      const int link_errno = errno;
      if (link_errno != EEXIST) {
        err = Errorf("publish identity temp: %w", base::LinkErr("link", *temp, path, link_errno));
      }
    } else {
      result.Published = true;
      Error remove_err;
      if (syscalls().unlink(temp->c_str()) != 0) remove_err = base::PathErr("remove", *temp, errno);
      if (Error sync_err = SyncDir(ParentOf(path))) {
        err = Errorf("sync identity directory: %w", sync_err);
      } else if (remove_err) {
        err = Errorf("remove published identity temp: %w", remove_err);
      }
    }
    RemoveIfExists(*temp);
    return err;
  });
  return result;
}

Error Remove(const std::string& path, const Options& opts) {
  return WithWriteLock(path, opts, [&]() -> Error {
    if (syscalls().unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Errorf("remove identity: %w", base::PathErr("remove", path, errno));
    }
    (void)SyncDir(ParentOf(path));  // best effort: the name is gone either way
    return {};
  });
}

Error EnsureParent(const std::string& path, const Options& opts) { return EnsureParentDir(path, opts); }

}  // namespace detail

}  // namespace corvanta::relayagent::identitystore
