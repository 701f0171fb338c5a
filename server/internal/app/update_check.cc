#include "server/internal/app/update_check.h"

#include <cstdlib>

#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/timer.h"
#include "server/internal/app/app.h"
#include "server/internal/app/auto_updater.h"
#include "server/internal/app/server_version.h"
#include "server/internal/applog/applog.h"

namespace corvanta::app {
namespace {

constexpr char kUpdateCheckCategory[] = "UPGRADE";

// The version for log lines: normalised, or as it is when that leaves nothing.
std::string updateCheckVersionText(std::string_view version) {
  std::string v = update::NormalizeVersion(version);
  return v.empty() ? std::string(version) : v;
}

template <class S>
class updateTextStore final : public update::TextSettingStore {
 public:
  explicit updateTextStore(S store) : store_(std::move(store)) {}
  base::Result<std::string> Load() const override { return store_.Load(); }
  base::Error Save(std::string_view value) const override { return store_.Save(value); }

 private:
  S store_;
};

}  // namespace

void serverUpdateCheck::runServerUpdateCheckLoop(const base::Context& ctx) {
  applog::Info(kUpdateCheckCategory, "background update check started: current=%s initial_delay=%s interval=%s timeout=%s",
               updateCheckVersionText(serverVersion()), kServerUpdateInitialDelay, kServerUpdateInterval,
               kServerUpdateCheckTimeout);
  std::string lastKey;
  base::Timer timer = base::NewTimer(*clock, kServerUpdateInitialDelay);
  struct Stop {
    base::Timer& t;
    ~Stop() {
      t.Stop();
      applog::Info(kUpdateCheckCategory, "background update check stopped");
    }
  } stop{timer};
  for (;;) {
    int chosen = base::Select({timer.C().RecvCase(), resets_.RecvCase(), base::SignalCase(base::Signal(ctx.Done()))});
    switch (chosen) {
      case 0:
        // Armed before the check: the hourly cadence counts from each
        // check's start and does not drift by the checks' durations.
        timer.Reset(kServerUpdateInterval);
        checkForServerUpdate(ctx, &lastKey);
        break;
      case 1:
        // Re-armed before the line is written, so that whoever reads the line
        // finds the new schedule in place.
        timer.Reset(kServerUpdateInterval);
        applog::Info(kUpdateCheckCategory, "background update check timer reset after manual refresh");
        break;
      default:
        return;
    }
  }
}

void serverUpdateCheck::checkForServerUpdate(const base::Context& ctx, std::string* lastKey) {
  const std::string current = updateCheckVersionText(serverVersion());
  applog::Info(kUpdateCheckCategory, "checking latest server release: current=%s", current);
  auto [checkCtx, cancel] = base::WithTimeout(base::WithClock(ctx, *clock), kServerUpdateCheckTimeout);
  struct Cancel {
    base::CancelFunc& c;
    ~Cancel() { c(); }
  } cancel_guard{cancel};
  if (!updater) {
    applog::Warn(kUpdateCheckCategory, "background update check skipped: updater not configured");
    return;
  }
  update::Check check;
  base::Error err = updater->Check(checkCtx, &check);
  if (afterCheck) afterCheck(check, err);
  if (err) {
    applog::Warn(kUpdateCheckCategory, "background update check failed: %v", err);
    return;
  }
  const std::string version = check.CurrentVersion.empty() ? current : check.CurrentVersion;
  if (check.UpdateAvailable || !check.Updates.empty()) {
    std::string key = updateNotificationKey(check);
    if (key.empty()) return;
    bool notified = lastKey != nullptr && key == *lastKey;
    applog::Info(kUpdateCheckCategory, "server update available: current=%s latest=%s asset=%s release=%s notified=%t",
                 version, key, check.AssetName, check.ReleaseURL, notified);
    if (!notified && lastKey != nullptr) *lastKey = key;
    return;
  }
  if (check.Comparable) {
    applog::Info(kUpdateCheckCategory, "no server update available: current=%s latest=%s asset=%s", version,
                 check.LatestVersion, check.AssetName);
    return;
  }
  applog::Info(kUpdateCheckCategory, "update check result not comparable: current=%s latest=%s asset=%s", version,
               check.LatestVersion, check.AssetName);
}

void serverUpdateCheck::noteServerUpdateCheckRefreshed(const update::Check& check, const base::Error& err) {
  if (afterCheck) afterCheck(check, err);
  resets_.TrySend(true);
}

std::shared_ptr<serverUpdateCheck> newAppServerUpdateCheck(app& a, const std::shared_ptr<autoUpdater>& autoUpdate) {
  auto c = std::make_shared<serverUpdateCheck>();
  c->updater = a.services.Updater;
  if (autoUpdate) {
    c->afterCheck = [autoUpdate](const update::Check& check, const base::Error& err) {
      autoUpdate->AfterCheck(check, err);
    };
  }
  c->clock = a.clock;
  return c;
}

void startServerUpdateCheckLoop(app& a, const std::shared_ptr<serverUpdateCheck>& check,
                                const std::optional<base::Context>& ctx) {
  if (!check) return;
  base::Context run_ctx = ctx ? *ctx : base::Background();
  a.goBackground("server update check", [check, run_ctx] { check->runServerUpdateCheckLoop(run_ctx); });
}

std::string updateNotificationKey(const update::Check& check) {
  if (check.Updates.empty()) return updateCheckVersionText(check.LatestVersion);
  std::string key;
  for (const auto& candidate : check.Updates) {
    if (!key.empty()) key += ",";
    key += candidate.Channel + "=" + updateCheckVersionText(candidate.Version);
  }
  return key;
}

base::Error checkUpdateRedirect(const netadapter::ClientRequest& next, int sent) {
  if (sent >= 10) return base::New("stopped after 10 redirects");
  if (update::detail::downloadURLAllowed(next.url)) return {};
  return base::Errorf("refusing update redirect to disallowed URL %q", netadapter::RedactedURL(next.url));
}

namespace {

netadapter::ClientOptions updateHTTPClientOptions(const base::Clock* clock) {
  netadapter::ClientOptions o;
  o.timeout = kUpdateHTTPTimeout;
  o.max_body_bytes = kUpdateHTTPMaxBody;
  o.dial.clock = clock;
  // The client counts the requests sent so far, the first one included.
  o.check_redirect = [](const netadapter::ClientRequest& next, int sent) { return checkUpdateRedirect(next, sent); };
  return o;
}

}  // namespace

updateHTTPClient::updateHTTPClient(const base::Clock* clock) : client_(updateHTTPClientOptions(clock)) {}

base::Result<update::HTTPResponse> updateHTTPClient::Do(const base::Context& ctx, const update::HTTPRequest& req) {
  netadapter::ClientRequest r;
  r.method = req.Method;
  r.url = req.URL;
  r.ctx = ctx;
  for (const auto& [name, value] : req.Header) r.header.Set(netadapter::CanonicalMIMEHeaderKey(name), value);
  auto resp = client_.Do(r);
  if (!resp.ok()) return resp.error();
  update::HTTPResponse out;
  out.StatusCode = resp->status;
  if (std::string length = resp->header.Get("Content-Length"); !length.empty()) {
    char* end = nullptr;
    long long n = std::strtoll(length.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && n >= 0) out.ContentLength = n;
  }
  out.Body = std::move(resp->body);
  return out;
}

std::shared_ptr<httpapi::Updater> newServerUpdater(const config::UpdateRegionStore& regionStore,
                                                   const config::UpdateChannelStore& channelStore,
                                                   std::function<std::string(std::string_view)> getenv) {
  update::Options o;
  o.Version = serverVersion();
  o.HTTPClient = std::make_shared<updateHTTPClient>();
  o.Getenv = std::move(getenv);
  o.RegionStore = std::make_shared<updateTextStore<config::UpdateRegionStore>>(regionStore);
  o.ChannelStore = std::make_shared<updateTextStore<config::UpdateChannelStore>>(channelStore);
  o.PackageManaged = false;
  return update::New(std::move(o));
}

}  // namespace corvanta::app
