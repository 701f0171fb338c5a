#include "server/internal/relayagent/notify_transport.h"

#include "base/format/format.h"
#include "base/json/json.h"
#include "server/internal/relayagent/agent.h"
#include "server/internal/relayagent/link_daemon.h"

namespace corvanta::relayagent {

using base::Error;

bool notifySchemaRejected(const NotifyResponse& r) {
  return r.Status == "rejected" && (r.Reason == "schema_version_unsupported" || r.Reason == "schema_version_rejected");
}

namespace detail {

namespace {

base::Result<std::vector<std::string>> NotifyHealthStrings(const base::json::Value& list, std::string_view key) {
  if (!list.IsArray()) return base::Errorf("decode relay health: %s is not a list of strings", key);
  std::vector<std::string> out;
  for (const base::json::Value& v : list.Items()) {
    if (!v.IsString()) return base::Errorf("decode relay health: %s is not a list of strings", key);
    out.push_back(v.AsString());
  }
  return out;
}

}  // namespace

base::Result<notifyHealth> parseNotifyHealth(std::string_view body) {
  base::json::ParseOptions opts;
  opts.reject_duplicates = false;
  base::Result<base::json::Value> doc = base::json::Parse(body, opts);
  if (!doc) return doc.error();
  if (!doc->IsObject()) return base::New("decode relay health: not a JSON object");
  notifyHealth h;
  if (const base::json::Value* v = doc->Find("notify_schema_versions"); v != nullptr && !v->IsNull()) {
    base::Result<std::vector<std::string>> versions = NotifyHealthStrings(*v, "notify_schema_versions");
    if (!versions) return versions.error();
    h.versions = std::move(*versions);
  }
  if (const base::json::Value* v = doc->Find("notify_providers"); v != nullptr && !v->IsNull()) {
    base::Result<std::vector<std::string>> providers = NotifyHealthStrings(*v, "notify_providers");
    if (!providers) return providers.error();
    h.providers = std::move(*providers);
  }
  return h;
}

base::Time notifyStreamDeadline(base::Time now, const base::Context& ctx) {
  base::Time deadline = now.Add(kNotifyStreamTimeout);
  if (std::optional<base::Time> d = ctx.Deadline(); d && d->Before(deadline)) deadline = *d;
  return deadline;
}

base::Result<NotifyResponse> daemonInstance::sendNotification(const base::Context& ctx, const NotifyRequest& req) {
  std::shared_ptr<yamux::Session> session = currentSession();
  if (!session || session->IsClosed()) return ErrNotifyUnavailable;
  base::Result<std::unique_ptr<yamux::Stream>> opened = session->OpenStream();
  if (!opened) return opened.error();
  std::shared_ptr<yamux::Stream> stream = std::move(*opened);
  // Stream deadlines run on the link's clock, which is the context's.
  const base::Time deadline = notifyStreamDeadline(ctx.clock().Now(), ctx);
  stream->SetReadDeadline(deadline);
  stream->SetWriteDeadline(deadline);
  // A caller that gives up does not leave the stream waiting for its deadline.
  std::function<bool()> unwatch = base::AfterFunc(ctx, [stream] { (void)stream->Close(); });
  auto finish = [&](base::Result<NotifyResponse> r) {
    unwatch();
    (void)stream->Close();
    return r;
  };
  if (Error err = writeStreamHeader(*stream, kStreamKindNotify)) return finish(err);
  if (Error err = req.WriteRequestFrame(*stream)) return finish(err);
  base::Result<NotifyResponse> resp = req.ReadResponseFrame(*stream);
  if (!resp) return finish(resp.error());
  if (resp->RequestID != req.RequestID()) return finish(ErrNotifyRequestIDMismatch);
  if (resp->SchemaVersion != req.SchemaVersion() && !notifySchemaRejected(*resp)) {
    return finish(ErrNotifySchemaMismatch);
  }
  return finish(std::move(resp));
}

bool daemonInstance::supportsNotifySchema(std::string_view version) const {
  std::lock_guard lock(mu_);
  if (!currentSession_ || notifyCapability_.session != currentSession_) return false;
  for (const std::string& v : notifyCapability_.versions) {
    if (v == version) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> daemonInstance::notifyProviders() const {
  std::lock_guard lock(mu_);
  if (!currentSession_ || notifyCapability_.session != currentSession_) return std::nullopt;
  return notifyCapability_.providers;
}

void daemonInstance::probeNotifyCapability(const base::Context& ctx, const std::string& relay_url,
                                           const std::shared_ptr<yamux::Session>& session) {
  for (int attempt = 1; attempt <= kNotifyProbeAttempts; ++attempt) {
    if (attempt > 1 && !sleep(ctx, kNotifyProbePause)) return;
    base::Result<notifyHealth> health = readNotifyHealth(ctx, relay_url);
    if (health) {
      std::lock_guard lock(mu_);
      notifyCapability_ = {session, std::move(health->versions), std::move(health->providers)};
      return;
    }
    if (ctx.Err()) return;
    log->Debug("relay notify capability probe failed", {{"attempt", attempt}, {"err", health.error()}});
  }
}

base::Result<notifyHealth> daemonInstance::readNotifyHealth(const base::Context& ctx, const std::string& relay_url) {
  netadapter::ClientRequest req;
  req.url = relay_url + "/healthz";
  req.ctx = ctx;
  base::Result<netadapter::ClientResponse> resp = leases.http().Do(req);
  if (!resp) return resp.error();
  if (resp->status != 200) return base::Errorf("relay health returned HTTP %d", resp->status);
  std::string_view body = resp->body;
  return parseNotifyHealth(body.substr(0, std::min(body.size(), kNotifyHealthLimit)));
}

}  // namespace detail

base::Result<NotifyResponse> Agent::SendNotification(const base::Context& ctx,
                                                     const std::shared_ptr<const NotifyRequest>& req) {
  if (!req) return ErrNotifyUnavailable;
  if (Error err = req->Validate()) return err;
  daemonRef daemon;
  {
    std::lock_guard lock(mu_);
    daemon = daemon_;
  }
  if (!daemon) return ErrNotifyUnavailable;
  base::Result<std::shared_ptr<const NotifyRequest>> adapted =
      req->ForRelay([&daemon](std::string_view v) { return daemon->supportsNotifySchema(v); });
  if (!adapted) return adapted.error();
  const NotifyRequest& out = **adapted;
  Error last;
  for (int attempt = 0; attempt < detail::kNotifySendAttempts; ++attempt) {
    base::Result<NotifyResponse> resp = daemon->sendNotification(ctx, out);
    if (resp) {
      if (out.SchemaVersion() == kNotifySchemaV2 && notifySchemaRejected(*resp)) {
        std::shared_ptr<const NotifyRequest> v1 = out.WithSchemaVersion(kNotifySchemaV1);
        if (v1 && !v1->Validate()) return daemon->sendNotification(ctx, *v1);
      }
      return resp;
    }
    last = resp.error();
    if (ctx.Err()) break;
  }
  return base::Errorf("send relay notification: %w", last);
}

std::optional<std::vector<std::string>> Agent::RelayPushProviders() const {
  daemonRef daemon;
  {
    std::lock_guard lock(mu_);
    daemon = daemon_;
  }
  if (!daemon) return std::nullopt;
  return daemon->notifyProviders();
}

bool Agent::SupportsNotifySchema(std::string_view version) const {
  daemonRef daemon;
  {
    std::lock_guard lock(mu_);
    daemon = daemon_;
  }
  return daemon && daemon->supportsNotifySchema(version);
}

}  // namespace corvanta::relayagent
