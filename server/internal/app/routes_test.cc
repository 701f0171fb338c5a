// The public route table behind its security-header and logging layers.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/app/app.h"
#include "server/internal/app/routes.h"
#include "server/internal/httpapi/testwriter_for_test.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

struct publicReply {
  int status = 0;
  std::string body;
  netadapter::Header header;
};

class PublicRoutes : public ::testing::Test {
 protected:
  void SetUp() override { a.e2eIdentity = tmp.Join("e2e_identity.json"); }

  std::shared_ptr<netadapter::Handler> Public() {
    // The internal routes are never reached from the listener.
    auto internal = std::make_shared<netadapter::HandlerFunc>([this](netadapter::ResponseWriter&, netadapter::Request&) {
      ++internal_calls;
    });
    return wrapPublicHandler(externalRoutes(a, internal), nullptr);
  }

  publicReply Do(netadapter::Handler& h, const std::string& method, const std::string& target,
                 std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    netadapter::Request r;
    r.method = method;
    r.target = target;
    r.host = "192.168.1.5:8022";
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    httpapi::testing::RecordingWriter w;
    h.ServeHTTP(w, r);
    return {w.status, w.body, w.header_};
  }

  testing::TempDir tmp;
  app a;
  int internal_calls = 0;
};

TEST_F(PublicRoutes, AnswersOnlyItsEndpointsAndAlwaysSetsSecurityHeaders) {
  auto h = Public();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::string kNotFound = "404 page not found\n";
  const Case cases[] = {
      {"GET", "/v3/healthz", 200, R"({"status":"ok"})"},
      {"HEAD", "/v3/healthz", 200, ""},
      {"POST", "/v3/healthz", 404, kNotFound},
      {"GET", "/v3/healthz/extra", 404, kNotFound},
      {"GET", "/v3/version", 200, R"({"version":"dev"})"},
      {"DELETE", "/v3/version", 404, kNotFound},
      {"GET", "/v3/api", 404, kNotFound},
      {"GET", "/v3/api/anything", 404, kNotFound},
      {"GET", "/v3/ws", 404, kNotFound},
      {"GET", "/v3/tunnel?port=22", 404, kNotFound},
      {"GET", "/ws", 404, kNotFound},
      {"GET", "/v2/sessions", 404, kNotFound},
      {"GET", "/", 404, kNotFound},
      {"GET", "/e2e/x", 404, kNotFound},
      {"POST", "/.well-known/corvanta-server-capability", 404, kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    publicReply got = Do(*h, c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  publicReply health = Do(*h, "HEAD", "/v3/healthz");
  EXPECT_EQ(health.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(health.header.Get("Content-Length"), "15");
  EXPECT_EQ(Do(*h, "GET", "/v3/version").header.Get("Content-Length"), "");

  // A browser's plain request to the end-to-end entry is refused there, and
  // that reply too carries the headers.
  for (const std::string method : {"GET", "POST"}) {
    publicReply e2e = Do(*h, method, "/e2e");
    EXPECT_GE(e2e.status, 400) << method;
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"X-Content-Type-Options", "nosniff"},
             {"X-Frame-Options", "DENY"},
             {"Referrer-Policy", "no-referrer"},
             {"Content-Security-Policy",
              "default-src 'self'; connect-src 'self' ws: wss:; style-src 'self' 'unsafe-inline'"}}) {
      EXPECT_EQ(e2e.header.Get(name), value) << method << " " << name;
      EXPECT_EQ(Do(*h, "GET", "/nothing").header.Get(name), value) << name;
    }
  }
  EXPECT_EQ(internal_calls, 0);
}

TEST_F(PublicRoutes, CapabilityDocumentFollowsTheIdentityStore) {
  auto h = Public();
  publicReply plain = Do(*h, "GET", "/.well-known/corvanta-server-capability");
  EXPECT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find(R"("direct_e2e_endpoint":"ws://192.168.1.5:8022/e2e")"), std::string::npos) << plain.body;
  EXPECT_TRUE(plain.body.ends_with("}\n")) << plain.body;
  publicReply forwarded =
      Do(*h, "GET", "/.well-known/corvanta-server-capability", {{"X-Forwarded-Proto", "HTTPS, http"}});
  EXPECT_NE(forwarded.body.find(R"("direct_e2e_endpoint":"wss://192.168.1.5:8022/e2e")"), std::string::npos);
  EXPECT_TRUE(std::ifstream(a.e2eIdentity).good());  // made by the first request

  // An identity that can be neither loaded nor created.
  std::ofstream(tmp.Join("file")) << "x";
  a.e2eIdentity = tmp.Join("file/e2e_identity.json");
  auto broken = Public();
  publicReply unavailable = Do(*broken, "GET", "/.well-known/corvanta-server-capability");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, "e2e identity unavailable\n");
  EXPECT_EQ(unavailable.header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(PublicRoutes, AttachingGivesTheAPIsTheProcessRestarterAndTheListenerItsRoutes) {
  a.sessionBackends = std::vector<std::string>{};
  base::Result<Services> services = buildServices(&a.lifecycle, tmp.Join("config.toml"), nullptr);
  ASSERT_TRUE(services.ok());
  a.services = *services;
  auto handler = std::make_shared<serverHandler>();
  netadapter::Server server(handler);
  EXPECT_EQ(Do(*handler, "GET", "/v3/healthz").status, 404);  // nothing attached yet

  base::Result<attachedRoutes> attached = attachRestarterAndRoutes(a, server, *handler, processRelaunchSpec{});
  ASSERT_TRUE(attached.ok()) << attached.error().Message();
  EXPECT_EQ(a.services.Restarter, attached->restarter);
  publicReply health = Do(*handler, "GET", "/v3/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(Do(*handler, "GET", "/v3/api/sessions").status, 404);
}

}  // namespace
}  // namespace corvanta::app
