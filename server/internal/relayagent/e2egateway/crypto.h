// The frame crypto of one end-to-end session: seals every outbound frame
// (server-to-client, counters from 0) and opens every inbound one
// (client-to-server), accepting only the exact next counter.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "server/internal/e2eproto/e2eproto.h"

namespace corvanta::relayagent::e2egateway {

// No lock: the session's reader opens one frame at a time and its writer
// seals one at a time (each may pass the work between two threads, but only
// through a hand-off that orders them), so each counter has one user at a
// time.
class Crypto {
 public:
  Crypto(e2eproto::KeySchedule schedule, std::string server_fingerprint)
      : schedule_(std::move(schedule)), server_fingerprint_(std::move(server_fingerprint)) {}

  // The plaintext of the next inbound frame. "invalid_direction" unless the
  // direction is 0; "replay" / "counter_rollback" for a counter below / above
  // the expected one; "wrong_client_key" when the very first frame does not
  // authenticate. A failed frame does not advance the counter.
  base::Result<std::string> OpenFrame(uint8_t version, uint8_t kind, uint8_t direction, uint64_t stream_id,
                                      uint64_t counter, std::string_view ciphertext);

  struct Opened {
    e2eproto::Frame Frame;  // the header fields; Ciphertext is left empty
    std::string Plaintext;
  };
  // Decodes and opens one whole inbound frame.
  base::Result<Opened> OpenEncoded(std::string_view frame);
  struct OpenedView {
    e2eproto::Frame Frame;  // the header fields; Ciphertext is left empty
    std::string_view Plaintext;  // inside the frame's bytes
  };
  // As OpenEncoded, deciphering where the frame lies.
  base::Result<OpenedView> OpenEncodedInPlace(std::span<char> frame);

  struct Sealed {
    e2eproto::Frame Frame;  // the header fields; the ciphertext is in Encoded
    std::string Encoded;    // 23 + plaintext + 16 bytes
  };
  // Seals the next outbound frame straight into its encoded form. A failure
  // leaves the counter unused.
  base::Result<Sealed> Seal(uint8_t kind, uint64_t stream_id, std::string_view plaintext);

  // A copy of the transcript hash (the HKDF salt), for the session security record.
  std::string transcriptHash() const { return schedule_.HKDFSalt; }

 private:
  // The counter checks and the open of OpenFrame, deciphering `sealed` in
  // place; the plaintext's length.
  base::Result<size_t> openInPlace(const e2eproto::Frame& h, std::span<char> sealed);

  const e2eproto::KeySchedule schedule_;
  const std::string server_fingerprint_;
  uint64_t receive_next_ = 0;  // reader only
  uint64_t send_next_ = 0;     // writer only
};

}  // namespace corvanta::relayagent::e2egateway
