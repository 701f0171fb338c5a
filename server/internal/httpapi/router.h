// The request router of the server: patterns of a method and a path with
// single-segment wildcards in braces. GET also answers HEAD (the body is
// dropped); a path that matches only with other methods gets 405 with
// "Allow", one that matches nothing 404.
//
// Two matching modes. kWholePath (the HTTP API): the whole path is matched,
// a literal segment wins over a wildcard, no cleaning, no redirects.
// kSubtree (the server's route tables): a pattern ending in "/" also matches
// every path below it, an exact pattern wins over a subtree and a longer
// subtree over a shorter one, and a path that matches nothing but names the
// root of a subtree without its final "/" is redirected there (301).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/netadapter/http.h"

namespace corvanta::httpapi {

using HandlerFunc = std::function<void(netadapter::ResponseWriter&, netadapter::Request&)>;
using Middleware = std::function<HandlerFunc(HandlerFunc)>;

class Router {
 public:
  enum class Mode { kWholePath, kSubtree };
  explicit Router(Mode mode = Mode::kWholePath) : mode_(mode) {}

  // `pattern` is "METHOD /path" or "/path" (every method).
  void Handle(std::string_view pattern, HandlerFunc handler);

  struct Match {
    const HandlerFunc* handler = nullptr;  // null: the fallback applies
    int status = 0;                        // 404, 405 or 301 when no handler
    std::string allow;                     // the methods of a 405
    std::string location;                  // the target of a 301
    bool dropBody = false;                 // a GET route serving HEAD
  };
  // The handler for the request, with the wildcard values stored in it.
  Match Find(netadapter::Request& r) const;
  // Serves the request, or answers the fallback: a plain text body, or the
  // redirect.
  void ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) const;

 private:
  struct segment {
    std::string text;
    bool wildcard = false;
  };
  struct route {
    std::string method;  // "" for every method
    std::vector<segment> segments;  // a subtree's final empty segment excluded
    bool subtree = false;
    HandlerFunc handler;
  };
  bool matches(const route& rt, const std::vector<std::string>& segs) const;

  Mode mode_;
  std::vector<route> routes_;
  // Indices into routes_, in registration order: the exact patterns by their
  // number of segments, and the subtrees. A path is matched only against the
  // patterns that can hold it.
  std::vector<std::vector<size_t>> exact_;
  std::vector<size_t> subtrees_;
};

}  // namespace corvanta::httpapi
