#include "dravik2/internal/sourcefile/sourcefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "base/fs/rooted.h"

namespace dravik2::sourcefile {

namespace detail {
std::function<void(const std::string& name)> afterStatHook;
}  // namespace detail

namespace {

constexpr int64_t kBlock = 65536;
constexpr int64_t kFingerprintChunk = 131072;
constexpr std::string_view kBoundedDomain = "dravik2/bounded-transcript-fingerprint/v1";

// Offsets are signed 64-bit; sums near the limits saturate instead of
// wrapping.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                       : std::numeric_limits<int64_t>::min();
  return out;
}
int64_t SatSub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::min()
                                                       : std::numeric_limits<int64_t>::max();
  return out;
}

std::string Encode(const std::string& digest) { return base::base64::RawURLEncoding.Encode(digest); }

// Reads up to `n` bytes at `offset`, stopping early only at end of file;
// `*got` is the count read.
base::Error PreadFull(int fd, int64_t offset, int64_t n, std::string* out, int64_t* got) {
  out->resize(static_cast<size_t>(n));
  base::Result<size_t> r = base::fs::ReadAt(fd, offset, out->data(), static_cast<size_t>(n));
  const size_t done = r.ok() ? *r : 0;
  out->resize(done);
  *got = static_cast<int64_t>(done);
  if (!r.ok()) return base::Errorf("read: %w", r.error());
  return {};
}

}  // namespace

base::Result<Opened> openRegular(const config::RootedDir* root, const std::string& name) {
  if (root == nullptr || !root->valid() || name.empty()) return base::New("invalid transcript source path");
  base::Result<struct stat> before = root->Lstat(name);
  if (!before.ok()) return before.error();
  if (!S_ISREG(before->st_mode)) return ErrNotRegular;
  if (detail::afterStatHook) detail::afterStatHook(name);
  base::Result<config::Fd> fd = root->OpenRead(name);
  if (!fd.ok()) return fd.error();
  Opened out;
  if (::fstat(fd->get(), &out.Info) != 0 || !S_ISREG(out.Info.st_mode) || out.Info.st_dev != before->st_dev ||
      out.Info.st_ino != before->st_ino) {
    (void)fd->Close();
    return ErrChangedWhileOpening;
  }
  out.File = std::move(fd).value();
  return out;
}

base::Result<std::string> IdentityFromInfo(const struct stat* info) {
  if (info == nullptr || !S_ISREG(info->st_mode)) return base::New("invalid transcript source");
  return base::Sprintf("unix:%d:%d", static_cast<uint64_t>(info->st_dev), static_cast<uint64_t>(info->st_ino));
}

