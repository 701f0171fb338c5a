#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64/base64.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/sync/signal.h"
#include "server/internal/netadapter/testtls.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/relaypairing/relaypairing.h"

namespace corvanta::relaypairing {
namespace {

using netadapter::testutil::LoopbackServer;

constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Recorded {
  std::string method, target, body, content_type, content_length;
  std::map<std::string, std::string> registration;  // the five headers
};

// Verifies with OpenSSL, apart from the client's own libsodium signing.
bool OpenSSLVerify(const std::string& public_key, const std::string& message, const std::string& signature) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()),
                                              public_key.size());
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// The account service as the host sees it: records each request, checks its
// signature, and plays the answer the test set.
class FakeAccountService {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;
  };

  FakeAccountService()
      : server_(std::make_shared<netadapter::HandlerFunc>(
            [this](netadapter::ResponseWriter& w, netadapter::Request& r) { Serve(w, r); })) {}
  ~FakeAccountService() { release_.Fire(); }

  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // Holds every request open until the test ends; calls `on_request` first.
  void HoldOpen(std::function<void()> on_request) {
    std::lock_guard lock(mu_);
    hold_ = std::move(on_request);
  }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Checks run here, on the test's thread, so that OpenSSL's per-thread state
  // never lives on a server thread that may still be ending at exit.
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    for (const Arrival& a : unchecked_) {
      std::string failure = Check(a);
      if (!failure.empty()) failures_.push_back(failure);
    }
    unchecked_.clear();
    return failures_;
  }
  std::string URL() const { return server_.URL("http", "/base"); }
  std::string site = "global";
  std::string fingerprint;

 private:
  void Serve(netadapter::ResponseWriter& w, netadapter::Request& r) {
    Recorded rec;
    rec.method = r.method;
    rec.target = r.target;
    rec.body = *r.ReadAll(1 << 20);
    rec.content_type = r.header.Get("Content-Type");
    rec.content_length = r.header.Get("Content-Length");
    for (const char* name : {"X-Corvanta-Registration-Key", "X-Corvanta-Registration-Key-Fingerprint",
                             "X-Corvanta-Registration-Timestamp", "X-Corvanta-Registration-Nonce",
                             "X-Corvanta-Registration-Signature"}) {
      rec.registration[name] = r.header.Get(name);
    }
    std::function<void()> hold;
    Answer answer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(rec);
      unchecked_.push_back({rec, std::string(r.Path()), std::string(r.RawQuery())});
      hold = hold_;
      answer = answer_;
    }
    if (hold) {
      hold();
      release_.Wait();
      return;
    }
    if (!answer.location.empty()) w.header().Set("Location", answer.location);
    w.WriteHeader(answer.status);
    (void)w.Write(answer.body);
  }

  // Rebuilds the signed text from what arrived and checks every header.
  struct Arrival {
    Recorded rec;
    std::string path, raw_query;
  };

  std::string Check(const Arrival& a) {
    const Recorded& rec = a.rec;
    auto key_text = rec.registration.at("X-Corvanta-Registration-Key");
    auto sig_text = rec.registration.at("X-Corvanta-Registration-Signature");
    if (!key_text.starts_with("ed25519:") || !sig_text.starts_with("ed25519:")) return "key or signature prefix";
    auto key = base::base64::RawURLEncoding.Decode(key_text.substr(8));
    auto sig = base::base64::RawURLEncoding.Decode(sig_text.substr(8));
    if (!key.ok() || key->size() != 32 || !sig.ok() || sig->size() != 64) return "key or signature encoding";
    if (rec.registration.at("X-Corvanta-Registration-Key-Fingerprint") != fingerprint) return "fingerprint";
    const std::string& nonce = rec.registration.at("X-Corvanta-Registration-Nonce");
    if (nonce.size() != 22 || nonces_.contains(nonce)) return "nonce";
    nonces_.insert(nonce);
    std::string message = "corvanta-relay-pairing-host-v1\nsite=" + site + "\nmethod=" + rec.method +
                          "\npath=" + a.path + "\nquery=" + a.raw_query +
                          "\ntimestamp=" + rec.registration.at("X-Corvanta-Registration-Timestamp") +
                          "\nnonce=" + nonce + "\npublic_key_sha256=" +
                          base::encoding::HexEncode(base::crypto::Sha256(*key)) +
                          "\nbody_sha256=" + base::encoding::HexEncode(base::crypto::Sha256(rec.body));
    if (!OpenSSLVerify(*key, message, *sig)) return "signature of " + rec.method + " " + rec.target;
    return "";
  }

  std::mutex mu_;
  Answer answer_;
  std::function<void()> hold_;
  std::vector<Recorded> requests_;
  std::vector<Arrival> unchecked_;
  std::vector<std::string> failures_;
  std::set<std::string> nonces_;
  base::Signal release_;
  LoopbackServer server_;
};

relayagent::registrationidentity::Identity TestIdentity() {
  auto id = relayagent::registrationidentity::Generate();
  EXPECT_TRUE(id.ok());
  return *id;
}

