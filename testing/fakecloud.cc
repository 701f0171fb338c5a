#include "testing/fakecloud.h"

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/relayagent/lease.h"
#include "server/internal/relayagent/link_daemon.h"
#include "server/internal/wirepb/relay_admission.pb.h"

namespace corvanta::testing {

namespace {

using netadapter::Request;
using netadapter::ResponseWriter;

constexpr base::Duration kFakeCloudWait = base::Minute;

// A 4-byte big-endian length and that many bytes; `prefix` gets the raw
// length bytes too when not null.
base::Result<std::string> ReadFrame(netadapter::Conn& c, size_t limit, std::string* prefix = nullptr) {
  char head[4];
  if (base::Error err = relayagent::detail::readFull(c, head)) return err;
  const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(head[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(head[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(head[2])) << 8) |
                     static_cast<uint32_t>(static_cast<unsigned char>(head[3]));
  if (n > limit) return base::New("fake relay: frame too large");
  if (prefix != nullptr) prefix->assign(head, 4);
  std::string body(n, '\0');
  if (base::Error err = relayagent::detail::readFull(c, body)) return err;
  return body;
}

void WriteAnswer(ResponseWriter& w, const FakeCloud::Answer& a) {
  for (const auto& [k, v] : a.headers) w.header().Set(k, v);
  w.WriteHeader(a.status);
  if (!a.body.empty()) (void)w.Write(a.body);
}

}  // namespace

FakeRelayLink::FakeRelayLink(FakeCloud* cloud, std::unique_ptr<yamux::Session> session)
    : cloud_(cloud), session_(std::move(session)) {}

FakeRelayLink::~FakeRelayLink() {
  Close();
  Join();
}

std::string FakeRelayLink::ControlHeader() {
  (void)base::Select({base::SignalCase(controlArrived_), base::SignalCase(session_->CloseChan())});
  std::lock_guard lock(mu_);
  return controlHeader_;
}

base::Result<std::string> FakeRelayLink::NextControl() {
  std::optional<std::string> m = controlUp_.RecvUntil(session_->CloseChan());
  if (!m) m = controlUp_.TryRecv();  // what came before the end
  if (!m) return base::New("fake relay: link ended");
  return *m;
}

base::Error FakeRelayLink::SendControlRaw(std::string_view bytes) {
  (void)base::Select({base::SignalCase(controlArrived_), base::SignalCase(session_->CloseChan())});
  std::lock_guard lock(mu_);
  if (!control_) return base::New("fake relay: no control stream");
  return control_->Write(bytes);
}

base::Error FakeRelayLink::SendControl(std::string_view encoded) {
  return SendControlRaw(relayagent::detail::lengthPrefixed(encoded));
}

base::Result<std::unique_ptr<yamux::Stream>> FakeRelayLink::OpenStream() { return session_->OpenStream(); }

void FakeRelayLink::Join() {
  tasks_.Close();
  tasks_.Wait();
}

void FakeRelayLink::Close() { (void)session_->Close(); }

base::Signal FakeRelayLink::Closed() const { return session_->CloseChan(); }

void FakeRelayLink::Run() {
  for (;;) {
    base::Result<std::unique_ptr<yamux::Stream>> s = session_->AcceptStream();
    if (!s) break;
    std::shared_ptr<yamux::Stream> stream = std::move(*s);
    if (base::Go(tasks_, "fake-relay-strm", [this, stream] { Serve(stream); })) (void)stream->Close();
  }
  (void)session_->Close();
  controlUp_.Close();
  cloud_->Changed();
}

void FakeRelayLink::Serve(std::shared_ptr<yamux::Stream> stream) {
  std::string prefix;
  base::Result<std::string> header = ReadFrame(*stream, 4096, &prefix);
  wire::RelayServerStreamHeader h;
  if (!header || !h.ParseFromString(*header)) {
    (void)stream->Close();
    return;
  }
  if (h.kind() == wire::RELAY_SERVER_STREAM_KIND_CONTROL) {
    {
      std::lock_guard lock(mu_);
      control_ = stream;
      controlHeader_ = prefix + *header;
    }
    controlArrived_.Fire();
    cloud_->Changed();
    ServeControl(stream);
    return;
  }
  if (h.kind() == wire::RELAY_SERVER_STREAM_KIND_NOTIFY) {
    notifyStreams_.fetch_add(1);
    cloud_->Changed();
    base::Result<std::string> req = ReadFrame(*stream, 1 << 20);
    std::optional<std::string> answer;
    if (req && cloud_->notify) answer = cloud_->notify(*req);
    if (answer) (void)stream->Write(relayagent::detail::lengthPrefixed(*answer));
  }
  (void)stream->Close();
}

void FakeRelayLink::ServeControl(const std::shared_ptr<yamux::Stream>& stream) {
  for (;;) {
    base::Result<std::string> m = ReadFrame(*stream, 1 << 20);
    if (!m) break;
    (void)controlUp_.TrySend(*m);
    cloud_->Changed();
    if (!cloud_->autoAck) continue;
    wire::RelayControlUp up;
    if (!up.ParseFromString(*m)) continue;
    wire::RelayControlDown ack;
    ack.mutable_allowlist_ack()->set_version(up.has_allowlist_full() ? up.allowlist_full().version()
                                                                     : up.allowlist_delta().version());
    std::string encoded = ack.SerializeAsString();
    std::lock_guard lock(mu_);
    (void)stream->Write(relayagent::detail::lengthPrefixed(encoded));
  }
}

FakeCloud::FakeCloud(const base::Clock& clock)
    : clock_(clock),
      server_(std::make_unique<netadapter::testutil::LoopbackServer>(
          std::make_shared<netadapter::HandlerFunc>([this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); }))) {}

FakeCloud::~FakeCloud() {
  std::vector<std::shared_ptr<FakeRelayLink>> links;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    links = all_;
  }
  for (const auto& l : links) l->Close();
  server_.reset();  // waits for the registrations' handlers, which end with their links
  for (const auto& l : links) l->Join();
}

std::string FakeCloud::AccountURL() const { return server_->URL("http", "/acct"); }
std::string FakeCloud::RelayURL() const { return server_->URL("http", "/relay"); }

void FakeCloud::PushLeaseAnswer(Answer a) {
  std::lock_guard lock(mu_);
  leaseAnswers_.push_back(std::move(a));
}
void FakeCloud::PushRegistrationAnswer(Answer a) {
  std::lock_guard lock(mu_);
  registrationAnswers_.push_back(std::move(a));
}
void FakeCloud::PushHealthAnswer(Answer a) {
  std::lock_guard lock(mu_);
  healthAnswers_.push_back(std::move(a));
}

FakeCloud::Answer FakeCloud::LeaseRefusal(int status, std::string code) {
  return Answer{status, R"({"error":{"code":")" + code + R"("}})", {{"Content-Type", "application/json"}}};
}

FakeCloud::Answer FakeCloud::RelayRefusal(int status, std::string reason, std::string retry_after) {
  Answer a{status, "", {}};
  if (!reason.empty()) a.headers.emplace_back("X-Corvanta-Relay-Reason", reason);
  if (!retry_after.empty()) a.headers.emplace_back("Retry-After", retry_after);
  return a;
}

void FakeCloud::Handle(std::string path, std::shared_ptr<netadapter::Handler> h) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = std::move(h);
}

