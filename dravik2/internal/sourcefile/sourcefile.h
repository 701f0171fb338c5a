// The toolkit through which the bridge touches agents' own files: a file is
// opened by name inside a rooted directory so that the file checked is the
// file read; it is named by a stable identity; its beginning and prefixes are
// sealed as short digests; and its newline-terminated records are read
// backwards from an end offset in bounded blocks. Nothing here writes a file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "dravik2/internal/config/fd.h"
#include "dravik2/internal/config/rooted.h"

namespace dravik2::sourcefile {

inline const base::Error& ErrNotRegular = base::Sentinel("transcript source is not a regular file");
inline const base::Error& ErrChangedWhileOpening = base::Sentinel("transcript source changed while opening");
inline const base::Error& ErrRecordExceedsBound = base::Sentinel("transcript record exceeds reverse read bound");

// An opened regular file and the status taken of it after the open.
struct Opened {
  config::Fd File;
  struct stat Info {};
};

// Opens `name` beneath `root` read-only and non-blocking; refuses anything
// but a regular file, and a file swapped between its status check and open.
base::Result<Opened> openRegular(const config::RootedDir* root, const std::string& name);

// "unix:<dev>:<ino>", for change tokens and file stamps.
base::Result<std::string> IdentityFromInfo(const struct stat* info);
// "unix:<dev>:<ino>:<birth s>:<birth ns>" of an open file; "0:0" where the
// file system records no birth time.
base::Result<std::string> Identity(const config::Fd* file, const struct stat* info);

struct AnchorResult {
  std::string Anchor;  // unpadded URL-safe base64 of SHA-256
  int64_t Bytes = 0;   // bytes hashed: min(size, 65,536)
};
base::Result<AnchorResult> Anchor(const config::Fd* file, int64_t size);
// The digest of the first `n` bytes, streamed in 128 KiB chunks.
base::Result<std::string> Fingerprint(const base::Context& ctx, const config::Fd* file, int64_t n);
// The digest of a domain text and the last min(n, 65,536) bytes before `n`.
base::Result<std::string> BoundedFingerprint(const base::Context& ctx, const config::Fd* file, int64_t n);

// One record returned by ReverseLines::Next: [Start, End), the newline at End.
struct Record {
  std::string Bytes;
  int64_t Start = 0;
  int64_t End = 0;
  bool Found = false;  // false: the region is exhausted
};

// The record SkipRecord moved over; Tail when it was the unterminated tail.
struct Skipped {
  int64_t Start = 0;
  int64_t End = 0;
  bool Tail = false;
};

// Reads a file's records backwards from Offset down to Floor. The caller
// fills the public fields, drives Next and SkipRecord from one task and
// closes the file afterwards. Reads are positional.
class ReverseLines {
 public:
  int File = -1;
  int64_t Offset = 0;
  int64_t Floor = 0;
  int64_t MaxRecord = 0;
  int64_t BytesRead = 0;
  bool TrailingPartial = false;

  base::Result<Record> Next(const base::Context& ctx);
  base::Result<Skipped> SkipRecord(const base::Context& ctx, int64_t window);

 private:
  struct Pending {
    bool tail = false;
    std::optional<int64_t> start;
    int64_t end = 0;
  };
  // The offset of the last newline in [from − window, from) above Floor;
  // nothing when Floor was reached without one; ErrRecordExceedsBound when
  // the window ended first.
  // Finds the last newline before `from` within `window` bytes; the cached
  // bytes from `from` up to `keep_end` stay cached with the next block.
  base::Result<std::optional<int64_t>> SearchNewline(const base::Context& ctx, int64_t from, int64_t window,
                                                     int64_t keep_end);
  base::Error ReadExact(int64_t offset, int64_t n, std::string* out);

  bool started_ = false;
  std::string cache_;
  int64_t cache_start_ = 0;
  std::optional<Pending> pending_;
};

namespace detail {
// Runs between openRegular's status check and its open (tests swap the
// entry there).
extern std::function<void(const std::string& name)> afterStatHook;
}  // namespace detail

}  // namespace dravik2::sourcefile
