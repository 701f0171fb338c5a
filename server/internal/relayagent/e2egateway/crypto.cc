#include "server/internal/relayagent/e2egateway/crypto.h"

#include "server/internal/relayagent/e2egateway/errors.h"

namespace corvanta::relayagent::e2egateway {

base::Result<std::string> Crypto::OpenFrame(uint8_t version, uint8_t kind, uint8_t direction, uint64_t stream_id,
                                            uint64_t counter, std::string_view ciphertext) {
  if (direction != e2eproto::kDirectionClientToServer) return ErrInvalidDirection;
  if (counter < receive_next_) return e2eproto::ErrReplay;
  if (counter > receive_next_) return e2eproto::ErrCounterRollback;
  base::Result<std::string> plain =
      e2eproto::OpenFrame(version, kind, direction, stream_id, counter, ciphertext, schedule_, server_fingerprint_);
  if (!plain) {
    // Nothing has authenticated yet: the client holds other keys.
    if (receive_next_ == 0 && plain.error() == e2eproto::ErrAEADFailure) return e2eproto::ErrWrongClientKey;
    return plain.error();
  }
  ++receive_next_;
  return plain;
}

base::Result<Crypto::Opened> Crypto::OpenEncoded(std::string_view frame) {
  base::Result<e2eproto::FrameView> f = e2eproto::DecodeFrameView(frame);
  if (!f) return f.error();
  const e2eproto::Frame& h = f->Header;
  base::Result<std::string> plain = OpenFrame(h.Version, h.Kind, h.Direction, h.StreamID, h.Counter, f->Ciphertext);
  if (!plain) return plain.error();
  return Opened{std::move(f->Header), std::move(*plain)};
}

base::Result<Crypto::Sealed> Crypto::Seal(uint8_t kind, uint64_t stream_id, std::string_view plaintext) {
  base::Result<std::string> encoded = e2eproto::SealEncodedFrame(e2eproto::kDirectionServerToClient, kind, stream_id,
                                                                 send_next_, plaintext, schedule_, server_fingerprint_);
  if (!encoded) return encoded.error();
  const e2eproto::Frame f{e2eproto::kFrameVersion, kind, e2eproto::kDirectionServerToClient, stream_id, send_next_, {}};
  ++send_next_;
  return Sealed{f, std::move(*encoded)};
}

}  // namespace corvanta::relayagent::e2egateway
