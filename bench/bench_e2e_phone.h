// A phone for the benchmarks that go through the end-to-end channel: it dials
// the server's /e2e endpoint over a real WebSocket, runs the handshake and the
// device proof (the server takes any proof through its fake authenticator),
// opens logical WebSockets and makes logical HTTP requests, and reads what
// comes back without copying bodies it only counts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/netadapter/websocket.h"
#include "testing/e2e_phone.h"

namespace corvanta::bench {

class E2EBenchPhone {
 public:
  // Opens the channel at `url` (pinning `fingerprint`) and authenticates;
  // false when any step fails.
  bool Authenticate(const std::string& url, const std::string& fingerprint) {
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
    return Next().Metadata.Status == 200;
  }

  // Authenticate, then a logical WebSocket to `path` carrying `headers`.
  bool Open(const std::string& url, const std::string& fingerprint, const std::string& path,
            std::vector<e2eproto::E2ELogicalHeader> headers = {}) {
    if (!Authenticate(url, fingerprint)) return false;
    e2eproto::LogicalFrame open;
    open.Metadata.Type = e2eproto::E2ELogicalType::kWSOpen;
    open.Metadata.Id = "w";
    open.Metadata.Path = path;
    open.Metadata.Headers = std::move(headers);
    Send(kStream, open);
    return true;
  }

  // One message of the logical WebSocket: binary, or text when `text`.
  void SendWS(std::string_view body, bool text = false) {
    e2eproto::E2ELogicalMetadata md;
    md.Type = e2eproto::E2ELogicalType::kWSMessage;
    md.Id = "w";
    md.MessageType = text ? 1 : 2;
    auto c = e2eproto::EncodeLogicalFrame(md, body, e2eproto::kDirectionClientToServer);
    (void)ws->WriteMessage(netadapter::MessageType::kBinary, mirror_.Seal(e2eproto::kKindLogical, kStream, *c));
  }

  // The next logical container, fragments gathered, and the kind of its last
  // frame; anything but logical and control frames (heartbeats) is skipped.
  // An empty container when the channel ends.
  std::pair<uint8_t, std::string> NextContainer() {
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
      if (gathered.empty()) return {o->kind, std::move(o->plaintext)};
      return {o->kind, gathered + o->plaintext};
    }
  }

  // The next logical message; an empty frame when the channel ends.
  e2eproto::LogicalFrame Next() {
    auto f = e2eproto::DecodeLogicalFrame(NextContainer().second, e2eproto::kDirectionServerToClient);
    return f.ok() ? std::move(*f) : e2eproto::LogicalFrame{};
  }

  // The body size of the next message, read from the container's layout (a
  // zero byte, the metadata length, the metadata, the body) without copying
  // the body out, as a client that streams it on would.
  size_t NextBodySize() { return BodySize(NextContainer().second); }

  // A logical GET of `path` on `stream` whose streamed body is counted, not
  // kept: the body's size.
  size_t Download(uint64_t stream, const std::string& path) {
    e2eproto::LogicalFrame get;
    get.Metadata.Type = e2eproto::E2ELogicalType::kHTTPRequest;
    get.Metadata.Id = "d";
    get.Metadata.Method = "GET";
    get.Metadata.Path = path;
    Send(stream, get);
    size_t body = 0;
    for (;;) {
      auto [kind, c] = NextContainer();
      if (c.empty() || kind == e2eproto::kKindControl) return body;  // the end of the stream, or a failure
      body += BodySize(c);
    }
  }

  std::shared_ptr<netadapter::WsConn> ws;

 private:
  static constexpr uint64_t kStream = 3;

  static size_t BodySize(const std::string& c) {
    if (c.size() < 5 || c[0] != 0) return 0;
    const size_t m = (size_t{static_cast<uint8_t>(c[1])} << 24) | (size_t{static_cast<uint8_t>(c[2])} << 16) |
                     (size_t{static_cast<uint8_t>(c[3])} << 8) | static_cast<uint8_t>(c[4]);
    return m > c.size() - 5 ? 0 : c.size() - 5 - m;
  }

  void Send(uint64_t stream, const e2eproto::LogicalFrame& f) {
    auto c = e2eproto::EncodeLogicalFrame(f, e2eproto::kDirectionClientToServer);
    (void)ws->WriteMessage(netadapter::MessageType::kBinary, mirror_.Seal(e2eproto::kKindLogical, stream, *c));
  }

  testing::E2EPhone mirror_{std::string(32, '\x07'), std::string(16, '\x01')};
};

}  // namespace corvanta::bench
