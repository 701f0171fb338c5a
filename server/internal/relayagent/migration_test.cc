// Moving a binding of the older cloud to the current one, against a fake
// account service on a loopback port that checks what the host signs.
#include "server/internal/relayagent/migration.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <thread>

#include "base/base64/base64.h"
#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/fs/fs.h"
#include "base/sync/signal.h"
#include "server/internal/applog/slog.h"
#include "server/internal/applog/writer.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/relayagent/link_daemon.h"
#include "server/internal/wirepb/relay_admission.pb.h"
#include "testing/tempdir.h"

namespace corvanta::relayagent::detail {
namespace migration_test {

constexpr char kKid[] = "global-bind-2026-10";
const std::string kRelayID = "cvrid_abcdefghijklmnopqrstuvwxyz012345";

// The log's lines, announced as they come.
class LogLines final : public applog::Sink {
 public:
  applog::WriteResult Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      text_.append(data);
    }
    written_.Notify();
    return {data.size(), base::Error()};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Has(std::string_view s) { return Text().find(s) != std::string::npos; }
  // Waits for a line holding `s`.
  bool Await(std::string_view s) {
    for (;;) {
      const base::Notifier::Observation seen = written_.Observe();
      if (Has(s)) return true;
      if (!seen.changed.WaitFor(30 * base::Second)) return false;
    }
  }

 private:
  std::mutex mu_;
  std::string text_;  // guarded by mu_
  base::Notifier written_;
};

struct Answer {
  int status = 200;
  std::string body;
};

// The account service's migration endpoints. Each checks what it receives
// the way the service does and records it; the answers are scripted.
class FakeAccountService {
 public:
  FakeAccountService(const registrationidentity::Identity& reg, const e2eidentity::Identity& e2e,
                     std::string bind_private)
      : reg_(reg), e2e_(e2e), bindPrivate_(std::move(bind_private)) {}

  std::string URL() const { return server_.URL("http", ""); }

  std::mutex mu;
  // Guarded by mu.
  std::function<Answer()> challenge, commit;
  int challenges = 0, commits = 0;
  std::vector<std::string> faults;  // what the checks found wrong
  wire::RelayHostBindPayload bound;  // the last host bind's payload

 private:
  static std::string Member(const std::string& body, std::string_view key) {
    base::Result<base::json::Value> v = base::json::Parse(body);
    const base::json::Value* m = v.ok() && v->IsObject() ? v->Find(key) : nullptr;
    return m != nullptr && m->IsString() ? m->AsString() : "";
  }