std::optional<FakeCloud::Answer> FakeCloud::Next(std::deque<Answer>& q) {
  std::lock_guard lock(mu_);
  if (q.empty()) return std::nullopt;
  Answer a = std::move(q.front());
  q.pop_front();
  return a;
}

std::shared_ptr<FakeRelayLink> FakeCloud::NextLink() {
  const base::Timer limit = base::NewTimer(base::RealClock(), kFakeCloudWait);
  std::optional<std::shared_ptr<FakeRelayLink>> l;
  (void)base::Select({links_.RecvCase(&l), limit.C().RecvCase()});
  limit.Stop();
  return l ? *l : nullptr;
}

bool FakeCloud::WaitUntil(const std::function<bool()>& reached) {
  const base::Time until = base::RealClock().Now().Add(kFakeCloudWait);
  for (;;) {
    base::Notifier::Observation obs = changed_.Observe();
    if (reached()) return true;
    if (!obs.changed.WaitUntil(until)) return reached();
  }
}

void FakeCloud::ServeHTTP(ResponseWriter& w, Request& r) {
  const std::string path(r.Path());
  std::shared_ptr<netadapter::Handler> route;
  {
    std::lock_guard lock(mu_);
    if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
  }
  if (route) {
    route->ServeHTTP(w, r);
    Changed();
    return;
  }
  if (path == "/acct/v1/relay-hosts/lease" && r.method == "POST") {
    Lease(w, r);
  } else if (path == "/relay/v2/nonce") {
    wire::RelayNonce n;
    base::Result<std::string> nonce = base::crypto::RandomBytes(base::crypto::SystemRandom(), 32);
    n.set_nonce(nonce ? *nonce : std::string(32, 'n'));
    n.set_relay_id(RelayID());
    n.set_feature_level(featureLevel);
    {
      std::lock_guard lock(mu_);
      nonces_.insert(n.nonce());
    }
    (void)w.Write(n.SerializeAsString());
  } else if (path == "/relay/healthz") {
    healthRequests_.fetch_add(1);
    WriteAnswer(w, Next(healthAnswers_).value_or(Answer{200, health, {{"Content-Type", "application/json"}}}));
  } else if (path == "/v2/server") {
    Register(w, r);
  } else {
    netadapter::WriteError(w, "404 page not found", 404);
  }
  Changed();
}

