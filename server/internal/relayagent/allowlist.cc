#include "server/internal/relayagent/allowlist.h"

#include "base/format/format.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "server/internal/relayagent/link_daemon.h"
#include "server/internal/wirepb/relay_admission.pb.h"

namespace corvanta::relayagent {

using base::Error;

namespace {

class deviceManagerSource final : public AllowlistSource {
 public:
  explicit deviceManagerSource(std::shared_ptr<deviceauth::Manager> devices) : devices_(std::move(devices)) {}
  deviceauth::ChangeSignal DevicesChanged() override {
    return devices_ ? devices_->DevicesChanged() : deviceauth::ChangeSignal(nullptr);
  }
  base::Result<std::vector<std::string>> RelayDeviceIDs(const base::Context& ctx) override {
    if (!devices_) return std::vector<std::string>{};
    return devices_->RelayDeviceIDs(ctx);
  }

 private:
  std::shared_ptr<deviceauth::Manager> devices_;
};

}  // namespace

std::shared_ptr<AllowlistSource> DeviceManagerAllowlist(std::shared_ptr<deviceauth::Manager> devices) {
  return std::make_shared<deviceManagerSource>(std::move(devices));
}

namespace detail {

Error writeControlMessage(netadapter::Conn& w, const wire::RelayControlUp& m) {
  std::string body;
  if (!m.SerializeToString(&body)) return base::New("encode relay control message");
  if (body.size() > kMaxControlMessageBytes) return base::Errorf("%w: %d bytes", ErrInvalidControlMessage, body.size());
  return w.Write(lengthPrefixed(body));
}

Error readControlMessage(netadapter::Conn& r, wire::RelayControlDown& m) {
  char head[4];
  if (Error err = readFull(r, head)) return err;
  const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(head[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(head[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(head[2])) << 8) |
                     static_cast<uint32_t>(static_cast<unsigned char>(head[3]));
  if (n > kMaxControlMessageBytes) return ErrInvalidControlMessage;
  std::string body(n, '\0');
  if (Error err = readFull(r, body)) return err;
  if (!m.ParseFromString(body)) return ErrInvalidControlMessage;
  return {};
}

bool unknownControlMessage(const wire::RelayControlDown& m) {
  if (m.message_case() != wire::RelayControlDown::MESSAGE_NOT_SET) return false;
  const google::protobuf::UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
  if (unknown.empty()) return false;
  const google::protobuf::Descriptor* desc = wire::RelayControlDown::descriptor();
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (desc->FindFieldByNumber(unknown.field(i).number()) != nullptr) return false;
  }
  return true;
}

struct allowlistPusher::controlReply {
  std::shared_ptr<wire::RelayControlDown> message;
  Error err;
};

allowlistPusher::allowlistPusher(std::shared_ptr<AllowlistSource> source, netadapter::Conn& stream,
                                 std::shared_ptr<const applog::StructuredLogger> log,
                                 std::function<void()> on_acknowledged, const base::Clock& clock)
    : source_(std::move(source)),
      stream_(stream),
      log_(log ? std::move(log) : applog::DefaultStructured()),
      onAcknowledged_(std::move(on_acknowledged)),
      clock_(clock) {}

allowlistPusher::~allowlistPusher() {
  reader_.Close();
  reader_.Wait();
}

base::Result<std::vector<std::string>> allowlistPusher::read(const base::Context& ctx) {
  if (!source_) return std::vector<std::string>{};
  base::Result<std::vector<std::string>> ids = source_->RelayDeviceIDs(ctx);
  if (!ids) return ids.error();
  if (ids->size() > kMaxAllowlistEntries) {
    log_->Warn("paired devices exceed the relay allowlist limit; extra devices cannot use the relay",
               {{"devices", ids->size()}, {"limit", kMaxAllowlistEntries}});
    ids->resize(kMaxAllowlistEntries);
  }
  return ids;
}

Error allowlistPusher::sendFull(const std::vector<std::string>& ids) {
  ++version_;
  wire::RelayControlUp up;
  wire::RelayAllowlistFull* full = up.mutable_allowlist_full();
  full->set_version(version_);
  for (const std::string& id : ids) full->add_device_ids(id);
  if (Error err = writeControlMessage(stream_, up)) return err;
  sent_ = std::set<std::string>(ids.begin(), ids.end());
  return {};
}

Error allowlistPusher::sync(const base::Context& ctx) {
  base::Result<std::vector<std::string>> ids = read(ctx);
  if (!ids) {
    log_->Warn("read paired devices for the relay allowlist failed", {{"err", ids.error()}});
    return {};
  }
  wire::RelayControlUp up;
  wire::RelayAllowlistDelta* delta = up.mutable_allowlist_delta();
  delta->set_base_version(version_);
  delta->set_version(version_ + 1);
  std::set<std::string> now(ids->begin(), ids->end());
  for (const std::string& id : *ids) {
    if (!sent_.contains(id)) delta->add_added_device_ids(id);
  }
  for (const std::string& id : sent_) {
    if (!now.contains(id)) delta->add_removed_device_ids(id);
  }
  if (delta->added_device_ids().empty() && delta->removed_device_ids().empty()) return {};
  if (Error err = writeControlMessage(stream_, up)) return err;
  version_ = delta->version();
  sent_ = std::move(now);
  return {};
}

void allowlistPusher::logIgnored(const wire::RelayControlDown& m) {
  const base::Time now = clock_.Now();
  if (!ignoredLoggedAt_.IsZero() && now.Sub(ignoredLoggedAt_) < kIgnoredControlLogInterval) {
    ++ignoredSuppressed_;
    return;
  }
  std::string unknown;
  (void)m.GetReflection()->GetUnknownFields(m).SerializeToString(&unknown);
  log_->Debug("ignored unknown relay control message",
              {{"unknown_bytes", unknown.size()}, {"suppressed", ignoredSuppressed_}});
  ignoredLoggedAt_ = now;
  ignoredSuppressed_ = 0;
}

Error allowlistPusher::run(const base::Context& ctx, base::Duration poll) {
  if (Error err = writeStreamHeader(stream_, kStreamKindControl)) return err;
  {
    base::Result<std::vector<std::string>> ids = read(ctx);
    if (!ids) return ids.error();
    if (Error err = sendFull(*ids)) return err;
  }

  const base::Chan<controlReply> replies(0);
  const base::Signal loop_over;
  netadapter::Conn& stream = stream_;
  if (Error err = base::Go(reader_, "relay-allowlist-read", [replies, loop_over, &stream] {
        for (;;) {
          auto m = std::make_shared<wire::RelayControlDown>();
          Error err = readControlMessage(stream, *m);
          if (err) m.reset();
          if (!replies.Send(controlReply{m, err}, loop_over) || err) return;
        }
      })) {
    return err;
  }

  const deviceauth::ChangeSignal changes = source_ ? source_->DevicesChanged() : deviceauth::ChangeSignal(nullptr);
  const base::Ticker ticker = base::NewTicker(clock_, poll);
  auto finish = [&](Error err) {
    ticker.Stop();
    loop_over.Fire();
    return err;
  };
  for (;;) {
    std::optional<controlReply> reply;
    const int chosen = base::Select({replies.RecvCase(&reply), changes.RecvCase(), ticker.C().RecvCase(),
                                     base::SignalCase(ctx.Done())});
    if (chosen == 3) return finish({});
    if (chosen == 1 || chosen == 2) {
      if (Error err = sync(ctx)) return finish(err);
      continue;
    }
    if (!reply) return finish(ErrInvalidControlMessage);
    if (reply->err) return finish(reply->err);
    const wire::RelayControlDown& m = *reply->message;
    if (m.has_allowlist_resync()) {
      log_->Info("relay asked for a complete allowlist",
                 {{"relay_version", m.allowlist_resync().current_version()}, {"version", version_}});
      base::Result<std::vector<std::string>> ids = read(ctx);
      if (!ids) return finish(ids.error());
      if (Error err = sendFull(*ids)) return finish(err);
    } else if (unknownControlMessage(m)) {
      logIgnored(m);
    } else if (m.has_allowlist_ack() && m.allowlist_ack().version() <= version_) {
      if (onAcknowledged_) onAcknowledged_();
    } else {
      return finish(base::Errorf("%w: unexpected reply %v", ErrInvalidControlMessage, m.ShortDebugString()));
    }
  }
}

void daemonInstance::runAllowlist(const base::Context& ctx, const std::shared_ptr<yamux::Session>& session,
                                  const std::function<void()>& on_acknowledged) {
  base::Result<std::unique_ptr<yamux::Stream>> opened = session->OpenStream();
  if (!opened) return;
  std::shared_ptr<yamux::Stream> stream = std::move(*opened);
  std::function<bool()> unwatch = base::AfterFunc(ctx, [stream] { (void)stream->Close(); });
  Error err;
  {
    allowlistPusher pusher(allowlist, *stream, log, on_acknowledged, clock);
    err = pusher.run(ctx, allowlistPoll > base::Duration(0) ? allowlistPoll : kAllowlistPollDefault);
    unwatch();
    (void)stream->Close();
  }
  if (err && !ctx.Err() && !session->IsClosed()) {
    log->Warn("relay allowlist control stream failed; closing link", {{"err", err}});
    (void)session->Close();
  }
}

}  // namespace detail
}  // namespace corvanta::relayagent
