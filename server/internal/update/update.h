// The self-update service as the HTTP API and the composition root see it:
// its records (checks, options, progress, results, the automatic-update
// status), the request rules of a phone's update, the release asset names,
// and the service to plug in while self-update is not built.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/update/errors.h"

namespace corvanta::update {

struct UpdateCandidate {
  std::string Channel;
  std::string Version;
  std::string ReleaseURL;
};

// What one check found.
struct Check {
  std::string CurrentVersion;
  std::string CurrentRegion;
  std::string LatestVersion;
  std::string ReleaseURL;
  std::string AssetName;
  bool UpdateAvailable = false;
  bool Comparable = false;
  std::vector<UpdateCandidate> Updates;
  std::string CheckedAt;
  std::string InstalledVersion;
  bool RestartPending = false;
};

struct UpgradeOptions {
  std::string Region;
  std::string Channel;
  bool ForceChannelSwitch = false;
  std::string ManifestURLOverride;
  std::string ReleasesBaseOverride;
};

// One step of an upgrade.
struct Progress {
  std::string Stage;
  std::string Message;
};

struct Result {
  std::string PreviousVersion;
  std::string TargetVersion;
  bool Updated = false;
  std::vector<update::Progress> Progress;
};

struct AutoUpdateStatus {
  bool Enabled = false;
  bool PackageManaged = false;
  std::string LastError;
  base::Time LastErrorAt;  // zero when never
};

// Called once per upgrade step, on the upgrading thread.
using ProgressFunc = std::function<void(const Progress&)>;

// The self-update operations. Safe for concurrent calls. A check or an
// upgrade that fails still fills its record as far as it got, so each
// returns the record through `out` and the failure as its result.
class Service {
 public:
  virtual ~Service() = default;
  // The last successful check with the current region; none before one.
  virtual std::optional<update::Check> CachedCheck() = 0;
  // A fresh check; a successful one is kept for CachedCheck.
  virtual base::Error Check(const base::Context& ctx, update::Check* out) = 0;
  // The configured release region, "global" when none.
  virtual std::string CurrentRegion() = 0;
  virtual base::Error Upgrade(const base::Context& ctx, update::Result* out) = 0;
  // One upgrade at a time; a second fails at once with ErrUpdateInProgress.
  // `progress` is called on the calling thread.
  virtual base::Error UpgradeStream(const base::Context& ctx, const ProgressFunc& progress,
                                    const UpgradeOptions& options, update::Result* out) = 0;
  virtual base::Error UpgradeWithOptions(const base::Context& ctx, const UpgradeOptions& options,
                                         update::Result* out) = 0;
  // `check` with the installed executable's version and the restart-pending
  // flag; unchanged when the installed version cannot be read.
  virtual update::Check WithInstalledState(const base::Context& ctx, update::Check check) = 0;
};

// The service of a server without self-update: no check is ever found,
// every check and upgrade fails with ErrCheckFailed (the records carrying
// only the running version and the region), the region is "global".
class Unavailable : public Service {
 public:
  explicit Unavailable(std::string version) : version_(std::move(version)) {}
  std::optional<update::Check> CachedCheck() override { return std::nullopt; }
  base::Error Check(const base::Context& ctx, update::Check* out) override;
  std::string CurrentRegion() override { return "global"; }
  base::Error Upgrade(const base::Context& ctx, update::Result* out) override;
  base::Error UpgradeStream(const base::Context& ctx, const ProgressFunc& progress, const UpgradeOptions& options,
                            update::Result* out) override;
  base::Error UpgradeWithOptions(const base::Context& ctx, const UpgradeOptions& options,
                                 update::Result* out) override;
  update::Check WithInstalledState(const base::Context&, update::Check check) override { return check; }

 private:
  const std::string version_;
};

// The options of a phone's update request (each field absent or present,
// compared exactly). Failures: "update body has unknown channel", "update
// body mirrorUrl requires region", "global update body must not include
// mirrorUrl", "cn update body requires mirrorUrl", "update body has unknown
// region", "update body mirrorUrl is not allowed".
base::Result<UpgradeOptions> UpgradeOptionsFromRequest(const std::optional<std::string>& region,
                                                       const std::optional<std::string>& mirror_url,
                                                       const std::optional<std::string>& channel);

namespace detail {
// The mirror overrides of `mirror` when it is exactly "https://" and
// `host_expected` with at most a "/" after it: no credentials, port, path,
// query or fragment. Refused: "update body mirrorUrl is not allowed".
base::Error cnUpgradeOptions(std::string_view mirror, std::string_view host_expected, UpgradeOptions* out);
}  // namespace detail

// "corvanta-server-<os>-<arch>" (".exe" added on Windows) for the release
// platforms; ErrUnsupportedPlatform or ErrUnsupportedArch otherwise.
base::Result<std::string> AssetName(std::string_view os, std::string_view arch);
// The operating system and processor of this build, as release names spell them.
std::string_view HostOS();
std::string_view HostArch();

}  // namespace corvanta::update
