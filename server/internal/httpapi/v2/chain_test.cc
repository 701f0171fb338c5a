// The chain before the routes: principal check, router fallbacks, HEAD,
// literal-before-wildcard, the dependency check, and no placeholder left.
#include <gtest/gtest.h>

#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_common.pb.h"

namespace corvanta::httpapi::v2 {
namespace {

using testing::Fixture;

TEST(Chain, OnlyADevicePrincipalGetsPastTheCheckOnAnyPath) {
  Fixture f;
  f.Serve();
  for (const std::string principal : {"", "other"}) {
    for (const std::string path : {"/v3/api/sessions", "/v3/api/no/such/route"}) {
      SCOPED_TRACE(principal + " " + path);
      auto resp = f.Do("GET", path + "?ticket=secret", "", principal);
      EXPECT_EQ(resp.status, 401);
      auto err = Fixture::Error(resp);
      EXPECT_EQ(err.error(), "Unauthorized");
      EXPECT_EQ(err.code(), wire::ERROR_CODE_UNSPECIFIED);
    }
  }
  auto lines = f.log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("E AUTH missing device principal from 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" /v3/api/sessions")) << lines[0];
}

TEST(Chain, UnmatchedRoutesGetProtobufFallbacks) {
  Fixture f;
  f.Serve();
  auto missing = f.Do("GET", "/v3/api/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Fixture::Error(missing).error(), "Not Found");

  auto patch = f.Do("PATCH", "/v3/api/sessions");
  EXPECT_EQ(patch.status, 405);
  EXPECT_EQ(Fixture::Error(patch).error(), "Method Not Allowed");
  std::string allow = patch.header.Get("Allow");
  EXPECT_NE(allow.find("GET"), std::string::npos) << allow;
  EXPECT_NE(allow.find("POST"), std::string::npos) << allow;

  // A trailing slash is another path: no cleaning, no redirect.
  EXPECT_EQ(f.Do("POST", "/v3/api/files/update/").status, 404);

  auto head = f.Do("HEAD", "/v3/api/sessions");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST(Chain, LiteralSegmentsWinOverWildcards) {
  Router router;
  std::string hit;
  for (const std::string& p : detail::routePatterns()) {
    router.Handle(p, [&hit, p](netadapter::ResponseWriter&, netadapter::Request& r) {
      hit = p + " ref=" + r.PathValue("sessionRef") + " sid=" + r.PathValue("sid");
    });
  }
  struct Case {
    const char* method;
    const char* path;
    std::string want;
  };
  for (const Case& c : {
           Case{"GET", "/v3/api/dravik2/sessions/archived", "GET /v3/api/dravik2/sessions/archived ref= sid="},
           Case{"GET", "/v3/api/dravik2/sessions/other", "GET /v3/api/dravik2/sessions/{sessionRef} ref=other sid="},
           Case{"GET", "/v3/api/sessions/capabilities", "GET /v3/api/sessions/capabilities ref= sid="},
           Case{"HEAD", "/v3/api/sessions/backends", "GET /v3/api/sessions/backends ref= sid="},
           Case{"DELETE", "/v3/api/sessions/%24a%2Fb", "DELETE /v3/api/sessions/{sid} ref= sid=$a/b"},
           Case{"PUT", "/v3/api/update", "/v3/api/update ref= sid="},
       }) {
    netadapter::Request r;
    r.method = c.method;
    r.target = c.path;
    hit.clear();
    Router::Match m = router.Find(r);
    ASSERT_NE(m.handler, nullptr) << c.path;
    detail::statusProbeWriter probe;
    (*m.handler)(probe, r);
    EXPECT_EQ(hit, c.want);
  }
}

// Every route of the table has its handler: none answers the placeholder
// that stood for work still to come, whatever its optional ports.
TEST(Chain, NoRouteAnswersThePlaceholder) {
  Fixture f;
  const auto saved_scan = detail::tunnelTargetScan;
  detail::tunnelTargetScan = [] { return base::Result<std::vector<tunnel::Target>>(std::vector<tunnel::Target>{}); };
  auto h = New(f.deps);
  ASSERT_TRUE(h.ok());
  for (const std::string& pattern : detail::routePatterns()) {
    const size_t space = pattern.find(' ');
    std::string method = space == std::string::npos ? "GET" : pattern.substr(0, space);
    std::string path = space == std::string::npos ? pattern : pattern.substr(space + 1);
    for (size_t open; (open = path.find('{')) != std::string::npos;) {
      path.replace(open, path.find('}', open) - open + 1, "x1");
    }
    for (const char* m : {method.c_str(), space == std::string::npos ? "POST" : nullptr}) {
      if (m == nullptr) continue;
      auto w = testing::ServeInProcess(**h, {.method = m, .target = path});
      wire::ErrorResponse e;
      const bool is_error = w->status >= 400 && e.ParseFromString(w->body);
      EXPECT_NE(w->status, 501) << m << " " << path;
      EXPECT_FALSE(is_error && e.error() == "not implemented") << m << " " << path;
    }
  }
  detail::tunnelTargetScan = saved_scan;
}

TEST(Chain, NewRefusesMissingRequiredPorts) {
  Fixture f;
  Deps d = f.deps;
  d.Sessions = nullptr;
  d.Log = nullptr;
  auto h = New(d);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "httpapi: Sessions dependency is nil");
}

}  // namespace
}  // namespace corvanta::httpapi::v2
