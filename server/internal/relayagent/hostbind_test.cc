// Host binds and pairing tickets as the account service and the relay check
// them, the built-in key rows, and enabling the relay through the agent.
#include "server/internal/relayagent/hostbind.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/base64/base64.h"
#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/sync/signal.h"
#include "server/internal/applog/capture_for_test.h"
#include "server/internal/applog/slog.h"
#include "server/internal/relayagent/agent.h"
#include "server/internal/relayagent/relay_deployment.h"
#include "server/internal/wirepb/relay_admission.pb.h"
#include "testing/tempdir.h"

namespace corvanta::relayagent {
namespace hostbind_test {

// The account service's side of one host-bind key.
struct BindKeyPair {
  std::string privateKey, publicKey;
  BindKeyPair() {
    privateKey = *base::crypto::NewX25519PrivateKey(base::crypto::SystemRandom());
    publicKey = *base::crypto::X25519PublicKey(privateKey);
  }
};

std::string Text(const std::string& path) { return base::fs::ReadFile(path).value_or(""); }

bool Exists(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What the account service recomputes: the proof from its private key and
// the end-to-end public key the payload names.
std::string ServiceProof(const BindKeyPair& bind, const wire::RelaySignedHostBind& b) {
  wire::RelayHostBindPayload p;
  EXPECT_TRUE(p.ParseFromString(b.payload()));
  const std::string shared = *base::crypto::X25519(bind.privateKey, p.host_e2e_public_key());
  const std::string key = *base::crypto::HkdfSha256(shared, "", "corvanta.relay-host-bind-proof.v1", 32);
  return base::crypto::HmacSha256(key, std::string("corvanta.relay-host-bind-proof.v1") + '\0' + b.host_public_key() +
                                           b.payload());
}

TEST(HostBindKeys, RowsParseOrStopAtTheFirstBadOne) {
  const std::string key = base::base64::StdEncoding.Encode(std::string(32, 'k'));
  base::Result<HostBindKeys> ok = detail::parseHostBindKeys(std::vector<HostBindKeyRow>{
      {"global", "global-bind-2026-10", key}, {"global", "g2", key}, {"cn", "global-bind-2026-10", key}});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->at("global").size(), 2u);
  EXPECT_EQ(ok->at("cn").at("global-bind-2026-10"), std::string(32, 'k'));
  base::Result<HostBindKeys> none = detail::parseHostBindKeys({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->size(), 2u) << "every site has a map, even an empty one";

  struct Case {
    std::vector<HostBindKeyRow> rows;
    std::string want;
  };
  const Case cases[] = {
      {{{"global", "a", key}, {"eu", "a", key}}, R"(relayagent: host-bind key row 1: unknown site "eu")"},
      {{{"cn", "", key}}, "relayagent: host-bind key row 0 (cn): empty kid"},
      {{{"cn", "a", key}, {"cn", "a", key}}, R"(relayagent: host-bind key row 1 (cn): duplicate kid "a")"},
      {{{"cn", "a", "a2V5"}}, "relayagent: host-bind key row 0 (cn a): public key is 3 bytes, want 32"},
      {{{"cn", "a", base::base64::StdEncoding.Encode(std::string(33, 'k'))}},
       "relayagent: host-bind key row 0 (cn a): public key is 33 bytes, want 32"},
  };
  for (const Case& c : cases) {
    base::Result<HostBindKeys> r = detail::parseHostBindKeys(c.rows);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  for (const std::string& bad : {std::string("not base64!"), key.substr(0, 43), "_" + key.substr(1)}) {
    base::Result<HostBindKeys> r = detail::parseHostBindKeys(std::vector<HostBindKeyRow>{{"global", "g", bad}});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("relayagent: host-bind key row 0 (global g): public key is not base64: "))
        << r.error().Message();
  }
}

TEST(HostBindKeys, TheBuildsRowsParse) {
  // This build's settings: with no key configured a site has no row.
  const std::vector<HostBindKeyRow> rows = detail::builtinHostBindKeyRows();
  EXPECT_EQ(rows.size(), size_t(*kBuiltinHostBindKeyGlobal != '\0') + size_t(*kBuiltinHostBindKeyCN != '\0'));
  EXPECT_TRUE(detail::parseHostBindKeys(rows).ok());
  EXPECT_EQ(BuiltinHostBindKeys().size(), 2u);
}

class HostBindTest : public ::testing::Test {
 protected:
  HostBindTest() {
    keys_["global"]["global-bind-2026-10"] = global_.publicKey;
    keys_["cn"]["cn-bind-2026-10"] = cn_.publicKey;
    payload_.set_account_id("acct-1");
    payload_.set_challenge(std::string("\x00\x01\x02", 3));
    payload_.set_site(wire::RELAY_SITE_GLOBAL);
    payload_.set_relay_id("relay-1");
  }
  base::Result<wire::RelaySignedHostBind> Sign(std::vector<std::string> kids, std::string site = "global") {
    return SignHostBind(reg_, payload_, e2e_, site, kids, keys_);
  }

  registrationidentity::Identity reg_ = *registrationidentity::Generate();
  e2eidentity::Identity e2e_ = *e2eidentity::Generate();
  BindKeyPair global_, cn_;
  HostBindKeys keys_;
  wire::RelayHostBindPayload payload_;
};

TEST_F(HostBindTest, TheFirstKnownKidIsUsedAndTheBindVerifiesAsTheServiceChecksIt) {
  base::Result<wire::RelaySignedHostBind> b = Sign({"x", "cn-bind-2026-10", "global-bind-2026-10", "later"});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  wire::RelayHostBindPayload p;
  ASSERT_TRUE(p.ParseFromString(b->payload()));
  EXPECT_EQ(p.bind_kid(), "global-bind-2026-10") << "a kid of another site does not count";
  EXPECT_EQ(p.host_id(), e2e_.Fingerprint);
  EXPECT_EQ(p.host_e2e_public_key(), e2e_.PublicKey);
  EXPECT_EQ(p.account_id(), "acct-1");
  EXPECT_EQ(p.challenge(), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(p.site(), wire::RELAY_SITE_GLOBAL);
  EXPECT_EQ(p.relay_id(), "relay-1");
  EXPECT_EQ(b->host_public_key(), reg_.PublicKey);

  const std::string prefix("corvanta.relay-host-bind.v1\0", 28);
  EXPECT_TRUE(base::crypto::Ed25519Verify(reg_.PublicKey, prefix + b->payload(), b->signature()));
  EXPECT_FALSE(base::crypto::Ed25519Verify(reg_.PublicKey, b->payload(), b->signature()));
  EXPECT_EQ(b->signature().size(), 64u);
  ASSERT_EQ(b->e2e_proof().size(), 32u);
  EXPECT_EQ(b->e2e_proof(), ServiceProof(global_, *b));
  EXPECT_NE(b->e2e_proof(), ServiceProof(cn_, *b)) << "another host-bind key cannot confirm it";

  // Deterministic: the same inputs sign to the same bytes.
  base::Result<wire::RelaySignedHostBind> again = Sign({"x", "cn-bind-2026-10", "global-bind-2026-10"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->SerializeAsString(), b->SerializeAsString());
}

TEST_F(HostBindTest, RefusesUnknownKidsAndUnusableKeys) {
  for (const auto& [site, kids] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"global", {"x", "cn-bind-2026-10"}}, {"global", {}}, {"eu", {"global-bind-2026-10"}}}) {
    base::Result<wire::RelaySignedHostBind> b = Sign(kids, site);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), ErrNoKnownBindKey);
    EXPECT_EQ(b.error().Message(), "relayagent: no known accountapi host-bind key offered");
  }
  keys_["global"]["short"] = std::string(31, 'k');
  EXPECT_EQ(Sign({"short"}).error(), ErrNoKnownBindKey) << "a key of the wrong size is passed over";
  ASSERT_TRUE(Sign({"short", "global-bind-2026-10"}).ok());

