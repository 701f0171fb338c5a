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
  base::Result<e2eproto::Frame> f = e2eproto::DecodeFrame(frame);
  if (!f) return f.error();
  base::Result<std::string> plain = OpenFrame(f->Version, f->Kind, f->Direction, f->StreamID, f->Counter, f->Ciphertext);
  if (!plain) return plain.error();
  return Opened{std::move(*f), std::move(*plain)};
}

base::Result<Crypto::Sealed> Crypto::Seal(uint8_t kind, uint64_t stream_id, std::string_view plaintext) {
  base::Result<e2eproto::SealedFrame> sealed = e2eproto::SealFrame(
      e2eproto::kDirectionServerToClient, kind, stream_id, send_next_, plaintext, schedule_, server_fingerprint_);
  if (!sealed) return sealed.error();
  ++send_next_;
  e2eproto::Frame& f = sealed->Frame;
  base::Result<std::string> encoded = e2eproto::EncodeFrame(f.Version, f.Kind, f.Direction, f.StreamID, f.Counter,
                                                            f.Ciphertext);
  if (!encoded) return encoded.error();
  return Sealed{std::move(f), std::move(*encoded)};
}

}  // namespace corvanta::relayagent::e2egateway
