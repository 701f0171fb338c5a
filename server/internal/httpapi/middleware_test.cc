#include "server/internal/httpapi/middleware.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/format/format.h"
#include "server/internal/httpapi/testwriter_for_test.h"

namespace corvanta::httpapi {
namespace {

class RequestLog : public applog::Logger {
 public:
  void ErrorfArgs(std::string_view, std::string_view, std::span<const base::Arg>) override {}
  void HTTPRequest(std::string_view method, std::string_view path, int status, int64_t length,
                   base::Duration) override {
    lines.push_back(base::Sprintf("%s %s %d %d", method, path, status, length));
  }
  void InfofArgs(std::string_view, std::string_view, std::span<const base::Arg>) override {}
  void WarnfArgs(std::string_view, std::string_view, std::span<const base::Arg>) override {}
  std::vector<std::string> lines;
};

TEST(PublicWrappers, HeadersAndARequestLogWithoutTheQuery) {
  RequestLog log;
  HandlerFunc h = SecurityHeaders(LoggingMiddleware(&log)([](netadapter::ResponseWriter& w, netadapter::Request& r) {
    if (r.Path() == "/missing") w.WriteHeader(404);
    // Capabilities of the real writer stay reachable through the recorder.
    EXPECT_NE(netadapter::FindCapability<netadapter::Flusher>(w), nullptr);
  }));
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string line;  // "" when nothing is logged
  };
  for (const Case& c : {Case{"/v3/api/files/download?ticket=secret", {}, "GET /v3/api/files/download 200 12"},
                        Case{"/missing", {}, "GET /missing 404 12"},
                        Case{"/v3/ws", {{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, Upgrade"}}, ""}}) {
    SCOPED_TRACE(c.target);
    log.lines.clear();
    netadapter::Request r;
    r.method = "GET";
    r.target = c.target;
    r.content_length = 12;
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    testing::FlushingWriter w;
    h(w, r);
    EXPECT_EQ(w.header_.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(w.header_.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(log.lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace corvanta::httpapi