  keys_["global"]["zero"] = std::string(32, '\0');
  base::Result<wire::RelaySignedHostBind> low = Sign({"zero", "global-bind-2026-10"});
  ASSERT_FALSE(low.ok()) << "a low-order key is chosen and then refused, not skipped";
  EXPECT_EQ(low.error(), base::crypto::ErrLowOrderPoint);

  e2eidentity::Identity broken = e2e_;
  broken.PrivateKey = identitystore::SecretBytes(std::string(31, 'p'));
  base::Result<wire::RelaySignedHostBind> bad = SignHostBind(reg_, payload_, broken, "global",
                                                             std::vector<std::string>{"global-bind-2026-10"}, keys_);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("e2e identity: ")) << bad.error().Message();
}

TEST_F(HostBindTest, PairingTicketSignatureCoversThePrefixAndTheEncodedTicket) {
  wire::RelayPairingTicketPayload t;
  t.set_host_id(e2e_.Fingerprint);
  t.set_relay_id("relay-1");
  t.set_pairing_id(std::string(16, 'p'));
  t.set_issued_at(1'700'000'000);
  t.set_expires_at(1'700'000'600);
  base::Result<wire::RelaySignedPairingTicket> ticket = SignPairingTicket(reg_, t);
  ASSERT_TRUE(ticket.ok()) << ticket.error().Message();
  EXPECT_EQ(ticket->payload(), t.SerializeAsString());
  const std::string prefix("corvanta.relay-pairing-ticket.v1\0", 33);
  EXPECT_TRUE(base::crypto::Ed25519Verify(reg_.PublicKey, prefix + ticket->payload(), ticket->signature()));
  EXPECT_FALSE(base::crypto::Ed25519Verify(reg_.PublicKey, ticket->payload(), ticket->signature()));
  EXPECT_FALSE(base::crypto::Ed25519Verify(
      reg_.PublicKey, std::string("corvanta.relay-host-bind.v1\0", 28) + ticket->payload(), ticket->signature()));
}

// Runs nothing; remembers whether it was stopped.
class IdleDaemon final : public detail::linkDaemon {
 public:
  explicit IdleDaemon(detail::daemonParams p) : linkDaemon(p.cfg), params(std::move(p)) {}
  void start(const base::Context&) override {}
  base::Error stop(const base::Context&) override {
    ended.Fire();
    return {};
  }
  base::Signal stopped() const override { return ended; }
  detail::daemonParams params;
  base::Signal ended;
};

class NoRoutes final : public netadapter::Handler {
 public:
  void ServeHTTP(netadapter::ResponseWriter&, netadapter::Request&) override {}
};

class EnableTest : public HostBindTest {
 protected:
  EnableTest() {
    AgentOptions o;
    o.ConfigPath = configPath_;
    o.IdentityPath = e2ePath_;
    o.RegistrationIdentityPath = regPath_;
    o.Logger = std::make_shared<applog::StructuredLogger>(line_);
    detail::agentSeams seams;
    seams.clock = &clock_;
    seams.hostBindKeys = &keys_;
    seams.newDaemon = [this](detail::daemonParams p) {
      auto d = std::make_shared<IdleDaemon>(std::move(p));
      daemons_.push_back(d);
      return d;
    };
    agent_ = std::make_unique<Agent>(o, seams);
  }
  EnableRequest Request(std::string site = "global") {
    return {site, "relay-1", "acct-1", "challenge", {"x", site + "-bind-2026-10"}};
  }

  corvanta::testing::TempDir dir_;
  std::string configPath_ = dir_.Join("state/relay.json");
  std::string e2ePath_ = dir_.Join("state/e2e_identity.json");
  std::string regPath_ = dir_.Join("state/relay_registration_identity.json");
  base::FakeClock clock_{*base::ParseRFC3339Nano("2026-07-01T10:00:00Z")};
  applog::testing::CaptureSink sink_;
  applog::LineLogger line_{sink_, false, clock_};
  std::vector<std::shared_ptr<IdleDaemon>> daemons_;  // made on the calling thread: Enable and Start
  std::unique_ptr<Agent> agent_;
};

TEST_F(EnableTest, RefusalsLeaveTheFilesAlone) {
  Config existing;
  existing.Site = "cn";
  existing.AccountAPIURL = "https://accounts.example";
  ASSERT_FALSE(SaveConfig(configPath_, existing));
  const std::string before = Text(configPath_);
  ASSERT_FALSE(agent_->Start(base::Background(), std::make_shared<NoRoutes>()));
  ASSERT_EQ(daemons_.size(), 1u);

  EnableRequest long_id = Request();
  long_id.RelayID = std::string(65, 'r');
  EnableRequest bad_account = Request();
  bad_account.AccountID = "acct\xc3";
  for (const EnableRequest& r : {long_id, bad_account}) {
    base::Result<wire::RelaySignedHostBind> b = agent_->Enable(base::Background(), r);
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(base::Is(b.error(), ErrInvalidEnableRequest));
    EXPECT_EQ(b.error().Message(), "invalid relay enable request: relay_id and account_id are required");
    EXPECT_FALSE(Exists(e2ePath_) || Exists(regPath_)) << "checked before any identity is touched";
  }

  EnableRequest unknown = Request("global");
  unknown.BindKids = {"x", "cn-bind-2026-10"};
  base::Result<wire::RelaySignedHostBind> b = agent_->Enable(base::Background(), unknown);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), ErrNoKnownBindKey);
  EXPECT_EQ(Text(configPath_), before);
  EXPECT_EQ(daemons_.size(), 1u);
  EXPECT_FALSE(daemons_[0]->detached());
  EXPECT_TRUE(Exists(e2ePath_) && Exists(regPath_)) << "the identities were made on the way";
  agent_->Stop();
}

