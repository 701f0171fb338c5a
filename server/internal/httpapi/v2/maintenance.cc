// The server's upkeep routes: the update status (with an optional fresh
// check), the streamed update, the automatic-update switch and the restart.
// Every maintenance action passes the lifecycle gate, so that an update, a
// restart and a shutdown never overlap.
#include "server/internal/httpapi/stream.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/update/update.h"
#include "server/internal/wirepb/update.pb.h"

namespace corvanta::httpapi::v2::detail {
namespace {

// A fresh check outlives the request but not this.
constexpr base::Duration kFreshCheckTimeout = 20 * base::Second;

struct maintenance {
  bool updating = false;
  bool restarting = false;
};

maintenance maintenanceStatus(const LifecycleGate* gate) {
  if (gate == nullptr) return {};
  return {gate->UpdateInProgress(), gate->RestartInProgress()};
}

std::string maintenanceErrorCode(const base::Error& err) {
  if (base::Is(err, lifecycle::ErrRestartInProgress)) return "restart_in_progress";
  if (base::Is(err, lifecycle::ErrUpdateInProgress) || base::Is(err, update::ErrUpdateInProgress)) {
    return "update_in_progress";
  }
  return "";
}

int updateHTTPErrorStatus(const base::Error& err) { return ServiceErrorToStatus(err).status; }
int restartHTTPErrorStatus(const base::Error& err) { return err ? ServiceErrorToStatus(err).status : 200; }

// A check and the text of its failure ("" when none).
struct checkOutcome {
  update::Check check;
  std::string error;
};

checkOutcome cachedServerUpdateCheck(const Deps& d) {
  if (d.Updater) {
    if (std::optional<update::Check> cached = d.Updater->CachedCheck()) return {std::move(*cached), ""};
  }
  checkOutcome out;
  out.check.CurrentVersion = d.Version;
  if (d.Updater) out.check.CurrentRegion = d.Updater->CurrentRegion();
  if (out.check.CurrentRegion.empty()) out.check.CurrentRegion = "global";
  auto asset = update::AssetName(update::HostOS(), update::HostArch());
  if (asset.ok()) {
    out.check.AssetName = *asset;
  } else {
    out.error = asset.error().Message();
  }
  return out;
}

checkOutcome serverUpdateCheckForRequest(const Request& r, const Deps& d) {
  if (queryValue(r, "refresh") != "1" || !d.Updater) return cachedServerUpdateCheck(d);
  // The phone going away, or the route's own time limit, must not cut a
  // check that other parts of the server will reuse.
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(r.ctx), kFreshCheckTimeout);
  checkOutcome out;
  const base::Error err = d.Updater->Check(ctx, &out.check);
  if (d.OnUpdateCheckRefreshed) d.OnUpdateCheckRefreshed(out.check, err);
  cancel();
  if (err) out.error = err.Message();
  return out;
}

wire::ServerUpdate wireServerUpdate(const std::string& check_error, maintenance m, const update::Check& c) {
  wire::ServerUpdate u;
  u.set_current_version(c.CurrentVersion);
  u.set_current_region(c.CurrentRegion);
  if (!c.LatestVersion.empty()) u.set_latest_version(c.LatestVersion);
  if (!c.ReleaseURL.empty()) u.set_release_url(c.ReleaseURL);
  u.set_asset_name(c.AssetName);
  u.set_update_available(c.UpdateAvailable);
  u.set_comparable(c.Comparable);
  for (const update::UpdateCandidate& cand : c.Updates) {
    auto* w = u.add_updates();
    w->set_channel(cand.Channel);
    w->set_version(cand.Version);
    if (!cand.ReleaseURL.empty()) w->set_release_url(cand.ReleaseURL);
  }
  if (!c.CheckedAt.empty()) u.set_checked_at(c.CheckedAt);
  if (!check_error.empty()) u.set_check_error(WireText(check_error));
  if (!c.InstalledVersion.empty()) u.set_installed_version(c.InstalledVersion);
  u.set_restart_pending(c.RestartPending);
  u.set_update_in_progress(m.updating);
  u.set_restart_in_progress(m.restarting);
  return u;
}

void applyAutoUpdateStatus(wire::ServerUpdate* u, const update::AutoUpdateStatus& s) {
  u->set_auto_update_enabled(s.Enabled);
  if (!s.LastError.empty()) u->set_auto_update_error(WireText(s.LastError));
}

wire::ServerAutoUpdateSettings wireAutoUpdateSettings(const update::AutoUpdateStatus& s) {
  wire::ServerAutoUpdateSettings m;
  m.set_enabled(s.Enabled);
  m.set_package_managed(s.PackageManaged);
  if (!s.LastError.empty()) {
    m.set_last_error(WireText(s.LastError));
    if (!s.LastErrorAt.IsZero()) m.set_last_error_at(s.LastErrorAt.UTC().FormatRFC3339());
  }
  return m;
}

wire::ServerUpdateStreamEvent wireUpdateErrorEvent(const update::Result& res, const base::Error& err) {
  wire::ServerUpdateStreamEvent ev;
  auto* e = ev.mutable_error();
  e->set_error(WireText(err.Message()));
  e->set_status(updateHTTPErrorStatus(err));
  e->set_previous_version(res.PreviousVersion);
  if (!res.TargetVersion.empty()) e->set_target_version(res.TargetVersion);
  e->set_updated(res.Updated);
  e->set_code(static_cast<wire::ErrorCode>(ErrorCodeFromString(maintenanceErrorCode(err))));
  return ev;
}

wire::ServerUpdateStreamEvent wireUpdateResultEvent(const update::Result& res) {
  wire::ServerUpdateStreamEvent ev;
  auto* r = ev.mutable_result();
  r->set_previous_version(res.PreviousVersion);
  if (!res.TargetVersion.empty()) r->set_target_version(res.TargetVersion);
  r->set_updated(res.Updated);
  r->set_restart_scheduled(false);
  r->set_restart_required(res.Updated);
  r->set_status(200);
  return ev;
}

void handleUpdateStatus(ResponseWriter& w, Request& r, const Deps& d) {
  checkOutcome got = serverUpdateCheckForRequest(r, d);
  if (d.Updater) got.check = d.Updater->WithInstalledState(r.ctx, std::move(got.check));
  wire::ServerUpdate msg = wireServerUpdate(got.error, maintenanceStatus(d.Lifecycle.get()), got.check);
  if (d.AutoUpdate) applyAutoUpdateStatus(&msg, d.AutoUpdate->Status());
  WriteProtoResponse(d.Log, w, 200, msg);
}

std::optional<std::string> optionalText(bool present, const std::string& value) {
  return present ? std::optional<std::string>(value) : std::nullopt;
}

void handleUpdateStream(ResponseWriter& w, Request& r, const Deps& d) {
  wire::ServerUpdateRequest body;
  BodyOptions o;
  o.Log = d.Log;
  if (!decodeProtoBody(w, r, &body, o)) return;
  auto options = update::UpgradeOptionsFromRequest(optionalText(body.has_region(), body.region()),
                                                   optionalText(body.has_mirror_url(), body.mirror_url()),
                                                   optionalText(body.has_channel(), body.channel()));
  if (!options.ok()) {
    writeError(w, d, 400, options.error().Message());
    return;
  }
  if (!SupportsFlush(w)) {
    writeError(w, d, 500, "Streaming not supported");
    return;
  }
  DelimitedStream stream(w);
  // A phone that went away does not stop the update; the request's context
  // tells the updater.
  auto send = [&](wire::ServerUpdateStreamEvent ev) {
    if (base::Error err = stream.Send(ev)) d.Log->Warnf("HTTP", "update stream write failed: %v", err);
  };
  if (base::Error err = stream.Commit()) d.Log->Warnf("HTTP", "update stream write failed: %v", err);

  auto release = d.Lifecycle->BeginUpdate();
  if (!release.ok()) {
    send(wireUpdateErrorEvent({}, release.error()));
    return;
  }
  update::ProgressFunc progress = [&](const update::Progress& p) {
    wire::ServerUpdateStreamEvent ev;
    ev.mutable_progress()->set_stage(p.Stage);
    ev.mutable_progress()->set_message(WireText(p.Message));
    send(std::move(ev));
  };
  update::Result result;
  const base::Error err = d.Updater->UpgradeStream(r.ctx, progress, *options, &result);
  // Idle again before the outcome reaches the phone, which may act on it at once.
  (*release)();
  send(err ? wireUpdateErrorEvent(result, err) : wireUpdateResultEvent(result));
}

}  // namespace

