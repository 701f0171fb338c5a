// A forward HTTP proxy on a loopback port for the tests of proxied clients:
// CONNECT tunnels, and plain requests that name their absolute URL are
// forwarded. It reaches only the addresses it was given, so a client that
// resolves or dials the target itself (instead of leaving that to the proxy)
// fails.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::testing {

class ConnectProxy {
 public:
  struct Options {
    // "host:port" as the client names it -> "127.0.0.1:port" where it is
    // reached. A target not listed is answered 502.
    std::map<std::string, std::string> routes;
    // Non-zero: every CONNECT is answered with this status (and reason)
    // instead of a tunnel.
    int refuse_status = 0;
    std::string refuse_reason = "Forbidden";
  };
  // One request the proxy received, recorded before it is answered.
  struct Request {
    std::string method;
    std::string target;         // "host:port" of a CONNECT, else the absolute URL
    std::string authorization;  // the Proxy-Authorization value, or ""
  };

  explicit ConnectProxy(Options options);
  // Ends every tunnel and waits for the proxy's tasks.
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "127.0.0.1:port".
  const std::string& Addr() const;
  // "http://[userinfo@]127.0.0.1:port".
  std::string URL(std::string_view userinfo = "") const;
  std::vector<Request> Requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvanta::testing