base::Result<std::string> Identity(const config::Fd* file, const struct stat* info) {
  if (file == nullptr || !file->valid() || info == nullptr || !S_ISREG(info->st_mode)) {
    return base::New("invalid transcript source");
  }
  struct statx sx {};
  int64_t sec = 0, nsec = 0;
  if (::statx(file->get(), "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    sec = sx.stx_btime.tv_sec;
    nsec = sx.stx_btime.tv_nsec;
  }
  return base::Sprintf("unix:%d:%d:%d:%d", static_cast<uint64_t>(info->st_dev), static_cast<uint64_t>(info->st_ino),
                       sec, nsec);
}

base::Result<AnchorResult> Anchor(const config::Fd* file, int64_t size) {
  if (file == nullptr || !file->valid() || size < 0) return base::New("invalid transcript anchor");
  int64_t b = std::min(size, kBlock);
  std::string bytes;
  if (b > 0) {
    int64_t got = 0;
    if (base::Error e = PreadFull(file->get(), 0, b, &bytes, &got)) return e;
    if (got < b) return base::New("transcript changed while anchoring");
  }
  return AnchorResult{Encode(base::crypto::Sha256(bytes)), b};
}

base::Result<std::string> Fingerprint(const base::Context& ctx, const config::Fd* file, int64_t n) {
  if (file == nullptr || !file->valid() || n < 0) return base::New("invalid transcript fingerprint");
  base::crypto::Sha256Stream h;
  std::string chunk;
  for (int64_t hashed = 0; hashed < n;) {
    if (base::Error e = ctx.Err()) return e;
    int64_t got = 0;
    if (base::Error e = PreadFull(file->get(), hashed, std::min(kFingerprintChunk, n - hashed), &chunk, &got)) {
      return e;
    }
    if (got == 0) return base::New("transcript changed while fingerprinting");
    h.Write(chunk);
    hashed += got;
  }
  return Encode(h.Sum());
}

base::Result<std::string> BoundedFingerprint(const base::Context& ctx, const config::Fd* file, int64_t n) {
  if (file == nullptr || !file->valid() || n < 0) return base::New("invalid bounded transcript fingerprint");
  if (base::Error e = ctx.Err()) return e;
  int64_t c = std::min(n, kBlock);
  std::string input(kBoundedDomain);
  input.push_back('\0');
  if (n > 0) {
    std::string bytes;
    int64_t got = 0;
    if (base::Error e = PreadFull(file->get(), n - c, c, &bytes, &got)) return e;
    if (got < c) return base::New("transcript changed while sealing snapshot boundary");
    input += bytes;
  }
  return Encode(base::crypto::Sha256(input));
}

base::Error ReverseLines::ReadExact(int64_t offset, int64_t n, std::string* out) {
  int64_t got = 0;
  base::Error err = PreadFull(File, offset, n, out, &got);
  BytesRead = SatAdd(BytesRead, got);
  if (err) return err;
  if (got < n) return base::New("transcript changed during reverse read");
  return {};
}

base::Result<std::optional<int64_t>> ReverseLines::SearchNewline(const base::Context& ctx, int64_t from,
                                                                 int64_t window, int64_t keep_end) {
  const int64_t low = std::max(Floor, SatSub(from, window));
  while (from > low) {
    if (base::Error e = ctx.Err()) return e;
    const int64_t cache_end = cache_start_ + static_cast<int64_t>(cache_.size());
    if (!(cache_start_ < from && from <= cache_end)) {
      int64_t start = std::max(low, SatSub(from, kBlock));
      // A record that crosses into the next block keeps its cached part, up
      // to a block of it, so it is not read a second time.
      std::string carry;
      if (cache_start_ <= from && from < keep_end && keep_end <= cache_end && keep_end - from <= kBlock) {
        carry.assign(cache_, static_cast<size_t>(from - cache_start_), static_cast<size_t>(keep_end - from));
      }
      if (base::Error e = ReadExact(start, from - start, &cache_)) {
        cache_.clear();
        return e;
      }
      cache_ += carry;
      cache_start_ = start;
    }
    const int64_t start = std::max(low, cache_start_);
    const char* block = cache_.data() + (start - cache_start_);
    // memrchr is vectorised; a byte loop here was most of a backwards pass.
    const void* nl = ::memrchr(block, '\n', static_cast<size_t>(from - start));
    if (nl != nullptr) return std::optional<int64_t>(start + (static_cast<const char*>(nl) - block));
    from = start;
  }
  if (low == Floor) return std::optional<int64_t>();
  return ErrRecordExceedsBound;
}

base::Result<Record> ReverseLines::Next(const base::Context& ctx) {
  if (File < 0) return base::New("invalid reverse transcript read");
  if (base::Error e = ctx.Err()) return e;
  pending_.reset();
  const int64_t window = SatAdd(MaxRecord, 1);
  if (!started_) {
    started_ = true;
    if (Offset > Floor) {
      std::string last;
      if (base::Error e = ReadExact(Offset - 1, 1, &last)) return e;
      if (last[0] != '\n') {
        TrailingPartial = true;
        base::Result<std::optional<int64_t>> nl = SearchNewline(ctx, Offset, window, Offset);
        if (!nl.ok()) {
          if (base::Is(nl.error(), ErrRecordExceedsBound)) pending_ = Pending{true, std::nullopt, Offset};
          return nl.error();
        }
        if (!nl->has_value()) {
          Offset = Floor;
          return Record{};
        }
        Offset = **nl + 1;
      }
    }
  }
  if (Offset <= Floor) return Record{};
  const int64_t end = Offset - 1;
  base::Result<std::optional<int64_t>> nl = SearchNewline(ctx, end, window, end);
  if (!nl.ok()) {
    if (base::Is(nl.error(), ErrRecordExceedsBound)) pending_ = Pending{false, std::nullopt, end};
    return nl.error();
  }
  const int64_t start = nl->has_value() ? **nl + 1 : Floor;
  if (end - start > MaxRecord) {
    Offset = start;
    pending_ = Pending{false, start, end};
    return ErrRecordExceedsBound;
  }
  Record out{"", start, end, true};
  const int64_t cache_end = cache_start_ + static_cast<int64_t>(cache_.size());
  if (cache_start_ <= start && end <= cache_end) {
    out.Bytes = cache_.substr(static_cast<size_t>(start - cache_start_), static_cast<size_t>(end - start));
  } else if (base::Error e = ReadExact(start, end - start, &out.Bytes)) {
    return e;
  }
  Offset = start;
  return out;
}

base::Result<Skipped> ReverseLines::SkipRecord(const base::Context& ctx, int64_t window) {
  if (File < 0 || !pending_.has_value() || window <= 0) return base::New("invalid reverse transcript skip");
  if (base::Error e = ctx.Err()) return e;
  Pending p = *pending_;
  pending_.reset();
  int64_t start;
  if (p.start.has_value()) {
    start = *p.start;
  } else {
    base::Result<std::optional<int64_t>> nl = SearchNewline(ctx, p.end, window, p.end);
    if (!nl.ok()) return nl.error();
    start = nl->has_value() ? **nl + 1 : Floor;
  }
  Offset = start;
  return Skipped{start, p.end, p.tail};
}

}  // namespace dravik2::sourcefile