std::shared_ptr<HostClient> ClientFor(FakeAccountService& fake, base::Duration timeout = 40 * base::Second) {
  auto c = NewHostClient(fake.URL(), fake.site, TestIdentity());
  fake.fingerprint = c->Identity.Fingerprint;
  c->HTTPClient = std::make_shared<netadapter::HttpClient>(HostClientOptions(timeout));
  c->Now = [] { return base::Time::Unix(1700000000); };
  return c;
}

const char kSessionJSON[] =
    R"({"session":{"session_id":"s1","lookup_code":"AB12","site":"global","registration_fingerprint":"fp",)"
    R"("state":"open","termination_reason":null,"created_at":"2023-11-14T22:13:20Z",)"
    R"("expires_at":"2023-11-14T22:28:20Z","extra":1}})";

TEST(HostClient, SignsEveryRequestAsTheServiceChecksIt) {
  FakeAccountService fake;
  auto c = ClientFor(fake);
  fake.SetAnswer({200, kSessionJSON, ""});
  auto s = c->CreateSession(base::Background());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->SessionID, "s1");
  EXPECT_EQ(s->LookupCode, "AB12");
  EXPECT_FALSE(s->TerminationReason.has_value());
  EXPECT_EQ(s->ExpiresAt.UnixSeconds(), 1700000000 + 900);
  ASSERT_TRUE(c->CancelSession(base::Background(), "a/b", "code exhausted").ok());
  fake.SetAnswer({200, R"({"session":{},"events":[{"seq":3,"type":"attempt_claimed","bind_kids":["k1"]}],"next_after":4})", ""});
  auto page = c->PollEvents(base::Background(), "s1", 7);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->Events.size(), 1u);
  EXPECT_EQ(page->Events[0].Seq, 3);
  EXPECT_EQ(page->Events[0].BindKids, std::vector<std::string>{"k1"});
  EXPECT_EQ(page->NextAfter, 4);
  fake.SetAnswer({200, R"({"attempt":{"attempt_id":"a1","state":"succeeded","failure_code":null}})", ""});
  auto att = c->Approve(base::Background(), "s1", "a 1", {"acct", "bind", "sealed"});
  ASSERT_TRUE(att.ok()) << att.error().Message();
  EXPECT_EQ(att->State, "succeeded");
  ASSERT_TRUE(c->Reject(base::Background(), "s1", "a1", "sas_rejected").ok());
  ASSERT_TRUE(c->SubmitResponse(base::Background(), "s1", "a1", "resp").ok());

  EXPECT_TRUE(fake.failures().empty()) << fake.failures()[0];
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 6u);
  struct Want {
    std::string method, target, body, content_type;
  };
  const std::vector<Want> want = {
      {"POST", "/base/v1/relay-pairing/sessions", "{}", "application/json"},
      {"DELETE", "/base/v1/relay-pairing/sessions/a%2Fb?reason=code+exhausted", "", ""},
      {"GET", "/base/v1/relay-pairing/sessions/s1/events?after=7", "", ""},
      {"POST", "/base/v1/relay-pairing/sessions/s1/attempts/a%201/approve",
       R"({"claimant_account_id":"acct","host_bind":"bind","sealed_payload":"sealed"})", "application/json"},
      {"POST", "/base/v1/relay-pairing/sessions/s1/attempts/a1/reject", R"({"reason":"sas_rejected"})",
       "application/json"},
      {"POST", "/base/v1/relay-pairing/sessions/s1/attempts/a1/response", R"({"server_response":"resp"})",
       "application/json"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(reqs[i].method, want[i].method);
    EXPECT_EQ(reqs[i].target, want[i].target);
    EXPECT_EQ(reqs[i].body, want[i].body);
    EXPECT_EQ(reqs[i].content_type, want[i].content_type);
    if (want[i].body.empty()) {
      EXPECT_TRUE(reqs[i].content_length.empty() || reqs[i].content_length == "0");
    }
    EXPECT_EQ(reqs[i].registration.at("X-Corvanta-Registration-Timestamp"), "1700000000");
  }
}

TEST(HostClient, CanonicalBytesAreNineLinesWithoutFinalNewline) {
  std::string pk(32, '\x01');
  std::string got = CanonicalBytes(pk, "cn", "get", "/p%2Fq", "after=1", 42, "nonce", "");
  std::string want = "corvanta-relay-pairing-host-v1\nsite=cn\nmethod=GET\npath=/p%2Fq\nquery=after=1\ntimestamp=42\n"
                     "nonce=nonce\npublic_key_sha256=" +
                     base::encoding::HexEncode(base::crypto::Sha256(pk)) + "\nbody_sha256=" + kEmptySHA256;
  EXPECT_EQ(got, want);
}

