// A phone for the benchmarks that go through the end-to-end channel: it dials
// the server's /e2e endpoint over a real WebSocket, runs the handshake and the
// device proof (the server takes any proof through its fake authenticator),
// opens one logical WebSocket to an internal route and then sends and reads
// that stream's messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/netadapter/websocket.h"
#include "testing/e2e_phone.h"

namespace corvanta::bench {

class E2EBenchPhone {
 public:
  // Opens the channel at `url` (pinning `fingerprint`) and a logical
  // WebSocket to `path` carrying `headers`; false when any step fails.
  bool Open(const std::string& url, const std::string& fingerprint, const std::string& path,
            std::vector<e2eproto::E2ELogicalHeader> headers = {}) {
    auto d = netadapter::DialWebSocket(url, {});
    if (!d.ok()) return false;
    ws = *d;
    if (ws->WriteMessage(netadapter::MessageType::kBinary,
                         mirror_.Hello(fingerprint, {"auth_capability_v1", "terminal_ws_capability_v1"}))) {
      return false;
    }
    auto hello = ws->ReadMessage();
    if (!hello.ok() || mirror_.Finish(hello->data)) return false;
    e2eproto::LogicalFrame auth;
    auth.Metadata.Type = e2eproto::E2ELogicalType::kClientAuth;
    auth.Metadata.Id = "a";
    auth.Metadata.AuthScheme = "device_pop_v1";
    auth.Metadata.DeviceId = "device-1";
    auth.Metadata.Proof = "p";
    Send(1, auth);
    if (Next().Metadata.Status != 200) return false;
    e2eproto::LogicalFrame open;
    open.Metadata.Type = e2eproto::E2ELogicalType::kWSOpen;
    open.Metadata.Id = "w";
    open.Metadata.Path = path;
    open.Metadata.Headers = std::move(headers);
    Send(kStream, open);
    return true;
  }

  // One message of the logical WebSocket: binary, or text when `text`.
  void SendWS(std::string body, bool text = false) {
    e2eproto::LogicalFrame m;
    m.Metadata.Type = e2eproto::E2ELogicalType::kWSMessage;
    m.Metadata.Id = "w";
    m.Metadata.MessageType = text ? 1 : 2;
    m.Body = std::move(body);
    Send(kStream, m);
  }

  // The next logical message, fragments gathered; anything but logical and
  // control frames (heartbeats) is skipped. An empty frame when the channel
  // ends.
  e2eproto::LogicalFrame Next() {
    std::string gathered;
    for (;;) {
      auto m = ws->ReadMessage();
      if (!m.ok()) return {};
      auto o = mirror_.Open(m->data);
      if (!o.ok()) return {};
      if (o->kind == e2eproto::kKindFragment) {
        gathered += o->plaintext;
        continue;
      }
      if (o->kind != e2eproto::kKindLogical && o->kind != e2eproto::kKindControl) continue;
      gathered += o->plaintext;
      auto f = e2eproto::DecodeLogicalFrame(gathered, e2eproto::kDirectionServerToClient);
      return f.ok() ? *f : e2eproto::LogicalFrame{};
    }
  }

  std::shared_ptr<netadapter::WsConn> ws;

 private:
  static constexpr uint64_t kStream = 3;

  void Send(uint64_t stream, const e2eproto::LogicalFrame& f) {
    auto c = e2eproto::EncodeLogicalFrame(f, e2eproto::kDirectionClientToServer);
    (void)ws->WriteMessage(netadapter::MessageType::kBinary, mirror_.Seal(e2eproto::kKindLogical, stream, *c));
  }

  testing::E2EPhone mirror_{std::string(32, '\x07'), std::string(16, '\x01')};
};

}  // namespace corvanta::bench