void FakeCloud::Lease(ResponseWriter& w, Request& r) {
  leaseRequests_.fetch_add(1);
  base::Result<std::string> body = r.ReadAll(1 << 20);
  if (std::optional<Answer> a = Next(leaseAnswers_)) {
    WriteAnswer(w, *a);
    return;
  }
  base::Result<base::json::Value> doc = body ? base::json::Parse(*body) : base::Result<base::json::Value>(body.error());
  const base::json::Value* field = doc && doc->IsObject() ? doc->Find("lease_request") : nullptr;
  base::Result<std::string> raw = field != nullptr && field->IsString() ? base::base64::StdEncoding.Decode(field->AsString())
                                                                        : base::Result<std::string>(base::New("no lease_request"));
  wire::RelaySignedLeaseRequest req;
  wire::RelayLeaseRequestPayload payload;
  if (!raw || !req.ParseFromString(*raw) || !payload.ParseFromString(req.payload()) ||
      !base::crypto::Ed25519Verify(req.host_public_key(),
                                   relayagent::detail::signedBytes(relayagent::detail::kLeaseRequestDomain, req.payload()),
                                   req.signature())) {
    WriteAnswer(w, LeaseRefusal(400, "invalid_request"));
    return;
  }
  wire::RelayLeasePayload lease;
  lease.set_kid("fake-kid");
  lease.set_host_id(payload.host_id());
  lease.set_host_public_key(req.host_public_key());
  lease.set_account_id("fake-account");
  lease.set_site(payload.site());
  lease.set_relay_id(RelayID());
  const int64_t issued = clock_.Now().UnixSeconds();
  lease.set_issued_at(issued);
  lease.set_expires_at(issued + static_cast<int64_t>(leaseTTL / base::Second));
  wire::RelaySignedLease signed_lease;
  signed_lease.set_payload(lease.SerializeAsString());
  signed_lease.set_signature(std::string(64, 's'));
  base::json::Writer out;
  out.BeginObject();
  out.Key("lease").String(base::base64::StdEncoding.Encode(signed_lease.SerializeAsString()));
  out.Key("relay").BeginObject();
  out.Key("relay_id").String(RelayID());
  out.Key("public_url").String(RelayURL());
  out.EndObject();
  out.EndObject();
  w.header().Set("Content-Type", "application/json");
  (void)w.Write(*std::move(out).Finish());
}

void FakeCloud::Register(ResponseWriter& w, Request& r) {
  registrations_.fetch_add(1);
  if (onRegistration) onRegistration();
  base::Result<std::string> raw = base::base64::RawURLEncoding.Decode(r.header.Get("X-Corvanta-Relay-Registration"));
  wire::RelayServerRegistration reg;
  wire::RelayServerRegisterPayload payload;
  wire::RelayLeasePayload lease;
  bool known_nonce = false;
  if (raw && reg.ParseFromString(*raw) && payload.ParseFromString(reg.payload()) &&
      lease.ParseFromString(reg.lease().payload())) {
    std::lock_guard lock(mu_);
    known_nonce = nonces_.erase(payload.nonce()) > 0;
  }
  if (!known_nonce || payload.host_id() != lease.host_id() || payload.relay_id() != RelayID() ||
      !base::crypto::Ed25519Verify(
          lease.host_public_key(),
          relayagent::detail::signedBytes(relayagent::detail::kServerRegisterDomain, reg.payload()), reg.signature())) {
    WriteAnswer(w, RelayRefusal(401, "unauthorized"));
    return;
  }
  if (std::optional<Answer> a = Next(registrationAnswers_); a && a->status >= 400) {
    WriteAnswer(w, *a);
    return;
  }
  base::Result<std::shared_ptr<netadapter::WsConn>> ws = netadapter::Upgrade(w, r, {});
  if (!ws) return;
  base::Result<std::unique_ptr<yamux::Session>> session =
      yamux::Session::Server(std::make_unique<relayagent::detail::wsAdapter>(std::move(*ws)));
  if (!session) return;
  std::shared_ptr<FakeRelayLink> link(new FakeRelayLink(this, std::move(*session)));
  {
    std::lock_guard lock(mu_);
    all_.push_back(link);
    if (closing_) link->Close();
  }
  (void)links_.TrySend(link);
  Changed();
  link->Run();  // for the life of the link
}

}  // namespace corvanta::testing