TEST(HostClient, AnswersOutsideTheHappyPath) {
  FakeAccountService fake;
  auto c = ClientFor(fake);
  const std::string big_ok = R"({"session":{"session_id":")" + std::string(1 << 20, 'x') + "\"}}";
  // Cut at 1 MiB, the error body no longer decodes: the status still counts.
  const std::string big_error = R"({"pad":")" + std::string(2 << 20, 'x') +
                                R"(","error":{"code":"relay_pairing_not_owner","retry_after_seconds":3}})";
  struct Case {
    const char* name;
    FakeAccountService::Answer answer;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix;
    int status;  // an APIError's, when not 0
    std::string code;
    int64_t retry;
  };
  const std::vector<Case> cases = {
      {"redirect", {302, "", "http://127.0.0.1:1/elsewhere"}, "AccountAPI request failed: ", true, 0, "", 0},
      {"rate limited",
       {429, R"({"error":{"code":"relay_pairing_rate_limited","retry_after_seconds":5}})", ""},
       "AccountAPI returned HTTP 429 (relay_pairing_rate_limited)", false, 429, "relay_pairing_rate_limited", 5},
      {"HTML error page", {502, "<html>bad gateway</html>", ""}, "AccountAPI returned HTTP 502", false, 502, "", 0},
      {"empty 200", {200, "", ""}, "decode AccountAPI response: ", true, 0, "", 0},
      {"200 over 1 MiB", {200, big_ok, ""}, "decode AccountAPI response: ", true, 0, "", 0},
      {"error body over 1 MiB", {403, big_error, ""}, "AccountAPI returned HTTP 403", false, 403, "", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake.SetAnswer(tc.answer);
    auto s = c->CreateSession(base::Background());
    ASSERT_FALSE(s.ok());
    const std::string text = s.error().Message();
    if (tc.prefix) {
      EXPECT_TRUE(text.starts_with(tc.error)) << text;
    } else {
      EXPECT_EQ(text, tc.error);
    }
    const APIError* api = base::As<APIError>(s.error());
    EXPECT_EQ(api != nullptr, tc.status != 0);
    if (api) {
      EXPECT_EQ(api->Status, tc.status);
      EXPECT_EQ(api->RetryAfterSeconds, tc.retry);
      EXPECT_EQ(ErrorCode(s.error()), tc.code);
    }
  }
  auto reqs = fake.requests();
  EXPECT_EQ(reqs.size(), cases.size()) << "a redirect was followed";
  EXPECT_TRUE(fake.failures().empty());
}

TEST(HostClient, RedirectIsRefusedWithItsOwnText) {
  FakeAccountService fake;
  auto c = ClientFor(fake);
  fake.SetAnswer({307, "", "/base/v1/relay-pairing/sessions"});
  auto s = c->CreateSession(base::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Message().ends_with("AccountAPI redirects are disabled")) << s.error().Message();
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(HostClient, TimeLimitAndCancelEndARequestHeldOpen) {
  {
    FakeAccountService fake;
    fake.HoldOpen([] {});
    auto c = ClientFor(fake, 50 * base::Millisecond);
    auto s = c->CreateSession(base::Background());
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Message().starts_with("AccountAPI request failed: ")) << s.error().Message();
  }
  {
    FakeAccountService fake;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    fake.HoldOpen(cancel);
    auto c = ClientFor(fake);
    auto s = c->CreateSession(ctx);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled)) << s.error().Message();
    EXPECT_TRUE(s.error().Message().starts_with("AccountAPI request failed: ")) << s.error().Message();
  }
}

// The account service over TLS with a root made here: only a certificate for
// the URL's host name is accepted.
TEST(HostClient, RefusesACertificateForAnotherHostName) {
  namespace tls = netadapter::testtls;
  tls::KeyPtr ca_key = tls::NewKey(), key = tls::NewKey();
  tls::CertPtr ca = tls::MakeCert(ca_key.get(), "Test Root", nullptr, nullptr, nullptr);
  const std::string body = kSessionJSON;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (const char* name : {"localhost", "account.example"}) {
    SCOPED_TRACE(name);
    tls::CertPtr cert = tls::MakeCert(key.get(), name, ca.get(), ca_key.get(), (std::string("DNS:") + name).c_str());
    tls::TlsServer server(cert.get(), key.get(), 1, answer);
    auto c = NewHostClient("https://localhost:" + std::to_string(server.port()), "global", TestIdentity());
    netadapter::ClientOptions o = HostClientOptions();
    o.dial.tls.root_ca_pem = tls::Pem(ca.get());
    c->HTTPClient = std::make_shared<netadapter::HttpClient>(o);
    auto session = c->CreateSession(base::Background());
    if (std::string(name) == "localhost") {
      ASSERT_TRUE(session.ok()) << session.error().Message();
      EXPECT_EQ(session->SessionID, "s1");
    } else {
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error().Message().rfind("AccountAPI request failed: ", 0), 0u) << session.error().Message();
      EXPECT_NE(session.error().Message().find("certificate verify failed"), std::string::npos);
    }
  }
}

TEST(HostClient, UnconfiguredClientSendsNothing) {
  HostClient c;
  auto s = c.CreateSession(base::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "AccountAPI client is not configured");
}

}  // namespace
}  // namespace corvanta::relaypairing
