// A WebSocket server on a loopback port for benchmarks: each upgraded
// connection goes to the given function on its request's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"

namespace corvanta::bench {

struct WsServer {
  explicit WsServer(std::function<void(std::shared_ptr<netadapter::WsConn>)> fn)
      : server(std::make_shared<netadapter::HandlerFunc>([fn](netadapter::ResponseWriter& w, netadapter::Request& r) {
          auto c = netadapter::Upgrade(w, r, {});
          if (c.ok()) fn(std::move(*c));
        })) {
    addr = *server.Listen("127.0.0.1:0");
    thread = std::thread([this] { (void)server.Serve(); });
  }
  ~WsServer() {
    server.Close();
    thread.join();
  }
  netadapter::Server server;
  std::string addr;
  std::thread thread;
};

}  // namespace corvanta::bench
