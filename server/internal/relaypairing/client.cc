// The signed requests to the account service.
#include <utility>

#include "base/base64/base64.h"
#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "server/internal/relaypairing/relaypairing.h"

namespace corvanta::relaypairing {

namespace {

constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr char kSessionsPath[] = "/v1/relay-pairing/sessions";

std::string SessionPath(const std::string& session_id) {
  return std::string(kSessionsPath) + "/" + base::encoding::PathEscape(session_id);
}

std::string AttemptPath(const std::string& session_id, const std::string& attempt_id) {
  return SessionPath(session_id) + "/attempts/" + base::encoding::PathEscape(attempt_id);
}

// A string member that may be null: set only when the object holds a string.
void NullableString(const base::json::Value& v, std::string_view key, std::optional<std::string>* out) {
  const base::json::Value* m = v.IsObject() ? v.Find(key) : nullptr;
  if (m && m->IsString()) *out = m->AsString();
}

base::Error ReadSession(const base::json::Value& v, Session* out) {
  base::json::ObjectReader r(v);
  std::string reason;
  r.String("session_id", &out->SessionID)
      .String("lookup_code", &out->LookupCode)
      .String("site", &out->Site)
      .String("registration_fingerprint", &out->RegistrationFingerprint)
      .String("state", &out->State)
      .String("termination_reason", &reason)
      .Time("created_at", &out->CreatedAt)
      .Time("expires_at", &out->ExpiresAt);
  NullableString(v, "termination_reason", &out->TerminationReason);
  return r.Finish();
}

base::Error ReadAttempt(const base::json::Value& v, Attempt* out) {
  base::json::ObjectReader r(v);
  std::string failure;
  r.String("attempt_id", &out->AttemptID)
      .String("session_id", &out->SessionID)
      .String("state", &out->State)
      .String("failure_code", &failure);
  NullableString(v, "failure_code", &out->FailureCode);
  return r.Finish();
}

base::Error ReadEvent(const base::json::Value& v, Event* out) {
  base::json::ObjectReader r(v);
  std::optional<std::vector<std::string>> kids;
  r.Int64("seq", &out->Seq)
      .String("type", &out->Type)
      .String("attempt_id", &out->AttemptID)
      .String("claimant_account_id", &out->ClaimantAccountID)
      .String("client_hello", &out->ClientHello)
      .String("relay_id", &out->RelayID)
      .String("bind_challenge", &out->BindChallenge)
      .Strings("bind_kids", &kids)
      .String("client_confirm", &out->ClientConfirm)
      .String("failure_code", &out->FailureCode);
  if (kids) out->BindKids = std::move(*kids);
  return r.Finish();
}

base::Error ReadEventsPage(const base::json::Value& v, EventsPage* out) {
  base::json::ObjectReader r(v);
  const base::json::Value* session = r.Get("session");
  const base::json::Value* events = r.Get("events");
  r.Int64("next_after", &out->NextAfter);
  if (base::Error err = r.Finish()) return err;
  if (session) {
    if (base::Error err = ReadSession(*session, &out->Session)) return err;
  }
  if (events && !events->IsNull()) {
    if (!events->IsArray()) return base::New("json: events is not an array");
    for (const base::json::Value& item : events->Items()) {
      Event e;
      if (base::Error err = ReadEvent(item, &e)) return err;
      out->Events.push_back(std::move(e));
    }
  }
  return {};
}

// Reads the answer's first JSON value, as a stream decoder would.
base::Result<base::json::Value> DecodeAnswer(std::string_view text) {
  auto v = base::json::ParseFirst(text, nullptr, {.max_bytes = 0});
  if (!v.ok()) return base::Errorf("decode AccountAPI response: %w", v.error());
  return v;
}

// The record under `key` of the answer object.
template <class T>
base::Result<T> DecodeWrapped(const std::string& text, std::string_view key,
                              base::Error (*read)(const base::json::Value&, T*)) {
  auto v = DecodeAnswer(text);
  if (!v.ok()) return v.error();
  T out;
  base::json::ObjectReader r(*v);
  const base::json::Value* inner = r.Get(key);
  base::Error err = r.Finish();
  if (!err && inner) err = read(*inner, &out);
  if (err) return base::Errorf("decode AccountAPI response: %w", err);
  return out;
}

base::Result<std::string> SingleKeyBody(std::string_view key, std::string_view value) {
  base::json::Writer w;
  w.BeginObject().Key(key).String(value).EndObject();
  return std::move(w).Finish();
}

}  // namespace

std::string APIError::Message() const {
  if (Code.empty()) return base::Sprintf("AccountAPI returned HTTP %d", Status);
  return base::Sprintf("AccountAPI returned HTTP %d (%s)", Status, Code);
}

std::string ErrorCode(const base::Error& err) {
  const APIError* api = base::As<APIError>(err);
  return api ? api->Code : std::string();
}

std::string CanonicalBytes(std::string_view public_key, std::string_view site, std::string_view method,
                           std::string_view path, std::string_view query, int64_t timestamp, std::string_view nonce,
                           std::string_view body) {
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return base::Sprintf(
      "corvanta-relay-pairing-host-v1\nsite=%s\nmethod=%s\npath=%s\nquery=%s\ntimestamp=%d\nnonce=%s\n"
      "public_key_sha256=%s\nbody_sha256=%s",
      site, upper, path, query, timestamp, nonce, base::encoding::HexEncode(base::crypto::Sha256(public_key)),
      base::encoding::HexEncode(base::crypto::Sha256(body)));
}

base::Result<std::vector<std::pair<std::string, std::string>>> SignatureHeaders(
    std::string_view private_key, std::string_view fingerprint, std::string_view site, std::string_view method,
    std::string_view path, std::string_view query, int64_t timestamp, std::string_view nonce, std::string_view body) {
  if (private_key.size() != 64) return base::New("ed25519: bad private key length");
  std::string_view public_key = private_key.substr(32);
  auto sig = base::crypto::Ed25519Sign(
      private_key, CanonicalBytes(public_key, site, method, path, query, timestamp, nonce, body));
  if (!sig.ok()) return sig.error();
  const auto& b64 = base::base64::RawURLEncoding;
  return std::vector<std::pair<std::string, std::string>>{
      {"X-Corvanta-Registration-Key", "ed25519:" + b64.Encode(public_key)},
      {"X-Corvanta-Registration-Key-Fingerprint", std::string(fingerprint)},
      {"X-Corvanta-Registration-Timestamp", std::to_string(timestamp)},
      {"X-Corvanta-Registration-Nonce", std::string(nonce)},
      {"X-Corvanta-Registration-Signature", "ed25519:" + b64.Encode(*sig)},
  };
}

netadapter::ClientOptions HostClientOptions(base::Duration timeout) {
  netadapter::ClientOptions o;
  o.timeout = timeout;
  o.max_body_bytes = kMaxAnswerBytes;
  // An oversized answer must still be judged by its status: cut, not failed.
  o.truncate_body = true;
  o.check_redirect = [](const netadapter::ClientRequest&, int) {
    return base::New("AccountAPI redirects are disabled");
  };
  return o;
}

std::shared_ptr<HostClient> NewHostClient(std::string base_url, std::string site,
                                          relayagent::registrationidentity::Identity identity) {
  auto c = std::make_shared<HostClient>();
  c->BaseURL = std::move(base_url);
  c->Site = std::move(site);
  c->Identity = std::move(identity);
  c->HTTPClient = std::make_shared<netadapter::HttpClient>(HostClientOptions());
  c->Now = [] { return base::RealClock().Now(); };
  c->Random = &base::crypto::SystemRandom();
  return c;
}

base::Error HostClient::do_(const base::Context& ctx, std::string_view method, const std::string& path,
                            const std::string& query, const std::optional<std::string>& body,
                            std::string* answer) const {
  if (BaseURL.empty() || !HTTPClient || !Now || Random == nullptr) {
    return base::New("AccountAPI client is not configured");
  }
  std::string nonce_bytes(16, '\0');
  if (base::Error err = Random->Fill(nonce_bytes.data(), nonce_bytes.size())) {
    return base::Errorf("generate request nonce: %w", err);
  }
  netadapter::ClientRequest req;
  req.method = std::string(method);
  req.url = BaseURL + path + (query.empty() ? "" : "?" + query);
  req.ctx = ctx;
  auto url = netadapter::ParseURL(req.url);
  if (!url.ok()) return url.error();
  std::string_view target = url->target;
  size_t q = target.find('?');
  std::string_view escaped_path = target.substr(0, q);
  std::string_view raw_query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  int64_t timestamp = Now().UnixSeconds();
  std::string nonce = base::base64::RawURLEncoding.Encode(nonce_bytes);
  if (body) req.body = *body;
  auto headers = SignatureHeaders(Identity.PrivateKey.view(), Identity.Fingerprint, Site, method, escaped_path,
                                  raw_query, timestamp, nonce, req.body);
  if (!headers.ok()) return headers.error();
  for (auto& [name, value] : *headers) req.header.Set(name, value);
  if (body) req.header.Set("Content-Type", "application/json");

  auto resp = HTTPClient->Do(req);
  if (!resp.ok()) return base::Errorf("AccountAPI request failed: %w", resp.error());
  if (resp->status >= 200 && resp->status <= 299) {
    *answer = std::move(resp->body);
    return {};
  }
  std::string code;
  int64_t retry_after = 0;
  if (auto v = base::json::ParseFirst(resp->body, nullptr, {.max_bytes = 0}); v.ok()) {
    base::json::ObjectReader r(*v);
    if (const base::json::Value* e = r.Get("error")) {
      base::json::ObjectReader er(*e);
      er.String("code", &code).Int64("retry_after_seconds", &retry_after);
      if (er.Finish()) code.clear(), retry_after = 0;
    }
  }
  return base::Error(std::make_shared<APIError>(resp->status, std::move(code), retry_after));
}

base::Result<Attempt> HostClient::postAttempt(const base::Context& ctx, const std::string& session_id,
                                              const std::string& attempt_id, std::string_view action,
                                              base::Result<std::string> body) const {
  if (!body.ok()) return body.error();
  std::string answer;
  if (base::Error err = do_(ctx, "POST", AttemptPath(session_id, attempt_id) + std::string(action), "", *body,
                            &answer)) {
    return err;
  }
  return DecodeWrapped<Attempt>(answer, "attempt", ReadAttempt);
}

base::Result<Attempt> HostClient::Approve(const base::Context& ctx, const std::string& session_id,
                                          const std::string& attempt_id, const ApproveRequest& req) {
  base::json::Writer w;
  w.BeginObject()
      .Key("claimant_account_id")
      .String(req.ClaimantAccountID)
      .Key("host_bind")
      .String(req.HostBind)
      .Key("sealed_payload")
      .String(req.SealedPayload)
      .EndObject();
  return postAttempt(ctx, session_id, attempt_id, "/approve", std::move(w).Finish());
}

base::Result<Session> HostClient::CancelSession(const base::Context& ctx, const std::string& session_id,
                                                const std::string& reason) {
  std::string answer;
  if (base::Error err = do_(ctx, "DELETE", SessionPath(session_id), "reason=" + base::encoding::QueryEscape(reason),
                            std::nullopt, &answer)) {
    return err;
  }
  return DecodeWrapped<Session>(answer, "session", ReadSession);
}

base::Result<Session> HostClient::CreateSession(const base::Context& ctx) {
  std::string answer;
  if (base::Error err = do_(ctx, "POST", kSessionsPath, "", std::string("{}"), &answer)) return err;
  return DecodeWrapped<Session>(answer, "session", ReadSession);
}

base::Result<EventsPage> HostClient::PollEvents(const base::Context& ctx, const std::string& session_id,
                                                int64_t after) {
  std::string answer;
  if (base::Error err =
          do_(ctx, "GET", SessionPath(session_id) + "/events", "after=" + std::to_string(after), std::nullopt, &answer)) {
    return err;
  }
  auto v = DecodeAnswer(answer);
  if (!v.ok()) return v.error();
  EventsPage page;
  if (base::Error err = ReadEventsPage(*v, &page)) return base::Errorf("decode AccountAPI response: %w", err);
  return page;
}

base::Result<Attempt> HostClient::Reject(const base::Context& ctx, const std::string& session_id,
                                         const std::string& attempt_id, const std::string& reason) {
  return postAttempt(ctx, session_id, attempt_id, "/reject", SingleKeyBody("reason", reason));
}

base::Result<Attempt> HostClient::SubmitResponse(const base::Context& ctx, const std::string& session_id,
                                                 const std::string& attempt_id, const std::string& server_response) {
  return postAttempt(ctx, session_id, attempt_id, "/response", SingleKeyBody("server_response", server_response));
}

}  // namespace corvanta::relaypairing
