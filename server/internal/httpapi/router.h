// The request router of the HTTP API: patterns of a method and a path with
// single-segment wildcards in braces. The whole path is matched (no
// cleaning, no redirects); a literal segment wins over a wildcard; GET also
// answers HEAD; a path that matches only with other methods gets 405 with
// "Allow", one that matches nothing 404.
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
  // `pattern` is "METHOD /path" or "/path" (every method).
  void Handle(std::string_view pattern, HandlerFunc handler);

  struct Match {
    const HandlerFunc* handler = nullptr;  // null: the fallback applies
    int status = 0;                        // 404 or 405 when no handler
    std::string allow;                     // the methods of a 405
  };
  // The handler for the request, with the wildcard values stored in it.
  Match Find(netadapter::Request& r) const;
  // Serves the request, or answers the fallback with a plain text body.
  void ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) const;

 private:
  struct segment {
    std::string text;
    bool wildcard = false;
  };
  struct route {
    std::string method;  // "" for every method
    std::vector<segment> segments;
    HandlerFunc handler;
  };
  std::vector<route> routes_;
};

}  // namespace corvanta::httpapi
