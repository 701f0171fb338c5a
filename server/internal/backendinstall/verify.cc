// The checks of an installed backend executable.
#include <sys/stat.h>

#include <cerrno>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/process/process.h"
#include "base/text/text.h"
#include "server/internal/backendinstall/backendinstall.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::backendinstall {

namespace {

constexpr size_t kVersionOutputBytes = 4096;
constexpr base::Duration kVersionTimeout = 10 * base::Second;

// Follows symbolic links: an installed executable may well be one.
base::Error requireRegularFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return base::PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a regular file", path);
  return {};
}

// Output shown inside an error: valid UTF-8 without control characters
// other than line ends, so a hostile binary cannot forge log lines' look.
std::string cleanDetail(std::string_view out) {
  std::string valid = base::text::ToValidUTF8(out);
  std::string clean;
  clean.reserve(valid.size());
  for (char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\n' && c != '\t') continue;
    if (u == 0x7f) continue;
    clean += c;
  }
  return std::string(base::text::TrimSpace(clean));
}

base::Error verifyTmuxVersion(const base::Context& ctx, const std::string& path) {
  if (base::Error err = requireRegularFile(path)) return err;
  auto out = detail::runVersionCommand(ctx, path, {"-V"});
  if (!out.ok()) return out.error();
  if (!tmuxcli::VersionOutputMeetsMin(*out)) return base::Errorf("tmux at %s is older than %s", path, "3.2");
  return {};
}

base::Error verifyHerdrBinary(const base::Context& ctx, const std::string& path) {
  if (base::Error err = requireRegularFile(path)) return err;
  auto out = detail::runVersionCommand(ctx, path, {"--version"});
  if (!out.ok()) return out.error();
  if (base::text::TrimSpace(*out).empty()) return base::New("herdr --version printed nothing");
  return {};
}

}  // namespace

namespace detail {

base::Result<std::string> runVersionCommand(const base::Context& ctx, const std::string& path,
                                            const std::vector<std::string>& args) {
  base::process::Options o;
  o.argv = {path};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = base::process::Env::Current();
  o.out = base::process::Stdio::Pipe();
  o.err = base::process::Stdio::Stdout();
  o.new_process_group = true;  // a kill at the time limit reaches what it started
  // Keeps more than shown, so that the shown part is the end of the output.
  base::process::Captured run = base::process::Capture(ctx, std::move(o), kVersionTimeout, 16 * kVersionOutputBytes);
  std::string out = run.out.size() > kVersionOutputBytes ? run.out.substr(run.out.size() - kVersionOutputBytes)
                                                         : run.out;
  if (run.error) {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    return base::Errorf("%s %s: %w: %s", base::path::Base(path), joined, run.error, cleanDetail(out));
  }
  return out;
}

}  // namespace detail

base::Error VerifyBinary(const base::Context& ctx, std::string_view backend, const std::string& path) {
  if (backend == "tmux") return verifyTmuxVersion(ctx, path);
  if (backend == "herdr") return verifyHerdrBinary(ctx, path);
  return base::Errorf("backend %q has no installable binary", backend);
}

}  // namespace corvanta::backendinstall
