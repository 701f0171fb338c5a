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
  if (mode_ == Mode::kSubtree && !r.segments.empty() && !r.segments.back().wildcard && r.segments.back().text.empty()) {
    r.segments.pop_back();
    r.subtree = true;
  }
  r.handler = std::move(handler);
  const size_t index = routes_.size();
  if (r.subtree) {
    subtrees_.push_back(index);
  } else {
    if (exact_.size() <= r.segments.size()) exact_.resize(r.segments.size() + 1);
    exact_[r.segments.size()].push_back(index);
  }
  routes_.push_back(std::move(r));
}

bool Router::matches(const route& rt, const std::vector<std::string>& segs) const {
  // A subtree holds the paths below its root, its root with the final "/"
  // included ("/v3/api/" is {"v3", "api", ""}).
  if (rt.subtree ? segs.size() <= rt.segments.size() : segs.size() != rt.segments.size()) return false;
  for (size_t i = 0; i < rt.segments.size(); ++i) {
    const segment& s = rt.segments[i];
    if (s.wildcard ? segs[i].empty() : s.text != segs[i]) return false;
  }
  return true;
}

Router::Match Router::Find(netadapter::Request& r) const {
  const std::vector<std::string_view> raw = SplitPath(r.Path());
  std::vector<std::string> segs;
  segs.reserve(raw.size());
  for (std::string_view s : raw) segs.push_back(Unescape(s));

  const route* best = nullptr;
  std::set<std::string> allowed;
  // An exact pattern is more specific than a subtree, a longer subtree than
  // a shorter one; then A wins over B when, at the first position where they
  // differ in kind, A has the literal; for the same shape a route with a
  // method wins over one for every method.
  auto more_specific = [](const route& a, const route& b) {
    if (a.subtree != b.subtree) return !a.subtree;
    if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
    for (size_t i = 0; i < a.segments.size(); ++i) {
      if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
    }
    return !a.method.empty() && b.method.empty();
  };
  // An exact pattern and a subtree never tie, so that taking the two kinds
  // one after the other chooses as one pass over all routes would.
  auto consider = [&](const std::vector<size_t>& candidates) {
    for (size_t i : candidates) {
      const route& rt = routes_[i];
      if (!matches(rt, segs)) continue;
      if (!MethodMatches(rt.method, r.method)) {
        allowed.insert(rt.method);
        if (rt.method == "GET") allowed.insert("HEAD");
        continue;
      }
      if (best == nullptr || more_specific(rt, *best)) best = &rt;
    }
  };
  if (segs.size() < exact_.size()) consider(exact_[segs.size()]);
  consider(subtrees_);
  Match m;
  // The root of a subtree named without its final "/", with no exact
  // pattern of its own, moves to the slashed path.
  if (mode_ == Mode::kSubtree && (best == nullptr || best->subtree) && !r.Path().ends_with('/')) {
    for (const route& rt : routes_) {
      if (!rt.subtree || rt.segments.size() != segs.size() || !MethodMatches(rt.method, r.method)) continue;
      segs.emplace_back();
      const bool root = matches(rt, segs);
      segs.pop_back();
      if (!root) continue;
      m.status = 301;
      m.location = std::string(r.Path()) + "/";
      if (!r.RawQuery().empty()) m.location += "?" + std::string(r.RawQuery());
      return m;
    }
  }
  if (best != nullptr) {
    for (size_t i = 0; i < best->segments.size(); ++i) {
      if (best->segments[i].wildcard) r.SetPathValue(best->segments[i].text, segs[i]);
    }
    m.handler = &best->handler;
    m.dropBody = r.method == "HEAD";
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

namespace {

// The writer of a HEAD request: headers as the handler sets them, no body.
class headWriter final : public netadapter::ResponseWriter {
 public:
  explicit headWriter(netadapter::ResponseWriter& inner) : inner_(inner) {}
  netadapter::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    wroteHeader_ = true;
    inner_.WriteHeader(status);
  }
  // A write still sends the status (200 unless set) and the header.
  base::Error Write(std::string_view) override {
    if (!wroteHeader_) WriteHeader(200);
    return {};
  }
  netadapter::ResponseWriter* Unwrap() override { return &inner_; }

 private:
  netadapter::ResponseWriter& inner_;
  bool wroteHeader_ = false;
};

}  // namespace

void Router::ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) const {
  Match m = Find(r);
  if (m.handler && m.dropBody) {
    headWriter head(w);
    (*m.handler)(head, r);
    return;
  }
  if (m.handler) {
    (*m.handler)(w, r);
    return;
  }
  if (m.status == 301) {
    w.header().Set("Location", m.location);
    w.WriteHeader(301);
    return;
  }
  if (m.status == 405) w.header().Set("Allow", m.allow);
  netadapter::WriteError(w, m.status == 405 ? "Method Not Allowed" : "404 page not found", m.status);
}

}  // namespace corvanta::httpapi
