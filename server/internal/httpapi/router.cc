#include "server/internal/httpapi/router.h"

#include <set>
#include <utility>


namespace corvanta::httpapi {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment with its percent escapes decoded; a malformed escape is
// kept as it is.
std::string Unescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The raw segments after the leading "/"; an empty list when the path does
// not start with "/".
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool MethodMatches(const std::string& route_method, std::string_view method) {
  if (route_method.empty() || route_method == method) return true;
  return route_method == "GET" && method == "HEAD";
}

}  // namespace

void Router::Handle(std::string_view pattern, HandlerFunc handler) {
  route r;
  size_t space = pattern.find(' ');
  std::string_view path = pattern;
  if (space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
  }
  for (std::string_view seg : SplitPath(path)) {
    segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
    }
    r.segments.push_back(std::move(s));
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

Router::Match Router::Find(netadapter::Request& r) const {
  const std::vector<std::string_view> raw = SplitPath(r.Path());
  std::vector<std::string> segs;
  segs.reserve(raw.size());
  for (std::string_view s : raw) segs.push_back(Unescape(s));

  const route* best = nullptr;
  std::set<std::string> allowed;
  // A is more specific than B when, at the first position where they
  // differ in kind, A has the literal; for the same shape a route with a
  // method wins over one for every method.
  auto more_specific = [](const route& a, const route& b) {
    for (size_t i = 0; i < a.segments.size(); ++i) {
      if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
    }
    return !a.method.empty() && b.method.empty();
  };
  for (const route& rt : routes_) {
    if (rt.segments.size() != segs.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i) {
      const segment& s = rt.segments[i];
      match = s.wildcard ? !segs[i].empty() : s.text == segs[i];
    }
    if (!match) continue;
    if (!MethodMatches(rt.method, r.method)) {
      allowed.insert(rt.method);
      if (rt.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (best == nullptr || more_specific(rt, *best)) best = &rt;
  }
  Match m;
  if (best != nullptr) {
    for (size_t i = 0; i < segs.size(); ++i) {
      if (best->segments[i].wildcard) r.SetPathValue(best->segments[i].text, segs[i]);
    }
    m.handler = &best->handler;
    return m;
  }
  if (allowed.empty()) {
    m.status = 404;
    return m;
  }
  m.status = 405;
  for (const std::string& method : allowed) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += method;
  }
  return m;
}

void Router::ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) const {
  Match m = Find(r);
  if (m.handler) {
    (*m.handler)(w, r);
    return;
  }
  if (m.status == 405) w.header().Set("Allow", m.allow);
  netadapter::WriteError(w, m.status == 405 ? "Method Not Allowed" : "404 page not found", m.status);
}

}  // namespace corvanta::httpapi