void handleUpdate(ResponseWriter& w, Request& r, const Deps& d) {
  if (r.method == "GET") {
    handleUpdateStatus(w, r, d);
  } else if (r.method == "POST") {
    handleUpdateStream(w, r, d);
  } else {
    writeError(w, d, 405, "Method not allowed");
  }
}

void handleAutoUpdate(ResponseWriter& w, Request& r, const Deps& d) {
  if (!d.AutoUpdate) {
    writeError(w, d, 503, "Auto update unavailable");
    return;
  }
  update::AutoUpdateStatus status = d.AutoUpdate->Status();
  if (r.method == "PUT") {
    wire::ServerAutoUpdateSettingsRequest body;
    BodyOptions o;
    o.Log = d.Log;
    if (!decodeProtoBody(w, r, &body, o)) return;
    auto set = d.AutoUpdate->SetEnabled(body.enabled());
    if (!set.ok()) {
      writeError(w, d, updateHTTPErrorStatus(set.error()), set.error().Message());
      return;
    }
    status = std::move(*set);
  }
  w.header().Set("Cache-Control", "no-store");
  auto msg = wireAutoUpdateSettings(status);
  WriteProtoResponse(d.Log, w, 200, msg);
}

void handleRestart(ResponseWriter& w, Request&, const Deps& d) {
  if (!d.Restarter) {
    writeError(w, d, 503, "server restart unavailable");
    return;
  }
  auto release = d.Lifecycle->BeginRestart();
  base::Error err = release.ok() ? base::Error() : release.error();
  if (!err) {
    err = d.Restarter->Restart();
    if (err) (*release)();
  }
  if (err) {
    writeError(w, d, restartHTTPErrorStatus(err), err.Message(), maintenanceErrorCode(err));
    return;
  }
  wire::ServerRestartResult msg;
  msg.set_restart_scheduled(true);
  WriteProtoResponse(d.Log, w, 200, msg);
}

}  // namespace corvanta::httpapi::v2::detail
