#include "server/internal/update/update.h"

#include "base/text/text.h"
#include "server/internal/update/update_sources.h"

namespace corvanta::update {
namespace {

const base::Error& ErrUnknownChannel = base::Sentinel("update body has unknown channel");
const base::Error& ErrMirrorNeedsRegion = base::Sentinel("update body mirrorUrl requires region");
const base::Error& ErrGlobalMirror = base::Sentinel("global update body must not include mirrorUrl");
const base::Error& ErrCNNeedsMirror = base::Sentinel("cn update body requires mirrorUrl");
const base::Error& ErrUnknownRegion = base::Sentinel("update body has unknown region");
const base::Error& ErrMirrorNotAllowed = base::Sentinel("update body mirrorUrl is not allowed");

}  // namespace

namespace detail {

base::Error cnUpgradeOptions(std::string_view mirror, std::string_view host_expected, UpgradeOptions* out) {
  constexpr std::string_view kScheme = "https://";
  if (host_expected.empty() || mirror.size() < kScheme.size() ||
      base::text::ToLower(mirror.substr(0, kScheme.size())) != kScheme ||
      mirror.find_first_of("?#") != std::string_view::npos) {
    return ErrMirrorNotAllowed;
  }
  std::string_view rest = mirror.substr(kScheme.size());
  const size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (host != host_expected || (!path.empty() && path != "/")) return ErrMirrorNotAllowed;
  std::string base(mirror);
  while (base.ends_with('/')) base.pop_back();
  out->ManifestURLOverride = base + "/server-manifest.json";
  out->ReleasesBaseOverride = base + "/releases/latest/download";
  return {};
}

}  // namespace detail

base::Error Unavailable::Check(const base::Context&, update::Check* out) {
  if (out != nullptr) {
    *out = {};
    out->CurrentVersion = version_;
    out->CurrentRegion = "global";
  }
  return ErrCheckFailed;
}

base::Error Unavailable::Upgrade(const base::Context& ctx, update::Result* out) {
  return UpgradeWithOptions(ctx, {}, out);
}

base::Error Unavailable::UpgradeStream(const base::Context& ctx, const ProgressFunc&, const UpgradeOptions& options,
                                       update::Result* out) {
  return UpgradeWithOptions(ctx, options, out);
}

base::Error Unavailable::UpgradeWithOptions(const base::Context&, const UpgradeOptions&, update::Result* out) {
  if (out != nullptr) {
    *out = {};
    out->PreviousVersion = version_;
  }
  return ErrCheckFailed;
}

base::Result<UpgradeOptions> UpgradeOptionsFromRequest(const std::optional<std::string>& region,
                                                       const std::optional<std::string>& mirror_url,
                                                       const std::optional<std::string>& channel) {
  UpgradeOptions o;
  if (channel) {
    if (*channel != "preview" && *channel != "server2") return ErrUnknownChannel;
    o.Channel = *channel;
  }
  if (!region) {
    if (mirror_url) return ErrMirrorNeedsRegion;
    return o;
  }
  if (*region == "global") {
    if (mirror_url) return ErrGlobalMirror;
    o.Region = "global";
    o.ManifestURLOverride = kBuiltinManifestURLGlobal;
    o.ReleasesBaseOverride = kBuiltinReleasesBaseGlobal;
    return o;
  }
  if (*region == "cn") {
    if (!mirror_url) return ErrCNNeedsMirror;
    o.Region = "cn";
    if (base::Error err = detail::cnUpgradeOptions(*mirror_url, kCNMirrorHost, &o)) return err;
    return o;
  }
  return ErrUnknownRegion;
}

base::Result<std::string> AssetName(std::string_view os, std::string_view arch) {
  if (os != "darwin" && os != "linux" && os != "windows") return ErrUnsupportedPlatform;
  if (arch != "amd64" && arch != "arm64") return ErrUnsupportedArch;
  std::string name = "corvanta-server-" + std::string(os) + "-" + std::string(arch);
  if (os == "windows") name += ".exe";
  return name;
}

std::string_view HostOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view HostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace corvanta::update
