#include "server/internal/relayagent/e2egateway/crypto.h"

#include "server/internal/relayagent/e2egateway/errors.h"

namespace corvanta::relayagent::e2egateway {

base::Result<size_t> Crypto::openInPlace(const e2eproto::Frame& h, std::span<char> sealed) {
  if (h.Direction != e2eproto::kDirectionClientToServer) return ErrInvalidDirection;
  if (h.Counter < receive_next_) return e2eproto::ErrReplay;
  if (h.Counter > receive_next_) return e2eproto::ErrCounterRollback;
  base::Result<size_t> n = e2eproto::OpenFrameInPlace(h.Version, h.Kind, h.Direction, h.StreamID, h.Counter, sealed,
                                                      schedule_, server_fingerprint_);
  if (!n) {
    // Nothing has authenticated yet: the client holds other keys.
    if (receive_next_ == 0 && n.error() == e2eproto::ErrAEADFailure) return e2eproto::ErrWrongClientKey;
    return n.error();
  }
  ++receive_next_;
  return n;
}

base::Result<std::string> Crypto::OpenFrame(uint8_t version, uint8_t kind, uint8_t direction, uint64_t stream_id,
                                            uint64_t counter, std::string_view ciphertext) {
  std::string out(ciphertext);
  base::Result<size_t> n = openInPlace({version, kind, direction, stream_id, counter, {}}, out);
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

base::Result<Crypto::Opened> Crypto::OpenEncoded(std::string_view frame) {
  base::Result<e2eproto::FrameView> f = e2eproto::DecodeFrameView(frame);
  if (!f) return f.error();
  const e2eproto::Frame& h = f->Header;
  base::Result<std::string> plain = OpenFrame(h.Version, h.Kind, h.Direction, h.StreamID, h.Counter, f->Ciphertext);
  if (!plain) return plain.error();
  return Opened{std::move(f->Header), std::move(*plain)};
}

base::Result<Crypto::OpenedView> Crypto::OpenEncodedInPlace(std::span<char> frame) {
  base::Result<e2eproto::FrameView> f = e2eproto::DecodeFrameView(std::string_view(frame.data(), frame.size()));
  if (!f) return f.error();
  const size_t at = static_cast<size_t>(f->Ciphertext.data() - frame.data());
  base::Result<size_t> n = openInPlace(f->Header, frame.subspan(at, f->Ciphertext.size()));
  if (!n) return n.error();
  return OpenedView{std::move(f->Header), std::string_view(frame.data() + at, *n)};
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
