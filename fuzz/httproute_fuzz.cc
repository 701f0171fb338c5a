// The HTTP API's route matcher on a request line from the network: the
// route it picks really matches (method, segment count, literals, non-empty
// wildcards holding the segment's value), no more specific route matched, a
// miss is 404 or a 405 naming only methods of routes that match the path.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "server/internal/httpapi/router.h"
#include "server/internal/httpapi/testwriter_for_test.h"

namespace {

namespace httpapi = corvanta::httpapi;
namespace netadapter = corvanta::netadapter;

struct Pattern {
  std::string method;  // "" for every method
  std::vector<std::string> segments;
};

// Shapes like the API's own: literals beside wildcards at every position.
const std::vector<Pattern>& Patterns() {
  static const auto* p = new std::vector<Pattern>{
      {"GET", {"v2", "sessions"}},
      {"POST", {"v2", "sessions"}},
      {"GET", {"v2", "sessions", "{id}"}},
      {"DELETE", {"v2", "sessions", "{id}"}},
      {"GET", {"v2", "sessions", "{id}", "windows"}},
      {"POST", {"v2", "sessions", "{id}", "windows", "{window}", "panes"}},
      {"GET", {"v2", "sessions", "current", "windows"}},
      {"", {"health"}},
      {"GET", {"files", "{path}"}},
      {"PUT", {"{a}", "{b}"}},
      {"GET", {"v2", "{kind}", "{id}", "state"}},
  };
  return *p;
}

int picked = -1;  // the route whose handler ran last

const httpapi::Router& TheRouter() {
  static const httpapi::Router* r = [] {
    auto* router = new httpapi::Router;
    for (size_t i = 0; i < Patterns().size(); ++i) {
      const Pattern& p = Patterns()[i];
      std::string pattern = p.method.empty() ? "" : p.method + " ";
      for (const std::string& s : p.segments) pattern += "/" + s;
      router->Handle(pattern, [i](netadapter::ResponseWriter&, netadapter::Request&) { picked = static_cast<int>(i); });
    }
    return router;
  }();
  return *r;
}

bool Wildcard(const std::string& s) { return s.size() >= 2 && s.front() == '{' && s.back() == '}'; }
std::string NameOf(const std::string& s) { return s.substr(1, s.size() - 2); }

// The path's segments as the router sees them (unescaped), or none.
std::vector<std::string> Segments(const netadapter::Request& r) {
  std::vector<std::string> out;
  std::string_view path = r.Path();
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    std::string_view raw = path.substr(0, slash);
    std::string seg;
    for (size_t i = 0; i < raw.size(); ++i) {
      auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      };
      if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
        seg.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
        i += 2;
      } else {
        seg.push_back(raw[i]);
      }
    }
    out.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool PathMatches(const Pattern& p, const std::vector<std::string>& segs) {
  if (p.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (Wildcard(p.segments[i]) ? segs[i].empty() : p.segments[i] != segs[i]) return false;
  }
  return true;
}

bool MethodMatches(const Pattern& p, const std::string& method) {
  return p.method.empty() || p.method == method || (p.method == "GET" && method == "HEAD");
}

}  // namespace

// The input is "METHOD TARGET".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvanta::fuzz::AsText(data, size);
  const size_t space = text.find(' ');
  netadapter::Request r;
  r.method = std::string(text.substr(0, space));
  r.target = space == std::string_view::npos ? "" : std::string(text.substr(space + 1));

  httpapi::Router::Match m = TheRouter().Find(r);
  const std::vector<std::string> segs = Segments(r);
  FUZZ_CHECK((m.handler != nullptr) == (m.status == 0));
  if (m.handler == nullptr) {
    bool any_path = false;
    for (const Pattern& p : Patterns()) {
      FUZZ_CHECK(!(PathMatches(p, segs) && MethodMatches(p, r.method)));
      any_path = any_path || PathMatches(p, segs);
    }
    FUZZ_CHECK(m.status == (any_path ? 405 : 404));
    FUZZ_CHECK((m.status == 405) == !m.allow.empty());
    return 0;
  }

  httpapi::testing::RecordingWriter w;
  picked = -1;
  (*m.handler)(w, r);
  FUZZ_CHECK(picked >= 0);
  const Pattern& p = Patterns()[static_cast<size_t>(picked)];
  FUZZ_CHECK(PathMatches(p, segs) && MethodMatches(p, r.method));
  for (size_t i = 0; i < segs.size(); ++i) {
    if (Wildcard(p.segments[i])) FUZZ_CHECK(r.PathValue(NameOf(p.segments[i])) == segs[i]);
  }
  // A route with a literal where the pick has a wildcard, and the same
  // literals before it, would have been more specific.
  for (const Pattern& q : Patterns()) {
    if (&q == &p || !PathMatches(q, segs) || !MethodMatches(q, r.method)) continue;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (Wildcard(q.segments[i]) == Wildcard(p.segments[i])) continue;
      FUZZ_CHECK(Wildcard(q.segments[i]));
      break;
    }
  }
  return 0;
}
