#include "testing/e2e_phone.h"

#include <stdexcept>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

namespace corvanta::testing {

namespace {

using base::encoding::AppendUint16;
using base::encoding::AppendUint32;
using base::encoding::AppendUint64;

// Labels, each written after its length as 2 bytes.
constexpr std::string_view kFrameLabel = "corvanta.e2e.v2";
constexpr std::string_view kIdentityLabel = "corvanta.e2e.v1 server identity";
constexpr std::string_view kTranscriptLabel = "corvanta.e2e.v2 transcript";
constexpr std::string_view kKeyLabel = "corvanta.e2e.v2 key schedule";

std::string Labelled(std::string_view label) {
  std::string out;
  AppendUint16(out, static_cast<uint16_t>(label.size()));
  out += label;
  return out;
}

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

std::string MustOk(base::Result<std::string> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  return std::move(r).value();
}

std::string FrameNonce(std::string_view base, uint64_t counter) {
  std::string nonce(base);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<char>(nonce[4 + i] ^ static_cast<char>(counter >> (56 - 8 * i)));
  return nonce;
}

std::string FrameAD(std::string_view fingerprint, uint8_t kind, uint8_t direction, uint64_t stream_id,
                    uint64_t counter) {
  std::string ad = Labelled(kFrameLabel);
  ad += fingerprint;
  ad += '\x01';
  ad += static_cast<char>(kind);
  ad += static_cast<char>(direction);
  AppendUint64(ad, stream_id);
  AppendUint64(ad, counter);
  return ad;
}

}  // namespace

std::string E2EStringFields(const std::vector<std::pair<int, std::string>>& fields) {
  std::string out;
  for (const auto& [number, value] : fields) {
    out += Varint(static_cast<uint64_t>(number) << 3 | 2);  // length-delimited
    out += Varint(value.size());
    out += value;
  }
  return out;
}

E2EPhone::E2EPhone(std::string ephemeral_private_key, std::string client_nonce)
    : ephemeral_private_(std::move(ephemeral_private_key)), client_nonce_(std::move(client_nonce)) {
  ephemeral_public_ = MustOk(base::crypto::X25519PublicKey(ephemeral_private_));
}

std::string E2EPhone::Hello(std::string_view pin, const std::vector<std::string>& extensions, std::string_view cvrid) {
  return HelloWithKey(ephemeral_public_, pin, extensions, cvrid);
}

std::string E2EPhone::HelloWithKey(std::string_view ephemeral_public, std::string_view pin,
                                   const std::vector<std::string>& extensions, std::string_view cvrid) {
  std::vector<std::pair<int, std::string>> fields;
  if (!cvrid.empty()) fields.emplace_back(1, std::string(cvrid));
  for (const auto& e : extensions) fields.emplace_back(2, e);
  const std::string caps = E2EStringFields(fields);
  std::string hello;
  hello += '\x02';
  hello += '\x00';
  hello += ephemeral_public;
  hello += client_nonce_;
  hello += pin;
  AppendUint32(hello, static_cast<uint32_t>(caps.size()));
  hello += caps;
  pin_ = std::string(pin);
  client_hello_ = hello;
  return hello;
}

base::Error E2EPhone::Finish(std::string_view sh) {
  if (sh.size() < 150 || sh[0] != 2 || sh[1] != 0) return base::New("phone: malformed server hello");
  const size_t m = base::encoding::Uint32(sh.substr(146));
  if (sh.size() != 150 + m) return base::New("phone: server hello length");
  const std::string_view server_static = sh.substr(2, 32);
  const std::string_view server_ephemeral = sh.substr(34, 32);
  const std::string_view fingerprint = sh.substr(82, 32);
  const std::string_view claimed_hash = sh.substr(114, 32);
  server_fingerprint_ = base::crypto::Sha256(Labelled(kIdentityLabel) + std::string(server_static));
  if (server_fingerprint_ != fingerprint || server_fingerprint_ != pin_) {
    return base::New("phone: server key does not match the pin");
  }
  std::string transcript = Labelled(kTranscriptLabel);
  AppendUint32(transcript, static_cast<uint32_t>(client_hello_.size()));
  transcript += client_hello_;
  AppendUint32(transcript, static_cast<uint32_t>(sh.size() - 32));
  transcript += sh.substr(0, 114);
  transcript += sh.substr(146);
  transcript_hash_ = base::crypto::Sha256(transcript);
  if (transcript_hash_ != claimed_hash) return base::New("phone: transcript hash mismatch");
  base::Result<std::string> ee = base::crypto::X25519(ephemeral_private_, server_ephemeral);
  base::Result<std::string> es = base::crypto::X25519(ephemeral_private_, server_static);
  if (!ee || !es) return base::New("phone: key agreement failed");
  base::Result<std::string> okm =
      base::crypto::HkdfSha256(*ee + *es, transcript_hash_, Labelled(kKeyLabel) + pin_, 88);
  if (!okm) return okm.error();
  c2s_key_ = okm->substr(0, 32);
  s2c_key_ = okm->substr(32, 32);
  c2s_nonce_base_ = okm->substr(64, 12);
  s2c_nonce_base_ = okm->substr(76, 12);
  server_capabilities_ = std::string(sh.substr(150));
  send_next_ = receive_next_ = 0;
  return {};
}

std::string E2EPhone::Seal(uint8_t kind, uint64_t stream_id, std::string_view plaintext) {
  return SealRaw(kind, 0, stream_id, send_next_++, plaintext);
}

std::string E2EPhone::SealRaw(uint8_t kind, uint8_t direction, uint64_t stream_id, uint64_t counter,
                              std::string_view plaintext) {
  const bool s2c = direction == 1;
  std::string ciphertext;
  base::Error err = base::crypto::ChaCha20Poly1305SealAppend(
      ciphertext, s2c ? s2c_key_ : c2s_key_, FrameNonce(s2c ? s2c_nonce_base_ : c2s_nonce_base_, counter),
      plaintext, FrameAD(server_fingerprint_, kind, direction, stream_id, counter));
  if (err) throw std::runtime_error(err.Message());
  std::string frame;
  frame += '\x01';
  frame += static_cast<char>(kind);
  frame += static_cast<char>(direction);
  AppendUint64(frame, stream_id);
  AppendUint64(frame, counter);
  AppendUint32(frame, static_cast<uint32_t>(ciphertext.size()));
  frame += ciphertext;
  return frame;
}

base::Result<E2EPhone::OpenedView> E2EPhone::frameHeader(std::string_view frame) const {
  if (frame.size() < 39 || frame[0] != 1 || frame[2] != 1) return base::New("phone: malformed frame");
  if (base::encoding::Uint32(frame.substr(19)) != frame.size() - 23) return base::New("phone: frame length");
  OpenedView out;
  out.kind = static_cast<uint8_t>(frame[1]);
  out.stream_id = base::encoding::Uint64(frame.substr(3));
  out.counter = base::encoding::Uint64(frame.substr(11));
  if (out.counter != receive_next_) return base::New("phone: out-of-order counter");
  return out;
}

base::Result<E2EPhone::Opened> E2EPhone::Open(std::string_view frame) {
  base::Result<OpenedView> h = frameHeader(frame);
  if (!h) return h.error();
  base::Result<std::string> plain = base::crypto::ChaCha20Poly1305Open(
      s2c_key_, FrameNonce(s2c_nonce_base_, h->counter), frame.substr(23),
      FrameAD(server_fingerprint_, h->kind, 1, h->stream_id, h->counter));
  if (!plain) return plain.error();
  ++receive_next_;
  return Opened{h->kind, h->stream_id, h->counter, std::move(*plain)};
}

base::Result<E2EPhone::OpenedView> E2EPhone::OpenInPlace(std::span<char> frame) {
  base::Result<OpenedView> h = frameHeader(std::string_view(frame.data(), frame.size()));
  if (!h) return h.error();
  base::Result<size_t> n = base::crypto::ChaCha20Poly1305OpenInPlace(
      s2c_key_, FrameNonce(s2c_nonce_base_, h->counter), frame.subspan(23),
      FrameAD(server_fingerprint_, h->kind, 1, h->stream_id, h->counter));
  if (!n) return n.error();
  ++receive_next_;
  h->plaintext = std::string_view(frame.data() + 23, *n);
  return h;
}

}  // namespace corvanta::testing
