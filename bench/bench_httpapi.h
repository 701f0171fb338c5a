// What the HTTP API benchmarks share: a session service answering a fixed
// list, a logger that drops everything, and a loopback server whose requests
// carry a device principal, as the end-to-end gateway hands them over.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/internal/auth/auth.h"
#include "server/internal/httpapi/v2/v2.h"
#include "server/internal/netadapter/http.h"

namespace benchhttp {

namespace na = corvanta::netadapter;

struct FixedSessions : corvanta::httpapi::SessionService {
  base::Result<std::string> CmdCreateSession(const base::Context&, const std::string&, const std::string&) const override {
    return base::New("unused");
  }
  base::Result<std::pair<std::string, std::string>> CmdCreateSessionAuto(const base::Context&,
                                                                         const std::string&) const override {
    return base::New("unused");
  }
  base::Error CmdKillSession(const base::Context&, const std::string&) const override { return {}; }
  base::Error CmdRenameSession(const base::Context&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Result<std::vector<corvanta::transport::SessionDTO>> ListSessionDTOs(const base::Context&) const override {
    return *sessions;
  }
  // The list as a service that keeps it hands it out: shared, not copied,
  // so that the benchmark measures the request layer rather than the fake.
  base::Result<std::shared_ptr<const std::vector<corvanta::transport::SessionDTO>>> SessionList(
      const base::Context&) const override {
    return sessions;
  }
  base::Error RequireSession(const base::Context&, const std::string&) const override { return {}; }
  std::shared_ptr<const std::vector<corvanta::transport::SessionDTO>> sessions =
      std::make_shared<const std::vector<corvanta::transport::SessionDTO>>();
};

class NullLog : public corvanta::applog::Logger {
 public:
  void ErrorfArgs(std::string_view, std::string_view, std::span<const base::Arg>) override {}
  void HTTPRequest(std::string_view, std::string_view, int, int64_t, base::Duration) override {}
  void InfofArgs(std::string_view, std::string_view, std::span<const base::Arg>) override {}
  void WarnfArgs(std::string_view, std::string_view, std::span<const base::Arg>) override {}
};

struct Served {
  explicit Served(std::shared_ptr<na::Handler> inner)
      : server(std::make_shared<na::HandlerFunc>([inner](na::ResponseWriter& w, na::Request& r) {
          static const auto principal =
              corvanta::auth::NewDevicePrincipalForServer("bench", std::string(64, 'a'), std::string(64, 'b'));
          r.ctx = corvanta::auth::ContextWithPrincipal(r.ctx, *principal);
          inner->ServeHTTP(w, r);
        })) {
    addr = *server.Listen("127.0.0.1:0");
    thread = std::thread([this] { (void)server.Serve(); });
  }
  ~Served() {
    server.Close();
    thread.join();
  }
  na::Server server;
  std::string addr;
  std::thread thread;
};

}  // namespace benchhttp
