// The relay routes over a scripted relay agent: who may call them, the
// agent's errors as answers, and the status and identity conversions.
#include <gtest/gtest.h>

#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/relayagent/enable_request.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_relay.pb.h"
#include "server/internal/wirepb/relay_admission.pb.h"

namespace corvanta::httpapi::v2 {
namespace {

using testing::InProcessRequest;
using testing::ServeInProcess;

struct ScriptedRelay : RelayAgent {
  base::Error Disable(const base::Context&) override {
    ++disables;
    return disable_error;
  }
  base::Result<RelayE2EIdentity> E2EIdentity(const base::Context&) override {
    if (identity_error) return identity_error;
    return RelayE2EIdentity{std::string(32, 'P'), std::string(32, 'F')};
  }
  base::Result<wire::RelaySignedHostBind> Enable(const base::Context&, const relayagent::EnableRequest& req) override {
    enabled.push_back(req);
    if (base::Error err = req.Validate()) return err;
    if (req.BindKids.front() == "unknown") return relayagent::ErrNoKnownBindKey;
    wire::RelaySignedHostBind bind;
    bind.set_payload("payload");
    bind.set_signature("sig");
    return bind;
  }
  relayagent::Status Status() override { return status; }
  int disables = 0;
  base::Error disable_error;
  base::Error identity_error;
  std::vector<relayagent::EnableRequest> enabled;
  relayagent::Status status;
};

TEST(RelayRoutes, LoopbackPeers) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true}, {"[::1]:5000", true},      {"LocalHost:80", true},
      {" 127.9.9.9 ", true},    {"localhost", true},       {"", false},
      {"  ", false},            {":5000", false},          {"192.0.2.1:1234", false},
      {"[::2]:1", false},       {"localhost.example:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::isRelayLoopbackRemote(c.addr), c.loopback) << "'" << c.addr << "'";
}

TEST(RelayRoutes, OnlyLocalCallersOrTheTunnelMayControlTheBinding) {
  testing::Fixture f;
  auto relay = std::make_shared<ScriptedRelay>();
  f.deps.Relay = relay;
  auto with_agent = testing::HandlerOf(f.deps);
  f.deps.Relay = nullptr;
  auto without_agent = testing::HandlerOf(f.deps);
  const std::string remote = "192.0.2.1:1234";  // what the gateway gives tunnelled requests
  struct Case {
    const char* name;
    bool agent;
    InProcessRequest req;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"far peer", true, {.target = "/v3/api/relay/status", .remote = remote}, 403, "relay status is loopback-only"},
      {"far peer, no agent", false, {.target = "/v3/api/relay/status", .remote = remote}, 403,
       "relay status is loopback-only"},
      {"unknown peer", true, {.method = "DELETE", .target = "/v3/api/relay", .remote = ""}, 403,
       "relay delete is loopback-only"},
      {"enable from afar", true, {.method = "POST", .target = "/v3/api/relay/enable", .remote = remote}, 403,
       "relay enable is loopback-only"},
      {"HEAD over the tunnel", true, {.method = "HEAD", .target = "/v3/api/relay/status", .remote = remote,
                                      .tunnel = true}, 403, "relay status is loopback-only"},
      {"status over the tunnel", true, {.target = "/v3/api/relay/status", .remote = remote, .tunnel = true}, 200, ""},
      {"delete over the tunnel", true, {.method = "DELETE", .target = "/v3/api/relay", .remote = remote,
                                        .tunnel = true}, 204, ""},
      {"local, no agent", false, {.target = "/v3/api/relay/status"}, 503, "relay agent not enabled"},
      {"identity from afar", true, {.target = "/v3/api/relay/e2e-identity", .remote = remote}, 200, ""},
      {"identity, no agent", false, {.target = "/v3/api/relay/e2e-identity", .remote = remote}, 503,
       "relay agent not enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = ServeInProcess(c.agent ? *with_agent : *without_agent, c.req);
    EXPECT_EQ(w->status, c.status);
    if (c.status >= 400 && c.req.method != "HEAD") {
      EXPECT_EQ(testing::ErrorOf(*w).error(), c.error);
      EXPECT_EQ(testing::ErrorOf(*w).code(), 0);
    }
    if (c.status == 204) {
      EXPECT_TRUE(w->body.empty());
    }
  }
  EXPECT_EQ(relay->disables, 1);
}

TEST(RelayRoutes, EnableCarriesTheRequestAndMapsTheAgentsRefusals) {
  testing::Fixture f;
  auto relay = std::make_shared<ScriptedRelay>();
  f.deps.Relay = relay;
  auto h = testing::HandlerOf(f.deps);
  auto enable = [&](const wire::RelayEnableRequest& req) {
    return ServeInProcess(*h, {.method = "POST", .target = "/v3/api/relay/enable", .body = req.SerializeAsString()});
  };

  auto empty = enable({});
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(testing::ErrorOf(*empty).error(), "invalid relay enable request: relay_id and account_id are required");

  wire::RelayEnableRequest req;
  req.set_relay_id("relay-1");
  req.set_account_id("acct-1");
  req.set_challenge(std::string("\0\1", 2));
  req.add_bind_kids("global-bind-1");
  auto no_site = enable(req);
  EXPECT_EQ(no_site->status, 400);
  EXPECT_TRUE(testing::ErrorOf(*no_site).error().ends_with("unknown site"));

  req.set_site(wire::RELAY_SITE_CN);
  auto ok = enable(req);
  ASSERT_EQ(ok->status, 200);
  wire::RelayEnableResponse resp;
  ASSERT_TRUE(resp.ParseFromString(ok->body));
  EXPECT_EQ(resp.host_bind().payload(), "payload");
  EXPECT_EQ(resp.host_bind().signature(), "sig");
  const relayagent::EnableRequest& seen = relay->enabled.back();
  EXPECT_EQ(seen.Site, "cn");
  EXPECT_EQ(seen.Challenge, std::string("\0\1", 2));
  EXPECT_EQ(seen.BindKids, std::vector<std::string>{"global-bind-1"});

  req.set_bind_kids(0, "unknown");
  auto unknown_kid = enable(req);
  EXPECT_EQ(unknown_kid->status, 409);
  EXPECT_EQ(testing::ErrorOf(*unknown_kid).error(), "relayagent: no known accountapi host-bind key offered");
  EXPECT_EQ(testing::ErrorOf(*unknown_kid).code(), wire::ERROR_CODE_RELAY_BIND_KEY_UNKNOWN);

  relay->disable_error = base::Errorf("delete config: %w", base::New("read-only file system"));
  auto failed = ServeInProcess(*h, {.method = "DELETE", .target = "/v3/api/relay"});
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(testing::ErrorOf(*failed).error(), "delete config: read-only file system");
}

TEST(RelayRoutes, StatusAndIdentityConversions) {
  relayagent::Status s;
  s.Configured = true;
  s.State = "registered";
  s.RegisteredAt = *base::ParseRFC3339Nano("2026-03-01T12:00:00.500+08:00");
  s.E2EIdentityFingerprint = "zz";
  s.Site = "global";
  s.Endpoint = "https://r\xff";
  wire::RelayStatus m = detail::wireRelayStatus(s);
  EXPECT_EQ(m.registered_at(), "2026-03-01T04:00:00.5Z");
  EXPECT_TRUE(m.e2e_identity_fingerprint().empty());
  EXPECT_EQ(m.site(), wire::RELAY_SITE_GLOBAL);
  EXPECT_EQ(m.endpoint(), "https://r\xEF\xBF\xBD");
  EXPECT_FALSE(m.has_last_error());
  EXPECT_FALSE(m.has_relay_id());
  EXPECT_FALSE(m.has_crypto_policy());
  s.E2EIdentityFingerprint = "0aff";
  s.Site = "Global";
  s.RegisteredAt.reset();
  m = detail::wireRelayStatus(s);
  EXPECT_EQ(m.e2e_identity_fingerprint(), "\x0a\xff");
  EXPECT_EQ(m.site(), wire::RELAY_SITE_UNSPECIFIED);
  EXPECT_FALSE(m.has_registered_at());

  testing::Fixture f;
  auto relay = std::make_shared<ScriptedRelay>();
  f.deps.Relay = relay;
  auto h = testing::HandlerOf(f.deps);
  auto ok = ServeInProcess(*h, {.target = "/v3/api/relay/e2e-identity"});
  ASSERT_EQ(ok->status, 200);
  wire::RelayE2EIdentity id;
  ASSERT_TRUE(id.ParseFromString(ok->body));
  EXPECT_EQ(id.protocol_version(), wire::E2E_VERSION_V2);
  EXPECT_EQ(id.algorithm(), "X25519");
  EXPECT_EQ(id.public_key(), std::string(32, 'P'));
  EXPECT_EQ(id.fingerprint(), std::string(32, 'F'));
  relay->identity_error = base::New("identity file: permission denied");
  auto failed = ServeInProcess(*h, {.target = "/v3/api/relay/e2e-identity"});
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(testing::ErrorOf(*failed).error(), "relay identity unavailable");
}

}  // namespace
}  // namespace corvanta::httpapi::v2
