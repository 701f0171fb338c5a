#include "server/internal/tmuxcli/tmuxcli.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/format/format.h"
#include "base/path/path.h"
#include "base/process/process.h"
#include "base/text/text.h"
#include "server/internal/exefinder/exefinder.h"

namespace corvanta::tmuxcli {

namespace {

using base::text::TrimSpace;

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool VersionAtLeastMin(int major, int minor) { return major > kMinMajor || (major == kMinMajor && minor >= kMinMinor); }

std::string DefaultSocket(std::string_view dir) {
  return base::path::Join(std::string(dir), "tmux-" + std::to_string(::getuid()), "default");
}

enum class ProbeState { kFailed, kUnparsed, kParsed };
struct Probe {
  ProbeState state = ProbeState::kFailed;
  int major = 0, minor = 0;
};

// Runs "<path> -V" for at most five seconds and reads its version.
Probe probeTmuxVersion(const std::string& path) {
  base::process::Options options;
  options.argv = {path, "-V"};
  options.env = base::process::Env::Current();
  options.out = base::process::Stdio::Pipe();
  options.new_process_group = true;
  base::process::Captured got = base::process::Capture(base::Background(), options, 5 * base::Second, 64 * 1024);
  Probe probe;
  if (got.error) return probe;
  probe.state = detail::parseTmuxVersion(got.out, &probe.major, &probe.minor) ? ProbeState::kParsed
                                                                               : ProbeState::kUnparsed;
  return probe;
}

}  // namespace

namespace detail {

bool parseTmuxVersion(std::string_view text, int* major, int* minor) {
  size_t i = 0;
  while (i < text.size()) {
    if (!Digit(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && Digit(text[end])) ++end;
    if (end + 1 < text.size() && text[end] == '.' && Digit(text[end + 1])) {
      size_t minor_end = end + 1;
      while (minor_end < text.size() && Digit(text[minor_end])) ++minor_end;
      // Versions are small; clip absurd digit runs instead of overflowing.
      const auto atoi = [](std::string_view digits) {
        int v = 0;
        for (char c : digits) v = v > 100000 ? v : v * 10 + (c - '0');
        return v;
      };
      *major = atoi(text.substr(i, end - i));
      *minor = atoi(text.substr(end + 1, minor_end - end - 1));
      return true;
    }
    i = end + 1;
  }
  return false;
}

}  // namespace detail

bool VersionOutputMeetsMin(std::string_view output) {
  int major = 0, minor = 0;
  if (!detail::parseTmuxVersion(output, &major, &minor)) return true;
  return VersionAtLeastMin(major, minor);
}

base::Result<std::string> BinaryOverride(const Getter& getter) {
  const std::string value(TrimSpace(getter ? getter("CORVANTA_TMUX_BIN") : ""));
  if (value.empty()) return value;
  if (value.front() != '/') {
    return base::Errorf("invalid %s value %q: must be an absolute path", "CORVANTA_TMUX_BIN", value);
  }
  base::Result<std::string> found = base::process::LookPath(value, "");
  if (!found) return base::Errorf("invalid %s value %q: %w", "CORVANTA_TMUX_BIN", value, found.error());
  return value;
}

base::Result<std::string> Discover(const Getter& getter) {
  exefinder::Resolver resolver;
  resolver.ProcessPath = [getter] { return getter ? getter("PATH") : std::string(); };

  // The first candidate refused as too old names the error.
  auto rejected = std::make_shared<std::pair<std::string, std::string>>();
  exefinder::Request request;
  request.Dependency = "tmux";
  request.Name = "tmux";
  request.ExplicitKey = "CORVANTA_TMUX_BIN";
  request.CachePolicy = exefinder::kCachePersistentConfig;
  request.ConfigFingerprint = "operator=false:";
  request.Validator = [rejected](const std::string& path) -> exefinder::CandidateVerdict {
    const Probe probe = probeTmuxVersion(path);
    if (probe.state == ProbeState::kFailed) return {false, "tmux_version_probe_failed"};
    if (probe.state == ProbeState::kParsed && !VersionAtLeastMin(probe.major, probe.minor)) {
      if (rejected->first.empty()) *rejected = {path, base::Sprintf("%d.%d", probe.major, probe.minor)};
      return {false, "tmux_version_too_old"};
    }
    return {};
  };

  exefinder::Resolution resolution;
  base::Error err = resolver.Resolve(request, &resolution);
  if (!err) return resolution.Path;
  if (!rejected->first.empty()) {
    err = base::Errorf("tmux at %s is version %s; Corvanta requires tmux >= %d.%d. Please upgrade tmux.",
                       rejected->first, rejected->second, kMinMajor, kMinMinor);
  }
  return base::Errorf("tmux not found in configured discovery layers. Please install tmux >= %d.%d: %w", kMinMajor,
                      kMinMinor, err);
}

base::Result<std::string> NormalizeSocketPath(std::string_view text) {
  const std::string_view path = TrimSpace(text);
  if (path.empty()) return DefaultSocket("/tmp");
  if (path.front() != '/') return base::Errorf("%s must be an absolute path: %q", "CORVANTA_TMUX_SOCKET", path);
  return base::path::Clean(path);
}

base::Result<std::string> ResolveSocketPath(std::string_view text, const Getter& getter) {
  if (!TrimSpace(text).empty()) return NormalizeSocketPath(text);
  const std::string tmpdir(TrimSpace(getter ? getter("TMUX_TMPDIR") : ""));
  const std::string path = DefaultSocket(tmpdir.empty() ? "/tmp" : tmpdir);
  if (!tmpdir.empty() && !base::path::IsAbs(path)) {
    return base::Errorf("TMUX_TMPDIR must resolve to an absolute path: %q", path);
  }
  return path;
}

}  // namespace corvanta::tmuxcli
