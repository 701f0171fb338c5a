#include "server/internal/relayagent/lease.h"

#include <cctype>
#include <limits>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "server/internal/netadapter/requri.h"
#include "server/internal/relayagent/relay_config.h"
#include "server/internal/wirepb/relay_admission.pb.h"

namespace corvanta::relayagent {

using base::Errorf;

std::string leaseAPIError::Message() const {
  return base::Sprintf("accountapi lease request rejected: HTTP %d %s", Status, Code);
}

std::string relayRejectedError::Message() const {
  std::string reason = wire::RelayAdmissionReason_IsValid(Reason)
                           ? wire::RelayAdmissionReason_Name(static_cast<wire::RelayAdmissionReason>(Reason))
                           : std::to_string(Reason);
  return base::Sprintf("relay rejected registration: HTTP %d %s", Status, reason);
}

namespace detail {
namespace {

// The protobuf library says no more than this when it refuses bytes.
inline const base::Error& ErrProtoDecode = base::Sentinel("proto: cannot parse invalid wire-format data");

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

const base::json::Value* Member(const base::json::Value& v, std::string_view key) {
  return v.IsObject() ? v.Find(key) : nullptr;
}

std::string StringMember(const base::json::Value* v, std::string_view key) {
  if (v == nullptr) return {};
  const base::json::Value* m = Member(*v, key);
  return m != nullptr && m->IsString() ? m->AsString() : std::string();
}

}  // namespace

base::Time relayLease::renewAt() const { return issuedAt.Add(expiresAt.Sub(issuedAt) / 2); }

int32_t siteNumber(std::string_view site) {
  if (site == "global") return wire::RELAY_SITE_GLOBAL;
  if (site == "cn") return wire::RELAY_SITE_CN;
  return wire::RELAY_SITE_UNSPECIFIED;
}

std::string signedBytes(std::string_view domain, std::string_view payload) {
  std::string out(domain);
  out.push_back('\0');
  out.append(payload);
  return out;
}

base::Result<std::string> leaseRequestBody(const registrationidentity::Identity& id, std::string_view host_id,
                                           int32_t site, base::Time now) {
  wire::RelayLeaseRequestPayload payload;
  payload.set_host_id(std::string(host_id));
  payload.set_site(static_cast<wire::RelaySite>(site));
  payload.set_requested_at(now.UnixSeconds());
  std::string encoded;
  if (!payload.SerializeToString(&encoded)) return base::New("encode lease request payload");
  base::Result<std::string> sig = base::crypto::Ed25519Sign(id.PrivateKey.view(), signedBytes(kLeaseRequestDomain, encoded));
  if (!sig) return sig.error();
  wire::RelaySignedLeaseRequest req;
  req.set_host_public_key(id.PublicKey);
  req.set_payload(encoded);
  req.set_signature(*sig);
  std::string wire_bytes;
  if (!req.SerializeToString(&wire_bytes)) return base::New("encode lease request");
  base::json::Writer w;
  w.BeginObject();
  w.Key("lease_request").String(base::base64::StdEncoding.Encode(wire_bytes));
  w.EndObject();
  return std::move(w).Finish();
}

base::Result<relayLease> parseLeaseAnswer(int status, std::string_view body, const registrationidentity::Identity& id,
                                          std::string_view host_id, int32_t site) {
  if (status != 200) {
    std::string code;
    base::json::ParseOptions opts;
    opts.max_bytes = 0;
    opts.reject_duplicates = false;
    base::Result<base::json::Value> v = base::json::Parse(body, opts);
    if (v) code = StringMember(Member(*v, "error"), "code");
    return base::Error(std::make_shared<leaseAPIError>(status, std::move(code)));
  }
  base::json::ParseOptions opts;
  opts.max_bytes = 0;
  opts.reject_duplicates = false;
  base::Result<base::json::Value> v = base::json::Parse(body, opts);
  if (!v) return Errorf("decode lease response: %w", v.error());
  if (!v->IsObject()) return Errorf("decode lease response: %w", base::New("answer is not a JSON object"));
  const base::json::Value* relay = Member(*v, "relay");
  const std::string lease_text = StringMember(&*v, "lease");
  const std::string relay_id = StringMember(relay, "relay_id");
  const std::string public_url = StringMember(relay, "public_url");

  base::Result<std::string> raw = base::base64::StdEncoding.Decode(lease_text);
  if (!raw) return Errorf("decode lease: %w", raw.error());
  wire::RelaySignedLease signed_lease;
  if (!signed_lease.ParseFromString(*raw)) return Errorf("decode lease: %w", ErrProtoDecode);
  wire::RelayLeasePayload payload;
  if (!payload.ParseFromString(signed_lease.payload())) return Errorf("decode lease payload: %w", ErrProtoDecode);
  if (payload.host_id() != host_id || payload.host_public_key() != id.PublicKey || payload.site() != site ||
      payload.relay_id() != relay_id || payload.issued_at() >= payload.expires_at()) {
    return ErrLeaseMismatch;
  }
  if (base::Error err = validateHTTPBaseURL(public_url)) return Errorf("lease relay url: %w", err);

  relayLease lease;
  lease.signed_lease = std::move(*raw);
  lease.lease_payload = signed_lease.payload();
  lease.kid = payload.kid();
  lease.account_id = payload.account_id();
  lease.relay_id = payload.relay_id();
  lease.host_id = payload.host_id();
  lease.host_public_key = payload.host_public_key();
  lease.site = payload.site();
  lease.relayURL = TrimTrailingSlashes(public_url);
  lease.issuedAt = base::Time::Unix(payload.issued_at());
  lease.expiresAt = base::Time::Unix(payload.expires_at());
  return lease;
}

base::Result<relayNonce> parseNonceAnswer(int status, const netadapter::Header& header, std::string_view body,
                                          const relayLease& lease) {
  if (body.size() > kRelayBodyLimit) body = body.substr(0, kRelayBodyLimit);
  if (status != 200) return relayRejection(status, header, body);
  wire::RelayNonce nonce;
  if (!nonce.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return Errorf("decode relay nonce: %w", ErrProtoDecode);
  if (nonce.relay_id() != lease.relay_id || nonce.nonce().size() != 32) return ErrForeignNonce;
  return relayNonce{nonce.nonce(), nonce.feature_level()};
}

std::string relayNonceURL(const relayLease& lease) { return lease.relayURL + "/v2/nonce"; }

base::Result<std::string> relayWebSocketURL(std::string_view relay_url) {
  base::Result<netadapter::RequestURI> u = netadapter::ParseURIReference(relay_url);
  if (!u) return u.error();
  std::string scheme;
  if (u->scheme == "http") {
    scheme = "ws";
  } else if (u->scheme == "https") {
    scheme = "wss";
  } else {
    return Errorf("relay url scheme %q unsupported", u->scheme);
  }
  std::string out = scheme + "://" + u->host + "/v2/server";
  if (!u->raw_query.empty() || u->force_query) out += "?" + u->raw_query;
  return out;
}

base::Result<std::string> registrationHeader(const relayLease& lease, const registrationidentity::Identity& id,
                                             std::string_view nonce) {
  wire::RelayServerRegisterPayload payload;
  payload.set_host_id(lease.host_id);
  payload.set_nonce(std::string(nonce));
  payload.set_site(static_cast<wire::RelaySite>(lease.site));
  payload.set_relay_id(lease.relay_id);
  payload.set_feature_level(wire::RELAY_FEATURE_LEVEL_TOLERANT);
  std::string encoded;
  if (!payload.SerializeToString(&encoded)) return base::New("encode registration payload");
  base::Result<std::string> sig =
      base::crypto::Ed25519Sign(id.PrivateKey.view(), signedBytes(kServerRegisterDomain, encoded));
  if (!sig) return sig.error();
  wire::RelayServerRegistration reg;
  if (!reg.mutable_lease()->ParseFromString(lease.signed_lease)) return Errorf("decode lease: %w", ErrProtoDecode);
  reg.set_payload(encoded);
  reg.set_signature(*sig);
  std::string wire_bytes;
  if (!reg.SerializeToString(&wire_bytes)) return base::New("encode registration");
  return base::base64::RawURLEncoding.Encode(wire_bytes);
}

base::Error relayRejection(int status, const netadapter::Header& header, std::string_view body) {
  auto err = std::make_shared<relayRejectedError>();
  err->Status = status;
  // The media type: its name before any parameters, without case.
  std::string media = header.Get("Content-Type");
  media = std::string(base::text::TrimSpace(media.substr(0, media.find(';'))));
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (media == "application/x-protobuf" && !body.empty()) {
    wire::RelayRejection r;
    if (r.ParseFromArray(body.data(), static_cast<int>(body.size()))) err->Reason = r.reason();
  }
  if (err->Reason == 0) err->Reason = relayReasonFromHeader(header.Get(kReasonHeader));
  err->RetryAfter = retryAfter(header.Get("Retry-After"));
  return base::Error(err);
}

int32_t relayReasonFromHeader(std::string_view value) {
  if (value.empty()) return 0;
  std::string upper = "RELAY_ADMISSION_REASON_";
  for (char c : value) {
    if (std::isupper(static_cast<unsigned char>(c))) return 0;
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  wire::RelayAdmissionReason r;
  if (!wire::RelayAdmissionReason_Parse(upper, &r)) return 0;
  return r;
}

base::Duration retryAfter(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return {};
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return {};  // out of range
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return {};
  if (n > std::numeric_limits<int64_t>::max() / base::Second.count())
    return base::Duration(std::numeric_limits<int64_t>::max());
  return base::Second * n;
}

wsAdapter::wsAdapter(std::shared_ptr<netadapter::WsConn> conn) : conn_(std::move(conn)) {
  conn_->SetReadLimit(0);  // messages are streamed, never held whole
}

wsAdapter::~wsAdapter() { (void)Close(); }

base::Result<size_t> wsAdapter::Read(std::span<char> buf) {
  for (;;) {
    if (reader_) {
      base::Result<size_t> n = reader_->Read(buf);
      if (n.ok() && (*n > 0 || buf.empty())) return n;
      if (!n.ok() && !base::Is(n.error(), base::ErrEOF)) return n.error();
      reader_.reset();
      continue;
    }
    base::Result<netadapter::WsMessageReader> next = conn_->NextReader();
    if (!next) {
      if (base::As<netadapter::CloseError>(next.error()) != nullptr) return base::ErrEOF;
      return next.error();
    }
    if (next->type() == netadapter::MessageType::kBinary) reader_.emplace(std::move(*next));
  }
}

base::Error wsAdapter::Write(std::span<const char> data) {
  std::lock_guard lock(write_mu_);
  return conn_->WriteMessage(netadapter::MessageType::kBinary, std::string_view(data.data(), data.size()));
}

base::Error wsAdapter::WriteBuffers(std::span<const std::string_view> bufs) {
  std::lock_guard lock(write_mu_);
  return conn_->WriteMessage(netadapter::MessageType::kBinary, bufs);
}

base::Error wsAdapter::Close() {
  if (closed_.exchange(true)) return {};
  std::unique_lock lock(write_mu_, std::try_to_lock);
  if (lock.owns_lock()) {
    (void)conn_->WriteClose(1000, "", base::Time::Now().Add(base::Second));
    lock.unlock();
  }
  conn_->Close();
  return {};
}

leaseClient::leaseClient(const base::Clock& now, netadapter::DialOptions dial)
    : now_(now), dial_(dial), http_([&] {
        netadapter::ClientOptions o;
        o.dial = std::move(dial);
        o.timeout = kLeaseHTTPTimeout;
        o.max_body_bytes = kLeaseBodyLimit;
        o.truncate_body = true;
        o.check_redirect = [](const netadapter::ClientRequest&, int) { return ErrRedirectsDisabled; };
        return o;
      }()) {}

base::Result<relayLease> leaseClient::fetchLease(const base::Context& ctx, std::string_view base_url,
                                                 std::string_view site, const registrationidentity::Identity& id,
                                                 std::string_view host_id) const {
  const int32_t number = siteNumber(site);
  base::Result<std::string> body = leaseRequestBody(id, host_id, number, now_.Now());
  if (!body) return body.error();
  netadapter::ClientRequest req;
  req.method = "POST";
  req.url = std::string(base_url) + "/v1/relay-hosts/lease";
  req.header.Set("Content-Type", "application/json");
  req.body = std::move(*body);
  req.ctx = ctx;
  base::Result<netadapter::ClientResponse> resp = http_.Do(req);
  if (!resp) return resp.error();
  return parseLeaseAnswer(resp->status, resp->body, id, host_id, number);
}

base::Result<relayNonce> leaseClient::fetchNonce(const base::Context& ctx, const relayLease& lease) const {
  netadapter::ClientRequest req;
  req.url = relayNonceURL(lease);
  req.ctx = ctx;
  base::Result<netadapter::ClientResponse> resp = http_.Do(req);
  if (!resp) return resp.error();
  return parseNonceAnswer(resp->status, resp->header, resp->body, lease);
}

base::Result<relayLink> leaseClient::registerHost(const base::Context& ctx, const relayLease& lease,
                                                  const registrationidentity::Identity& id) const {
  base::Result<relayNonce> nonce = fetchNonce(ctx, lease);
  if (!nonce) return nonce.error();
  base::Result<std::string> header = registrationHeader(lease, id, nonce->nonce);
  if (!header) return header.error();
  base::Result<std::string> url = relayWebSocketURL(lease.relayURL);
  if (!url) return url.error();
  netadapter::WsDialOptions opts;
  opts.header.Set(kRegistrationHeader, *header);
  opts.handshake_timeout = kLeaseHTTPTimeout;
  opts.dial = dial_;
  base::Result<std::shared_ptr<netadapter::WsConn>> conn = netadapter::DialWebSocket(*url, opts);
  if (!conn) {
    const auto* refused = base::As<netadapter::HandshakeError>(conn.error());
    if (refused != nullptr && refused->status() >= 400) {
      std::string_view body = refused->body();
      return relayRejection(refused->status(), refused->header(), body.substr(0, std::min(body.size(), kRelayBodyLimit)));
    }
    return conn.error();
  }
  base::Result<std::unique_ptr<yamux::Session>> session =
      yamux::Session::Client(std::make_unique<wsAdapter>(std::move(*conn)), yamux::DefaultConfig());
  if (!session) return session.error();  // the adapter went with the refused session
  return relayLink{std::move(*session), nonce->feature_level};
}

}  // namespace detail
}  // namespace corvanta::relayagent
