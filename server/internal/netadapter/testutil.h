// Helpers shared by this package's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context/context.h"
#include "base/sync/signal.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"

namespace corvanta::netadapter::testutil {

// A server on a loopback port, serving until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::shared_ptr<Handler> h, ServerOptions o = {}) : server(std::move(h), std::move(o)) {
    auto addr = server.Listen("127.0.0.1:0");
    EXPECT_TRUE(addr.ok()) << addr.error().Message();
    if (addr.ok()) this->addr = *addr;
    thread = std::thread([this] { (void)server.Serve(); });
  }
  ~LoopbackServer() {
    server.Close();
    thread.join();
  }
  std::string URL(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://" + addr + std::string(path);
  }

  Server server;
  std::string addr;
  std::thread thread;
};

// A Conn that hides the socket underneath, so that it is driven the way a
// foreign connection is.
class OpaqueConn final : public Conn {
 public:
  explicit OpaqueConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Error Write(std::span<const char> data) override { return inner_->Write(data); }
  base::Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(base::Time t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { inner_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<Conn> inner_;
};

// Serves one end of a new in-process pair on `server` (wrapped in an
// OpaqueConn when `opaque`) and returns a dialler that hands out the other
// end once.
inline std::function<base::Result<std::unique_ptr<Conn>>()> ServePair(Server& server, bool opaque,
                                                                       base::Context ctx) {
  auto pair = NewConnPair();
  EXPECT_TRUE(pair.ok());
  if (!pair.ok()) return nullptr;
  std::unique_ptr<Conn> server_end = std::move(pair->first), client_end = std::move(pair->second);
  if (opaque) {
    server_end = std::make_unique<OpaqueConn>(std::move(server_end));
    client_end = std::make_unique<OpaqueConn>(std::move(client_end));
  }
  EXPECT_FALSE(server.ServeConn(std::move(server_end), std::move(ctx), "192.0.2.1:1234"));
  auto shared_end = std::make_shared<std::unique_ptr<Conn>>(std::move(client_end));
  return [shared_end]() -> base::Result<std::unique_ptr<Conn>> { return std::move(*shared_end); };
}

// A response writer that keeps what a handler answered without a connection.
class AnswerWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Error Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return {};
  }
  Header header_;
  int status = 0;
  std::string body;
};

// A WebSocket handler that hands each upgraded connection to `on_conn` on
// the request's thread.
inline std::shared_ptr<Handler> WsHandler(UpgradeOptions opts, std::function<void(WsConn&)> on_conn) {
  return std::make_shared<HandlerFunc>([opts, on_conn](ResponseWriter& w, Request& r) {
    auto c = Upgrade(w, r, opts);
    if (c.ok()) on_conn(**c);
  });
}

}  // namespace corvanta::netadapter::testutil
