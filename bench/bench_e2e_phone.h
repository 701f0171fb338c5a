// A phone for the benchmarks that go through the end-to-end channel: it dials
// the server's /e2e endpoint over a real WebSocket, runs the handshake and the
// device proof (the server takes any proof through its fake authenticator),
// opens logical WebSockets and makes logical HTTP requests, and reads what
// comes back without copying bodies it only counts.
//
// A real phone deciphers on its own device, so the stand-in must not make
// the server's rate depend on one of its threads doing two passes over every
// byte: once authenticated, one thread receives the messages and the
// caller's thread opens them (in place). A phone made with split_receive
// false receives and opens on the caller's thread, for round trips, where
// a hand-off would only add a thread's wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/netadapter/websocket.h"
#include "testing/e2e_phone.h"

namespace corvanta::bench {

class E2EBenchPhone {
 public:
  explicit E2EBenchPhone(bool split_receive = true) : split_(split_receive) {}
  E2EBenchPhone(const E2EBenchPhone&) = delete;
  E2EBenchPhone& operator=(const E2EBenchPhone&) = delete;
  ~E2EBenchPhone() {
    if (ws) ws->Close();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    room_.notify_all();
    if (receiver_.joinable()) receiver_.join();
  }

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
    if (split_) receiver_ = std::thread([this] { Receive(); });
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
  struct Container {
    uint8_t kind = 0;
    std::string held;
    size_t at = 0, size = 0;  // where the container lies in `held`; empty when the channel ended
    std::string_view bytes() const { return std::string_view(held).substr(at, size); }
  };
  Container NextContainer() {
    std::string gathered;
    for (;;) {
      std::optional<std::string> m = NextMessage();
      if (!m) return {};
      auto o = mirror_.OpenInPlace(*m);
      if (!o.ok()) return {};
      if (o->kind == e2eproto::kKindFragment) {
        gathered += o->plaintext;
        continue;
      }
      if (o->kind != e2eproto::kKindLogical && o->kind != e2eproto::kKindControl) continue;
      if (gathered.empty()) {
        const size_t at = static_cast<size_t>(o->plaintext.data() - m->data());
        return {o->kind, std::move(*m), at, o->plaintext.size()};
      }
      gathered += o->plaintext;
      const size_t n = gathered.size();
      return {o->kind, std::move(gathered), 0, n};
    }
  }

  // The next logical message; an empty frame when the channel ends.
  e2eproto::LogicalFrame Next() {
    auto f = e2eproto::DecodeLogicalFrame(NextContainer().bytes(), e2eproto::kDirectionServerToClient);
    return f.ok() ? std::move(*f) : e2eproto::LogicalFrame{};
  }

  // The body size of the next message, read from the container's layout (a
  // zero byte, the metadata length, the metadata, the body) without copying
  // the body out, as a client that streams it on would.
  size_t NextBodySize() { return BodySize(NextContainer().bytes()); }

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
      const Container c = NextContainer();
      if (c.size == 0 || c.kind == e2eproto::kKindControl) return body;  // the end of the stream, or a failure
      body += BodySize(c.bytes());
    }
  }

  std::shared_ptr<netadapter::WsConn> ws;

 private:
  static constexpr uint64_t kStream = 3;

  static size_t BodySize(std::string_view c) {
    if (c.size() < 5 || c[0] != 0) return 0;
    const size_t m = (size_t{static_cast<uint8_t>(c[1])} << 24) | (size_t{static_cast<uint8_t>(c[2])} << 16) |
                     (size_t{static_cast<uint8_t>(c[3])} << 8) | static_cast<uint8_t>(c[4]);
    return m > c.size() - 5 ? 0 : c.size() - 5 - m;
  }

  void Send(uint64_t stream, const e2eproto::LogicalFrame& f) {
    auto c = e2eproto::EncodeLogicalFrame(f, e2eproto::kDirectionClientToServer);
    (void)ws->WriteMessage(netadapter::MessageType::kBinary, mirror_.Seal(e2eproto::kKindLogical, stream, *c));
  }

  // The receiving thread: queues each message (nullopt for the end), at
  // most kInbox waiting; each side is woken only when it waits.
  void Receive() {
    for (;;) {
      auto m = ws->ReadMessage();
      std::optional<std::string> data;
      if (m.ok()) data = std::move(m->data);
      const bool end = !data;
      bool wake;
      {
        std::unique_lock lock(mu_);
        while (inbox_.size() >= kInbox && !stopping_) {
          receiverWaits_ = true;
          room_.wait(lock);
          receiverWaits_ = false;
        }
        if (stopping_) return;
        inbox_.push_back(std::move(data));
        queued_.fetch_add(1, std::memory_order_release);
        wake = openerWaits_;
      }
      if (wake) ready_.notify_one();
      if (end) return;
    }
  }

  // The next message received; nullopt once the channel has ended. Waits
  // briefly without sleeping first, so that a lone message (a round trip)
  // does not pay for the opener's wake-up.
  std::optional<std::string> NextMessage() {
    if (!split_) {
      auto m = ws->ReadMessage();
      if (!m.ok()) return std::nullopt;
      return std::move(m->data);
    }
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (int i = 0; queued_.load(std::memory_order_acquire) == 0; ++i) {
      if (i % 64 == 63 && std::chrono::steady_clock::now() > spin_until) break;
      __builtin_ia32_pause();
    }
    std::optional<std::string> m;
    bool wake;
    {
      std::unique_lock lock(mu_);
      while (inbox_.empty()) {
        openerWaits_ = true;
        ready_.wait(lock);
        openerWaits_ = false;
      }
      if (!inbox_.front()) return std::nullopt;  // the end stays queued for later calls
      m = std::move(inbox_.front());
      inbox_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
      wake = receiverWaits_;
    }
    if (wake) room_.notify_one();
    return m;
  }

  static constexpr size_t kInbox = 4;
  const bool split_;
  testing::E2EPhone mirror_{std::string(32, '\x07'), std::string(16, '\x01')};
  std::thread receiver_;
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<std::optional<std::string>> inbox_;  // guarded by mu_
  std::atomic<size_t> queued_{0};                 // inbox_.size(), for waiting without the lock
  bool stopping_ = false;                         // guarded by mu_
  bool receiverWaits_ = false, openerWaits_ = false;  // guarded by mu_
};

}  // namespace corvanta::bench