TEST_F(EnableTest, IdentityFailuresAreReported) {
  ASSERT_FALSE(agent_->Start(base::Background(), std::make_shared<NoRoutes>()));
  // Directories where the identity files belong.
  ASSERT_EQ(::mkdir(dir_.Join("state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(regPath_.c_str(), 0700), 0);
  base::Result<wire::RelaySignedHostBind> b = agent_->Enable(base::Background(), Request());
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Message().starts_with("registration identity: ")) << b.error().Message();
  EXPECT_EQ(agent_->Status().LastIdentityError, "");

  ASSERT_EQ(::rmdir(regPath_.c_str()), 0);
  ASSERT_EQ(::mkdir(e2ePath_.c_str(), 0700), 0);
  b = agent_->Enable(base::Background(), Request());
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Message().starts_with("e2e identity: ")) << b.error().Message();
  const Status s = agent_->Status();
  EXPECT_EQ(s.E2EIdentityFingerprint, "");
  EXPECT_EQ("e2e identity: " + s.LastIdentityError, b.error().Message());
  EXPECT_FALSE(Exists(configPath_));
  EXPECT_TRUE(daemons_.empty());
  agent_->Stop();
}

TEST_F(EnableTest, SwitchesToALeaseBindingOfTheSite) {
  Config existing;
  existing.Site = "global";
  existing.AccountAPIURL = "https://accounts.example/";
  ASSERT_FALSE(SaveConfig(configPath_, existing));
  ASSERT_FALSE(agent_->Start(base::Background(), std::make_shared<NoRoutes>()));

  // The same site keeps the owner's account-service URL.
  base::Result<wire::RelaySignedHostBind> b = agent_->Enable(base::Background(), Request("global"));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->e2e_proof(), ServiceProof(global_, *b));
  wire::RelayHostBindPayload p;
  ASSERT_TRUE(p.ParseFromString(b->payload()));
  EXPECT_EQ(p.bind_kid(), "global-bind-2026-10");
  EXPECT_EQ(p.challenge(), "challenge");
  const registrationidentity::Identity reg = *registrationidentity::Store{regPath_}.Load();
  const e2eidentity::Identity e2e = *e2eidentity::NewStore(e2ePath_).Load();
  EXPECT_EQ(b->host_public_key(), reg.PublicKey) << "the identities on disk signed it";
  EXPECT_EQ(p.host_id(), e2e.Fingerprint);
  EXPECT_EQ(Text(configPath_),
            R"({"site":"global","accountapi_url":"https://accounts.example/","configured_at":"2026-07-01T10:00:00Z"})"
            "\n");
  ASSERT_EQ(daemons_.size(), 2u) << "the new binding runs";
  EXPECT_TRUE(daemons_[0]->detached());
  EXPECT_TRUE(daemons_[0]->ended.WaitFor(30 * base::Second)) << "the old daemon is stopped";

  // Once registered, asking again for the same site changes nothing.
  daemons_[1]->params.state->setWithReason(kStateRegistered, "", kReasonRegistered);
  clock_.Advance(base::Second);
  ASSERT_TRUE(agent_->Enable(base::Background(), Request("global")).ok());
  EXPECT_EQ(daemons_.size(), 2u);
  EXPECT_FALSE(daemons_[1]->detached());
  EXPECT_TRUE(Text(configPath_).ends_with(R"("configured_at":"2026-07-01T10:00:00Z"})"
                                          "\n"));

  // Another site drops it.
  b = agent_->Enable(base::Background(), Request("cn"));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->e2e_proof(), ServiceProof(cn_, *b));
  EXPECT_EQ(Text(configPath_), R"({"site":"cn","configured_at":"2026-07-01T10:00:01Z"})"
                               "\n");
  ASSERT_EQ(daemons_.size(), 3u);
  EXPECT_TRUE(daemons_[1]->detached());
  EXPECT_EQ(daemons_[2]->cfg().Site, "cn");
  agent_->Stop();
}

}  // namespace hostbind_test
}  // namespace corvanta::relayagent
