// The background update check: ten minutes after start and then every hour
// it asks the self-updater for the latest release, hands the result to the
// auto-updater and logs whether an update is available. A client-requested
// check through the HTTP API restarts the interval. Also the self-updater
// the server uses, with an HTTP client that follows only redirects to
// allowed download addresses.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/time/time.h"
#include "server/internal/config/stores.h"
#include "server/internal/httpapi/ports.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/update/options.h"
#include "server/internal/update/update.h"

namespace corvanta::app {

class app;
class autoUpdater;

inline constexpr base::Duration kServerUpdateInitialDelay = 600 * base::Second;
inline constexpr base::Duration kServerUpdateInterval = 3600 * base::Second;
inline constexpr base::Duration kServerUpdateCheckTimeout = 20 * base::Second;
// The longest one request of the updater may take, redirects included.
inline constexpr base::Duration kUpdateHTTPTimeout = 120 * base::Second;
// Release downloads are read whole; a larger body fails.
inline constexpr size_t kUpdateHTTPMaxBody = size_t{256} << 20;

class serverUpdateCheck {
 public:
  // Absent: every check is skipped with a warning.
  std::shared_ptr<httpapi::Updater> updater;
  // Receives every check's outcome, background or client-requested; may be absent.
  std::function<void(const update::Check&, const base::Error&)> afterCheck;
  const base::Clock* clock = &base::RealClock();

  // Runs until `ctx` ends.
  void runServerUpdateCheckLoop(const base::Context& ctx);
  // One check; `lastKey` is the key of the update last reported.
  void checkForServerUpdate(const base::Context& ctx, std::string* lastKey);
  // For the HTTP API after each client-requested check: the auto-updater
  // learns the outcome and the next background check comes a full interval
  // later. Never blocks.
  void noteServerUpdateCheckRefreshed(const update::Check& check, const base::Error& err);

 private:
  // Holds one reset; more in a row are dropped.
  base::Chan<bool> resets_{1};
};

// The check of the application: its updater and auto-updater (may be null).
std::shared_ptr<serverUpdateCheck> newAppServerUpdateCheck(app& a, const std::shared_ptr<autoUpdater>& autoUpdate);
// Registers the loop as background work under `ctx` (background when absent).
void startServerUpdateCheckLoop(app& a, const std::shared_ptr<serverUpdateCheck>& check,
                                const std::optional<base::Context>& ctx);

// The key of the updates a check reports: the normalised latest version, or
// "channel=version" per candidate joined with ",".
std::string updateNotificationKey(const update::Check& check);

// The updater's HTTP client: one value per header under its canonical name,
// redirects under checkUpdateRedirect, a 120 s limit per request.
class updateHTTPClient final : public update::HTTPClient {
 public:
  explicit updateHTTPClient(const base::Clock* clock = nullptr);
  base::Result<update::HTTPResponse> Do(const base::Context& ctx, const update::HTTPRequest& req) override;

 private:
  netadapter::HttpClient client_;
};

// Before a redirect to `next`, `sent` requests of the exchange having been
// sent: refused after ten requests, and to addresses updates may not come from.
base::Error checkUpdateRedirect(const netadapter::ClientRequest& next, int sent);

// The self-updater of the server: the running version, the client above, the
// environment lookup and the region and channel stores of the settings file.
std::shared_ptr<httpapi::Updater> newServerUpdater(const config::UpdateRegionStore& regionStore,
                                                   const config::UpdateChannelStore& channelStore,
                                                   std::function<std::string(std::string_view)> getenv);

}  // namespace corvanta::app
