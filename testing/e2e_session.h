// Drives a gateway session the way the /e2e endpoint does, without any
// WebSocket: the phone mirror's frames go in through string readers
// (ReadInboundEncoded, DispatchEncoded, release), and the test plays the
// writer, taking frames from NextOutbound, releasing them as written and
// opening them with the phone mirror.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/relayagent/e2egateway/session.h"
#include "testing/e2e_phone.h"

namespace corvanta::testing {

// One message held in a string, read in chunks of at most `chunk` bytes; it
// announces `announced` bytes in all (less what was read), true or not.
class StringMessageReader final : public relayagent::e2egateway::MessageReader {
 public:
  explicit StringMessageReader(std::string data, size_t chunk = 1 << 30, size_t announced = 0)
      : data_(std::move(data)), chunk_(chunk), announced_(announced) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  uint64_t SizeHint() const override { return announced_ > pos_ ? announced_ - pos_ : 0; }

 private:
  std::string data_;
  size_t chunk_;
  size_t announced_;
  size_t pos_ = 0;
};

// A frame the session sent, as the phone opened it.
struct E2EReceived {
  uint8_t kind = 0;
  uint64_t stream_id = 0;
  size_t frame_size = 0;  // the sealed frame's length
  std::string plaintext;
  // The decoded container of a logical or control frame.
  std::optional<e2eproto::LogicalFrame> logical;
};

class E2ESessionHarness {
 public:
  // `cfg.Identity` is filled in; `cfg.Budget` is the harness's own budget.
  explicit E2ESessionHarness(relayagent::e2egateway::SessionConfig cfg = {});
  // Closes the session.
  ~E2ESessionHarness();

  relayagent::e2egateway::Session& session() { return *session_; }
  const std::shared_ptr<relayagent::e2egateway::Session>& session_ptr() { return session_; }
  E2EPhone& phone() { return phone_; }
  relayagent::e2egateway::ProcessBudget& budget() { return budget_; }
  const relayagent::e2eidentity::Identity& identity() const { return identity_; }

  // The hello through ReadBoundedMessage and Handshake, then the phone's check.
  base::Error Handshake(const std::vector<std::string>& extensions = {"auth_capability_v1",
                                                                      "terminal_ws_capability_v1"});
  // Handshake, then a device proof on stream 1 that the gateway's fake
  // authenticator accepts; an error unless the answer has status 200.
  base::Error HandshakeAndAuthenticate(const std::string& device_id);
  // Seals one frame and dispatches it as the endpoint's reader would (frame
  // limit 4 MiB).
  base::Error Send(uint8_t kind, uint64_t stream_id, std::string_view plaintext);
  base::Error SendLogical(uint64_t stream_id, const e2eproto::LogicalFrame& frame);
  // Dispatches raw frame bytes (read through ReadInboundEncoded first).
  base::Error SendFrame(const std::string& frame);

  // The next frame, waiting up to 10 s of real time.
  base::Result<E2EReceived> Next();
  // The next logical or control message, its fragments gathered (as the
  // phone does); heartbeat frames are skipped.
  base::Result<E2EReceived> NextMessage();
  // The next frame only when one is ready now; "context canceled" otherwise.
  base::Result<E2EReceived> TryNext();
  // Frames NextOutbound returns without being written or released yet.
  base::Result<std::pair<E2EReceived, relayagent::e2egateway::Release>> NextHeld();

  struct Counts {
    int64_t session_bytes = 0, session_work = 0, process_bytes = 0, process_work = 0;
    bool operator==(const Counts&) const = default;
  };
  // Closes the session and reports what the budgets still count.
  Counts CloseAndCount();

 private:
  base::Result<E2EReceived> Open(const std::string& frame);
  base::Result<std::pair<E2EReceived, relayagent::e2egateway::Release>> NextWith(const base::Context& ctx);

  relayagent::e2egateway::ProcessBudget budget_;
  relayagent::e2eidentity::Identity identity_;
  E2EPhone phone_;
  std::shared_ptr<relayagent::e2egateway::Session> session_;
};

}  // namespace corvanta::testing
