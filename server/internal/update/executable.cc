#include "server/internal/update/executable.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <tuple>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/process/process.h"
#include "base/text/text.h"

namespace corvanta::update {
namespace {

constexpr base::Duration kVersionTimeout = 10 * base::Second;
// The version query is a line or two; anything past this is not a version.
constexpr size_t kVersionOutputLimit = 64 * 1024;
// What the kernel appends to the link of an executable replaced on disk.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string currentDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

}  // namespace

namespace detail {

base::Result<std::string> resolveExecutable(const std::string& reported, const std::string& start_dir) {
  std::string path = reported;
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  if (path.empty()) return ErrExecutablePathUnknown;
  if (!base::path::IsAbs(path)) {
    std::string_view rel = path;
    if (rel.starts_with("./")) rel.remove_prefix(2);
    path = base::path::Join(start_dir, rel);
  }
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return base::PathErr("lstat", path, errno);
  std::string out = real;
  ::free(real);
  return out;
}

}  // namespace detail

base::Result<std::string> ResolveExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ErrExecutablePathUnknown;
  return detail::resolveExecutable(std::string(buf, static_cast<size_t>(n)), currentDir());
}

base::Result<std::string> BinaryVersionAtPath(const base::Context& ctx, const std::string& path) {
  base::Context run_ctx = ctx;
  base::CancelFunc cancel;
  if (!ctx.Deadline()) std::tie(run_ctx, cancel) = base::WithTimeout(ctx, kVersionTimeout);
  base::process::Options opts;
  opts.path = path;
  opts.argv = {path, "version"};
  opts.env = base::process::Env::Current();
  opts.out = base::process::Stdio::Pipe();
  opts.err = base::process::Stdio::Stdout();
  base::process::Captured got = base::process::Capture(run_ctx, std::move(opts), base::Duration(), kVersionOutputLimit);
  if (cancel) cancel();
  std::string out(base::text::TrimSpace(got.out));
  if (got.error) {
    if (out.empty()) return got.error;
    return base::Errorf("%w: %s", got.error, out);
  }
  return out;
}

}  // namespace corvanta::update