  void Serve(netadapter::ResponseWriter& w, netadapter::Request& r) {
    const std::string body = r.body ? r.ReadAll(1 << 20).value_or("") : "";
    std::lock_guard lock(mu);
    if (r.method != "POST" || r.header.Get("Content-Type") != "application/json") faults.push_back("request form");
    Answer a;
    if (r.Path() == "/v1/migration/hosts/challenge") {
      ++challenges;
      CheckRequest(Member(body, "request"));
      a = challenge();
    } else if (r.Path() == "/v1/migration/hosts/commit") {
      ++commits;
      CheckBind(Member(body, "host_bind"));
      a = commit();
    } else {
      a.status = 404;
    }
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  void CheckRequest(const std::string& text) {
    wire::RelaySignedHostMigrationRequest req;
    wire::RelayHostMigrationRequestPayload p;
    base::Result<std::string> raw = base::base64::StdEncoding.Decode(text);
    if (!raw.ok() || !req.ParseFromString(*raw) || !p.ParseFromString(req.payload())) {
      faults.push_back("request undecodable");
      return;
    }
    if (req.host_public_key() != reg_.PublicKey ||
        !base::crypto::Ed25519Verify(reg_.PublicKey, std::string("corvanta.relay-host-migration-request.v1") + '\0' +
                                                         req.payload(), req.signature()))
      faults.push_back("request signature");
    if (p.host_id() != e2e_.Fingerprint || p.site() != wire::RELAY_SITE_GLOBAL || p.requested_at() != 1'782'900'000)
      faults.push_back("request payload");
  }

  void CheckBind(const std::string& text) {
    wire::RelaySignedHostBind b;
    base::Result<std::string> raw = base::base64::StdEncoding.Decode(text);
    if (!raw.ok() || !b.ParseFromString(*raw) || !bound.ParseFromString(b.payload())) {
      faults.push_back("bind undecodable");
      return;
    }
    if (!base::crypto::Ed25519Verify(reg_.PublicKey, std::string("corvanta.relay-host-bind.v1") + '\0' + b.payload(),
                                     b.signature()))
      faults.push_back("bind signature");
    const std::string shared = *base::crypto::X25519(bindPrivate_, bound.host_e2e_public_key());
    const std::string key = *base::crypto::HkdfSha256(shared, "", "corvanta.relay-host-bind-proof.v1", 32);
    if (b.e2e_proof() != base::crypto::HmacSha256(key, std::string("corvanta.relay-host-bind-proof.v1") + '\0' +
                                                           reg_.PublicKey + b.payload()))
      faults.push_back("bind proof");
  }

  const registrationidentity::Identity reg_;
  const e2eidentity::Identity e2e_;
  const std::string bindPrivate_;
  netadapter::testutil::LoopbackServer server_{std::make_shared<netadapter::HandlerFunc>(
      [this](netadapter::ResponseWriter& w, netadapter::Request& r) { Serve(w, r); })};
};

std::string OpenChallenge(std::string bind_public, std::string site = "global") {
  base::json::Writer w;
  w.BeginObject();
  w.Key("state").String("open");
  w.Key("site").String(site);
  w.Key("challenge").String(base::base64::StdEncoding.Encode("nonce-123"));
  w.Key("account_id").String("acct-1");
  w.Key("relay_id").String("relay-new");
  w.Key("bind_keys").BeginArray();
  w.BeginObject().Key("kid").String("future-kid").Key("public_key").String("AAAA").EndObject();
  w.BeginObject().Key("kid").String(kKid).Key("public_key").String(base::base64::StdEncoding.Encode(bind_public));
  w.EndObject();
  w.EndArray();
  w.Key("extra").Int(1);
  w.EndObject();
  return *std::move(w).Finish();
}

class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest() {
    bindPrivate_ = *base::crypto::NewX25519PrivateKey(base::crypto::SystemRandom());
    bindPublic_ = *base::crypto::X25519PublicKey(bindPrivate_);
    keys_["global"][kKid] = bindPublic_;
    reg_ = *registrationidentity::Store{regPath_}.LoadOrCreate();
    e2e_ = *e2eidentity::NewStore(e2ePath_).LoadOrCreate();
    service_ = std::make_unique<FakeAccountService>(reg_, e2e_, bindPrivate_);
    sites_ = std::make_unique<SiteTable>(service_->URL(), "");
    legacy_.ID = kRelayID;
    legacy_.Endpoint = "wss://GLOBAL-RELAY.EXAMPLE.:8443/";
    legacy_.OwnerFingerprint = reg_.Fingerprint;
    legacy_.ConfiguredAt = base::Time::Unix(1'700'000'000);
    EXPECT_FALSE(SaveConfig(configPath_, legacy_));
    Script(Answer{200, OpenChallenge(bindPublic_)},
           Answer{200, R"({"state":"committed","site":"global","relay_admission":"ok","host_id":")" +
                           base::encoding::HexEncode(e2e_.Fingerprint) + R"("})"});
  }

  void Script(Answer challenge, Answer commit) {
    std::lock_guard lock(service_->mu);
    service_->challenge = [challenge] { return challenge; };
    service_->commit = [commit] { return commit; };
  }

  // A daemon for `cfg`; its waits are recorded and the first `allowed`
  // return at once, the next one ends the loop.
  std::unique_ptr<daemonInstance> Daemon(const Config& cfg, size_t allowed = 0) {
    daemonParams p;
    p.configPath = configPath_;
    p.state = state_;
    p.identity = e2eidentity::NewStore(e2ePath_);
    p.registrationIdentity = registrationidentity::Store{regPath_};
    p.cfg = cfg;
    p.log = logger_;
    p.clock = &clock_;
    auto d = std::make_unique<daemonInstance>(std::move(p));
    d->configChanged = [this] { ++reloads_; };
    d->sleep = [this, allowed](const base::Context&, base::Duration wait) {
      waits_.push_back(wait);
      return waits_.size() <= allowed;
    };
    return d;
  }
  void Run(const Config& cfg, size_t allowed = 0) {
    std::unique_ptr<daemonInstance> d = Daemon(cfg, allowed);
    hostMigration(*d, *sites_, keys_, domains_).runMigrationLoop(base::Background());
  }
  std::string File() { return base::fs::ReadFile(configPath_).value_or("<none>"); }
  std::vector<std::string> Faults() {
    std::lock_guard lock(service_->mu);
    return service_->faults;
  }
  int Challenges() {
    std::lock_guard lock(service_->mu);
    return service_->challenges;
  }
  int Commits() {
    std::lock_guard lock(service_->mu);
    return service_->commits;
  }

  corvanta::testing::TempDir dir_;
  std::string configPath_ = dir_.Join("state/relay.json");
  std::string e2ePath_ = dir_.Join("state/e2e_identity.json");
  std::string regPath_ = dir_.Join("state/relay_registration_identity.json");
  base::FakeClock clock_{base::Time::Unix(1'782'900'000)};
  LogLines sink_;
  applog::LineLogger line_{sink_, false, clock_};
  std::shared_ptr<applog::StructuredLogger> logger_ = std::make_shared<applog::StructuredLogger>(line_);
  std::shared_ptr<stateBox> state_ = std::make_shared<stateBox>("", clock_);
  std::string bindPrivate_, bindPublic_;
  HostBindKeys keys_;
  registrationidentity::Identity reg_;
  e2eidentity::Identity e2e_;
  std::unique_ptr<FakeAccountService> service_;
  std::unique_ptr<SiteTable> sites_;
  LegacyDomains domains_{{"global-relay.example", "global"}, {"cn-relay.example", "cn"}};
  Config legacy_;
  std::vector<base::Duration> waits_;
  int reloads_ = 0;
};

TEST(LegacyEndpoints, SiteByDomainAndRelayIDPrefix) {
  const LegacyDomains domains{{"global-relay.example", "global"}, {"cn-relay.example.", "cn"}};
  struct Case {
    const char* endpoint;
    const char* site;  // "" for none
  };
  for (const Case& c : {Case{"wss://GLOBAL-RELAY.EXAMPLE./", "global"}, Case{"ws://eu.global-relay.example:80", "global"},
                        Case{"wss://cn-relay.example", "cn"}, Case{"wss://evilglobal-relay.example/", ""},
                        Case{"wss://global-relay.example.evil/", ""}, Case{"wss://global-relay.example../", ""},
                        Case{"https://global-relay.example/", ""}, Case{"wss://global-relay.example/v1", ""}}) {
    const std::optional<std::string> site = legacySite(c.endpoint, domains);
    EXPECT_EQ(site.value_or(""), c.site) << c.endpoint;
  }
  EXPECT_EQ(relayIDPrefix(kRelayID), "cvrid_abcdef...");
  EXPECT_EQ(relayIDPrefix("cvrid_abcdef"), "cvrid_abcdef...");
  EXPECT_EQ(relayIDPrefix("cvrid_abcde"), "<short>");
}

TEST_F(MigrationTest, AnsweredChallengeRewritesTheBindingToTheSite) {
  Run(legacy_);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(File(), R"({"site":"global","configured_at":"2026-07-01T10:00:00Z"})"
                    "\n");
  EXPECT_EQ(reloads_, 1);
  EXPECT_TRUE(Faults().empty()) << ::testing::PrintToString(Faults());
  {
    std::lock_guard lock(service_->mu);
    EXPECT_EQ(service_->challenges, 1);
    EXPECT_EQ(service_->commits, 1);
    EXPECT_EQ(service_->bound.bind_kid(), kKid) << "the unknown kid offered first is passed over";
    EXPECT_EQ(service_->bound.challenge(), "nonce-123");
    EXPECT_EQ(service_->bound.account_id(), "acct-1");
    EXPECT_EQ(service_->bound.relay_id(), "relay-new");
    EXPECT_EQ(service_->bound.host_id(), e2e_.Fingerprint);
  }
  const Status s = state_->snapshot();
  EXPECT_EQ(s.State, "connecting");
  EXPECT_EQ(s.Reason, "migrating");
  EXPECT_EQ(s.E2EIdentityFingerprint, base::encoding::HexEncode(e2e_.Fingerprint));
  EXPECT_TRUE(sink_.Has("INFO relay migrated to cloud2 site=global relay_id_prefix=cvrid_abcdef...")) << sink_.Text();
  EXPECT_FALSE(sink_.Has("WARN"));
}

TEST_F(MigrationTest, OtherCompletions) {
  const std::string host_hex = base::encoding::HexEncode(e2e_.Fingerprint);
  struct Case {
    const char* name;
    Answer challenge, commit;
    int commits;
    const char* warning;  // "" for none
  };
  const Case cases[] = {
      {"already migrated", {200, R"({"state":"migrated","site":"global","relay_admission":"ok"})"}, {500, ""}, 0, ""},
      {"already committed", {200, OpenChallenge(bindPublic_)},
       {201, R"({"state":"already_committed","site":"global","host_id":")" + host_hex + R"("})"}, 1, ""},
      {"not admitted", {200, R"({"state":"migrated","site":"global","relay_admission":"quota"})"}, {500, ""}, 0,
       "WARN relay migration completed but cloud2 does not admit this host to the relay relay_admission=quota"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(SaveConfig(configPath_, legacy_));
    Script(c.challenge, c.commit);
    const int commits_before = Commits();
    const int reloads_before = reloads_;
    Run(legacy_);
    EXPECT_TRUE(waits_.empty());
    EXPECT_EQ(File(), R"({"site":"global","configured_at":"2026-07-01T10:00:00Z"})"
                      "\n");
    EXPECT_EQ(reloads_, reloads_before + 1);
    EXPECT_EQ(Commits() - commits_before, c.commits);
    if (*c.warning != '\0') {
      EXPECT_TRUE(sink_.Has(c.warning)) << sink_.Text();
    }
  }
  EXPECT_TRUE(Faults().empty()) << ::testing::PrintToString(Faults());
}

TEST_F(MigrationTest, FailuresAreClassifiedAndLeaveTheBindingAlone) {
  const std::string host_hex = base::encoding::HexEncode(e2e_.Fingerprint);
  std::string host_upper = host_hex;
  for (char& ch : host_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto commit_answer = [](std::string state, std::string site, std::string host) {
    return Answer{200, R"({"state":")" + state + R"(","site":")" + site + R"(","host_id":")" + host + R"("})"};
  };
  std::string wrong_key = OpenChallenge(bindPublic_);
  const std::string good_key_text = base::base64::StdEncoding.Encode(bindPublic_);
  wrong_key.replace(wrong_key.find(good_key_text), good_key_text.size(),
                    base::base64::StdEncoding.Encode(std::string(32, 'x')));
  std::string no_known = OpenChallenge(bindPublic_);
  no_known.replace(no_known.find(kKid), sizeof(kKid) - 1, "other-kid");
  std::string no_relay = OpenChallenge(bindPublic_);
  no_relay.replace(no_relay.find("relay-new"), 9, "");

  struct Case {
    const char* name;
    Answer challenge;
    Answer commit;
    const char* state;
    const char* reason;
    base::Duration wait;
    std::string error;  // the state's last error starts with it
  };
  const base::Duration kRetry = base::Second, kRejected = 60 * base::Second;
  const Answer committed = commit_answer("committed", "global", host_hex);
  const std::vector<Case> cases = {
      {"server trouble", {503, "oops"}, committed, "reconnecting", "migrating", kRetry,
       "cloud2 migration request rejected: HTTP 503 "},
      {"timeout", {408, ""}, committed, "reconnecting", "migrating", kRetry,
       "cloud2 migration request rejected: HTTP 408 "},
      {"slow down", {429, R"({"error":{"code":"rate_limited"}})"}, committed, "reconnecting", "migrating", kRetry,
       "cloud2 migration request rejected: HTTP 429 rate_limited"},
      {"refused", {403, R"({"error":{"code":"host_unknown"}})"}, committed, "rejected", "migration_rejected", kRejected,
       "cloud2 migration request rejected: HTTP 403 host_unknown"},
      {"not json", {200, "<html>"}, committed, "rejected", "migration_rejected", kRejected,
       "relayagent: invalid cloud2 migration response: "},
      {"typed wrong", {200, R"({"site":7})"}, committed, "rejected", "migration_rejected", kRejected,
       R"(relayagent: invalid cloud2 migration response: member "site" is not a string)"},
      {"other site", {200, OpenChallenge(bindPublic_, "cn")}, committed, "rejected", "migration_rejected", kRejected,
       R"(relayagent: invalid cloud2 migration response: site "cn")"},
      {"bad challenge", {200, R"({"site":"global","challenge":"%%"})"}, committed, "rejected", "migration_rejected",
       kRejected, "relayagent: invalid cloud2 migration response: challenge"},
      {"no relay id", {200, no_relay}, committed, "rejected", "migration_rejected", kRejected,
       "relayagent: invalid cloud2 migration response: invalid relay enable request: relay_id and account_id are "
       "required"},
      {"key differs", {200, wrong_key}, committed, "rejected", "migration_rejected", kRejected,
       "relayagent: cloud2 offered a host-bind key that differs from the built-in key of the same kid: "
       "global-bind-2026-10"},
      {"no known key", {200, no_known}, committed, "rejected", "migration_rejected", kRejected,
       "relayagent: no known accountapi host-bind key offered"},
      {"commit pending", {200, OpenChallenge(bindPublic_)}, commit_answer("pending", "global", host_hex), "rejected",
       "migration_rejected", kRejected,
       R"(relayagent: invalid cloud2 migration response: commit answered "pending" for site "global")"},
      {"commit host in capitals", {200, OpenChallenge(bindPublic_)}, commit_answer("committed", "global", host_upper),
       "rejected", "migration_rejected", kRejected,
       R"(relayagent: invalid cloud2 migration response: commit answered "committed" for site "global")"},
      {"commit other site", {200, OpenChallenge(bindPublic_)}, commit_answer("committed", "cn", host_hex), "rejected",
       "migration_rejected", kRejected,
       R"(relayagent: invalid cloud2 migration response: commit answered "committed" for site "cn")"},
      {"commit server trouble", {200, OpenChallenge(bindPublic_)}, {500, ""}, "reconnecting", "migrating", kRetry,
       "cloud2 migration request rejected: HTTP 500 "},
  };
  const std::string before = File();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.challenge, c.commit);
    waits_.clear();
    Run(legacy_);
    const Status s = state_->snapshot();
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Reason, c.reason);
    EXPECT_TRUE(s.LastError.starts_with(c.error)) << s.LastError;
    EXPECT_EQ(waits_, std::vector<base::Duration>{c.wait});
    EXPECT_EQ(File(), before);
  }
  // A service that cannot be reached is retried soon too.
  std::string closed_url;
  {
    netadapter::testutil::LoopbackServer gone(std::make_shared<netadapter::HandlerFunc>(
        [](netadapter::ResponseWriter&, netadapter::Request&) {}));
    closed_url = gone.URL("http", "");
  }
  sites_ = std::make_unique<SiteTable>(closed_url, "");
  waits_.clear();
  Run(legacy_);
  EXPECT_EQ(state_->snapshot().State, "reconnecting");
  EXPECT_EQ(state_->snapshot().Reason, "migrating");
  EXPECT_EQ(waits_, std::vector<base::Duration>{kRetry});
  EXPECT_EQ(File(), before);

  EXPECT_EQ(reloads_, 0);
  EXPECT_TRUE(Faults().empty()) << ::testing::PrintToString(Faults());
  EXPECT_TRUE(sink_.Has("WARN relay migration to cloud2 failed err=\"cloud2 migration request rejected: HTTP 503 \" "
                        "retry_in=1s relay_id_prefix=cvrid_abcdef..."))
      << sink_.Text();
}

TEST_F(MigrationTest, RetriesBackOff) {
  // Refusals: 60, 120, 240 s ...
  std::string wrong_key = OpenChallenge(bindPublic_);
  const std::string good = base::base64::StdEncoding.Encode(bindPublic_);
  wrong_key.replace(wrong_key.find(good), good.size(), base::base64::StdEncoding.Encode(std::string(32, 'x')));
  Script({200, wrong_key}, {500, ""});
  Run(legacy_, 2);
  EXPECT_EQ(waits_, (std::vector<base::Duration>{60 * base::Second, 120 * base::Second, 240 * base::Second}));
  EXPECT_EQ(state_->snapshot().LastError,
            "relayagent: cloud2 offered a host-bind key that differs from the built-in key of the same kid: " +
                std::string(kKid));

  // Server trouble: 1, 2, 4 s, up to a minute.
  waits_.clear();
  Script({503, ""}, {500, ""});
  Run(legacy_, 7);
  EXPECT_EQ(waits_, (std::vector<base::Duration>{1 * base::Second, 2 * base::Second, 4 * base::Second,
                                                 8 * base::Second, 16 * base::Second, 32 * base::Second,
                                                 60 * base::Second, 60 * base::Second}));

  // A foreign owner: every minute, never more.
  waits_.clear();
  Config foreign = legacy_;
  foreign.OwnerFingerprint = "sha256:" + std::string(64, '0');
  Run(foreign, 2);
  EXPECT_EQ(waits_, std::vector<base::Duration>(3, 60 * base::Second));
  Status s = state_->snapshot();
  EXPECT_EQ(s.State, "internal_error");
  EXPECT_EQ(s.Reason, "identity_error");
  EXPECT_EQ(s.LastError, "relay migration identity: registration identity does not own the cloud1 relay config");
  EXPECT_EQ(Challenges(), 3 + 8) << "no request without the right identity";
}

TEST_F(MigrationTest, MissingIdentitiesAreNotCreated) {
  Config no_owner = legacy_;
  no_owner.OwnerFingerprint.clear();
  ASSERT_EQ(::unlink(e2ePath_.c_str()), 0);
  Run(no_owner);
  Status s = state_->snapshot();
  EXPECT_EQ(s.State, "internal_error");
  EXPECT_EQ(s.Reason, "identity_error");
  EXPECT_TRUE(s.LastError.starts_with("relay migration identity: e2e identity: ")) << s.LastError;
  EXPECT_EQ("relay migration identity: e2e identity: " + s.LastIdentityError, s.LastError);
  EXPECT_FALSE(base::fs::ReadFile(e2ePath_).ok()) << "not created";

  ASSERT_EQ(::unlink(regPath_.c_str()), 0);
  Run(no_owner);
  EXPECT_TRUE(state_->snapshot().LastError.starts_with("relay migration identity: registration identity: "));
  EXPECT_FALSE(base::fs::ReadFile(regPath_).ok());
  EXPECT_EQ(waits_, std::vector<base::Duration>(2, 60 * base::Second));
  EXPECT_EQ(Challenges(), 0);
}

TEST_F(MigrationTest, ABindingChangedMeanwhileIsKept) {
  Config replaced;
  replaced.Site = "cn";
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove);
    ASSERT_FALSE(SaveConfig(configPath_, legacy_));
    {
      std::lock_guard lock(service_->mu);
      service_->challenge = [&, remove] {
        // The owner turned the relay off, or on for another site, while the
        // attempt ran.
        EXPECT_FALSE(remove ? DeleteConfig(configPath_) : SaveConfig(configPath_, replaced));
        return Answer{200, R"({"state":"migrated","site":"global","relay_admission":"ok"})"};
      };
    }
    Run(legacy_);
    EXPECT_TRUE(waits_.empty());
    EXPECT_EQ(File(), remove ? "<none>" : R"({"site":"cn","configured_at":"0001-01-01T00:00:00Z"})"
                                          "\n");
  }
  EXPECT_EQ(reloads_, 0);
  EXPECT_TRUE(sink_.Has("INFO relay config changed during the cloud2 migration; keeping the new config site=global"));
  EXPECT_FALSE(sink_.Has("relay migrated to cloud2"));
}

TEST_F(MigrationTest, WithoutAKnownSiteOrItsServiceTheDaemonGivesUp) {
  Config unknown_domain = legacy_;
  unknown_domain.Endpoint = "wss://evilglobal-relay.example/";
  const SiteTable unconfigured("", "");
  struct Case {
    const char* name;
    Config cfg;
    const SiteTable* sites;
    const char* error;
  };
  const Case cases[] = {
      {"unknown domain", unknown_domain, sites_.get(), "relayagent: the site of the cloud1 relay endpoint is unknown"},
      {"no service", legacy_, &unconfigured,
       R"(relayagent: no cloud2 accountapi is configured for this site: "global")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<daemonInstance> d = Daemon(c.cfg);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Signal ended;
    std::thread loop([&, ctx = ctx] {
      hostMigration(*d, *c.sites, keys_, domains_).runMigrationLoop(ctx);
      ended.Fire();
    });
    // The endpoints of the cases differ.
    EXPECT_TRUE(sink_.Await("endpoint=" + c.cfg.Endpoint + " relay_id_prefix=cvrid_abcdef...")) << sink_.Text();
    const Status s = state_->snapshot();
    EXPECT_EQ(s.State, "rejected");
    EXPECT_EQ(s.Reason, "cloud_unconfigured");
    EXPECT_EQ(s.LastError, c.error);
    EXPECT_FALSE(ended.Fired()) << "it holds until stopped";
    cancel();
    loop.join();
    EXPECT_TRUE(waits_.empty());
  }
  EXPECT_TRUE(sink_.Has("WARN relay migration to cloud2 is not possible with this build "
                        "err=\"relayagent: the site of the cloud1 relay endpoint is unknown\" "
                        "endpoint=wss://evilglobal-relay.example/ relay_id_prefix=cvrid_abcdef..."))
      << sink_.Text();
  EXPECT_EQ(Challenges(), 0);
}

TEST_F(MigrationTest, TheDaemonRunsTheMigrationForABindingWithoutASite) {
  // No build's legacy domain is a parent of this host.
  Config cfg = legacy_;
  cfg.Endpoint = "wss://relay.unknown-domain.example/";
  std::unique_ptr<daemonInstance> d = Daemon(cfg);
  d->start(base::Background());
  EXPECT_TRUE(sink_.Await("WARN relay migration to cloud2 is not possible with this build")) << sink_.Text();
  EXPECT_EQ(state_->snapshot().Reason, "cloud_unconfigured");
  EXPECT_FALSE(d->stop(base::Background()));
  EXPECT_TRUE(d->stopped().Fired());
}

}  // namespace migration_test
}  // namespace corvanta::relayagent::detail
