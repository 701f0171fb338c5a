// The subtree matching mode of the router, as the server's route tables use it.
#include <gtest/gtest.h>

#include "server/internal/httpapi/router.h"
#include "server/internal/httpapi/testwriter_for_test.h"

namespace corvanta::httpapi {
namespace {

struct Served {
  int status = 0;
  std::string body;
  netadapter::Header header;
};

Served Serve(const Router& router, const std::string& method, const std::string& target) {
  netadapter::Request r;
  r.method = method;
  r.target = target;
  testing::RecordingWriter w;
  router.ServeHTTP(w, r);
  return {w.status, w.body, w.header_};
}

TEST(SubtreeRouter, MatchesMethodsSubtreesAndRedirectsBareRoots) {
  Router router(Router::Mode::kSubtree);
  auto answer = [](std::string name) {
    return [name](netadapter::ResponseWriter& w, netadapter::Request&) {
      w.header().Set("X-Route", name);
      (void)w.Write(name);
    };
  };
  router.Handle("GET /a", answer("a"));
  router.Handle("/a", answer("a-any"));
  router.Handle("/a/", answer("a-below"));
  router.Handle("/v3/api/", answer("api"));
  router.Handle("/x/", answer("x"));
  router.Handle("/x/y/", answer("x-y"));
  router.Handle("/e2e", answer("e2e"));
  router.Handle("GET /only-get", answer("only-get"));

  struct Case {
    std::string method, target;
    int status;
    std::string route;  // X-Route, "" for a fallback
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/a", 200, "a", "a"},
      {"HEAD", "/a", 200, "a", ""},  // headers kept, body dropped
      {"POST", "/a", 200, "a-any", "a-any"},  // the companion, never 405
      {"GET", "/a/b", 200, "a-below", "a-below"},
      {"GET", "/v3/api/", 200, "api", "api"},
      {"DELETE", "/v3/api/sessions/1", 200, "api", "api"},
      {"GET", "/x/z", 200, "x", "x"},
      {"GET", "/x/y/z", 200, "x-y", "x-y"},
      {"PUT", "/e2e", 200, "e2e", "e2e"},
      {"GET", "/e2e/", 404, "", "404 page not found\n"},
      {"GET", "/nothing", 404, "", "404 page not found\n"},
      {"GET", "/", 404, "", "404 page not found\n"},
      {"PUT", "/only-get", 405, "", "Method Not Allowed\n"},
      {"GET", "/v3/api", 301, "", ""},
      {"POST", "/v3/api?x=1&y=2", 301, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Served s = Serve(router, c.method, c.target);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.header.Get("X-Route"), c.route);
    EXPECT_EQ(s.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(s.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(s.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_EQ(Serve(router, "PUT", "/only-get").header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(Serve(router, "GET", "/v3/api").header.Get("Location"), "/v3/api/");
  EXPECT_EQ(Serve(router, "POST", "/v3/api?x=1&y=2").header.Get("Location"), "/v3/api/?x=1&y=2");
}

TEST(SubtreeRouter, WholePathModeNeitherMatchesBelowNorRedirects) {
  Router router;
  router.Handle("/v3/api/", [](netadapter::ResponseWriter& w, netadapter::Request&) { (void)w.Write("api"); });
  EXPECT_EQ(Serve(router, "GET", "/v3/api/").body, "api");
  EXPECT_EQ(Serve(router, "GET", "/v3/api/sessions").status, 404);
  EXPECT_EQ(Serve(router, "GET", "/v3/api").status, 404);
}

}  // namespace
}  // namespace corvanta::httpapi
