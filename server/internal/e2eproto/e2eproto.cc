#include "server/internal/e2eproto/e2eproto.h"

#include <cstring>
#include <limits>

#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "server/internal/wirepb/codec.h"
#include "server/internal/wirepb/e2e.pb.h"

namespace corvanta::e2eproto {

namespace {

namespace wire = corvanta::wire;
using base::encoding::AppendUint16;
using base::encoding::AppendUint32;
using base::encoding::AppendUint64;
using base::encoding::Uint32;
using base::encoding::Uint64;

// Domain-separation labels, each written after its length as 2 bytes.
constexpr std::string_view kFrameLabel = "corvanta.e2e.v2";
constexpr std::string_view kIdentityLabel = "corvanta.e2e.v1 server identity";
constexpr std::string_view kTranscriptLabel = "corvanta.e2e.v2 transcript";
constexpr std::string_view kKeyScheduleLabel = "corvanta.e2e.v2 key schedule";

constexpr size_t kTranscriptHashOffset = 114;
constexpr size_t kHKDFOutputSize = 2 * kKeySize + 2 * kNonceSize;

void AppendLabel(std::string& out, std::string_view label) {
  AppendUint16(out, static_cast<uint16_t>(label.size()));
  out.append(label);
}

base::Error requireLen(std::string_view name, std::string_view b, size_t want) {
  if (b.size() == want) return {};
  return base::Errorf("%s length = %d, want %d", name, b.size(), want);
}

// The frame fields that the additional data and the nonce cover.
struct Header {
  uint8_t version, kind, direction;
  uint64_t stream_id, counter;
};

base::Result<std::string> HeaderAdditionalData(std::string_view server_fingerprint, const Header& h) {
  if (h.version != kFrameVersion) return ErrVersionMismatch;
  if (base::Error err = requireLen("server_fingerprint", server_fingerprint, kFingerprintSize)) return err;
  std::string ad;
  ad.reserve(kAdditionalDataSize);
  AppendLabel(ad, kFrameLabel);
  ad.append(server_fingerprint);
  ad += static_cast<char>(h.version);
  ad += static_cast<char>(h.kind);
  ad += static_cast<char>(h.direction);
  AppendUint64(ad, h.stream_id);
  AppendUint64(ad, h.counter);
  return ad;
}

// The key and nonce base of a direction.
struct DirectionKeys {
  std::string_view key, nonce_base;
};

base::Result<DirectionKeys> KeysFor(uint8_t direction, const KeySchedule& s) {
  if (direction == kDirectionClientToServer) return DirectionKeys{s.ClientToServerKey, s.ClientToServerNonceBase};
  if (direction == kDirectionServerToClient) return DirectionKeys{s.ServerToClientKey, s.ServerToClientNonceBase};
  return base::New("invalid direction");
}

// Capabilities and metadata between the plain structs and the wire messages.

E2EClientHelloCapabilities FromWire(const wire::E2EClientHelloCapabilities& m) {
  return {m.cvrid(), {m.extensions().begin(), m.extensions().end()}};
}

wire::E2EServerHelloCapabilities ToWire(const E2EServerHelloCapabilities& c) {
  wire::E2EServerHelloCapabilities m;
  m.set_handshake_authenticated(c.HandshakeAuthenticated);
  if (c.AuthCapability) {
    auto* auth = m.mutable_auth_capability();
    auth->set_identity_fingerprint(c.AuthCapability->IdentityFingerprint);
    for (const auto& s : c.AuthCapability->AuthSchemes) auth->add_auth_schemes(s);
  }
  if (c.TerminalWsCapability) {
    auto* term = m.mutable_terminal_ws_capability();
    for (const auto& p : c.TerminalWsCapability->Protocols) term->add_protocols(p);
    term->set_preferred(c.TerminalWsCapability->Preferred);
  }
  return m;
}

wire::E2ELogicalMetadata ToWire(const E2ELogicalMetadata& md) {
  wire::E2ELogicalMetadata m;
  m.set_type(static_cast<wire::E2ELogicalType>(md.Type));
  m.set_id(md.Id);
  m.set_token(md.Token);
  m.set_auth_scheme(md.AuthScheme);
  m.set_device_id(md.DeviceId);
  m.set_device_token(md.DeviceToken);
  m.set_proof(md.Proof);
  m.set_device_public_key(md.DevicePublicKey);
  m.set_device_label(md.DeviceLabel);
  m.set_pairing_code(md.PairingCode);
  m.set_principal(md.Principal);
  m.set_code(md.Code);
  m.set_method(md.Method);
  m.set_path(md.Path);
  for (const auto& h : md.Headers) {
    auto* header = m.add_headers();
    header->set_name(h.Name);
    for (const auto& v : h.Values) header->add_values(v);
  }
  m.set_status(md.Status);
  m.set_stream(md.Stream);
  m.set_message_type(md.MessageType);
  m.set_close_code(md.CloseCode);
  m.set_close_reason(md.CloseReason);
  m.set_queue_depth(md.QueueDepth);
  m.set_body_present(md.BodyPresent);
  return m;
}

E2ELogicalMetadata FromWire(const wire::E2ELogicalMetadata& m) {
  E2ELogicalMetadata md;
  md.Type = static_cast<E2ELogicalType>(m.type());
  md.Id = m.id();
  md.Token = m.token();
  md.AuthScheme = m.auth_scheme();
  md.DeviceId = m.device_id();
  md.DeviceToken = m.device_token();
  md.Proof = m.proof();
  md.DevicePublicKey = m.device_public_key();
  md.DeviceLabel = m.device_label();
  md.PairingCode = m.pairing_code();
  md.Principal = m.principal();
  md.Code = m.code();
  md.Method = m.method();
  md.Path = m.path();
  md.Headers.reserve(m.headers_size());
  for (const auto& h : m.headers()) md.Headers.push_back({h.name(), {h.values().begin(), h.values().end()}});
  md.Status = m.status();
  md.Stream = m.stream();
  md.MessageType = m.message_type();
  md.CloseCode = m.close_code();
  md.CloseReason = m.close_reason();
  md.QueueDepth = m.queue_depth();
  md.BodyPresent = m.body_present();
  return md;
}

}  // namespace

namespace {

void AppendFrameHeader(std::string& out, uint8_t version, uint8_t kind, uint8_t direction, uint64_t stream_id,
                       uint64_t counter, size_t cipher_len) {
  out += static_cast<char>(version);
  out += static_cast<char>(kind);
  out += static_cast<char>(direction);
  AppendUint64(out, stream_id);
  AppendUint64(out, counter);
  AppendUint32(out, static_cast<uint32_t>(cipher_len));
}

}  // namespace

base::Result<std::string> EncodeFrame(uint8_t version, uint8_t kind, uint8_t direction, uint64_t stream_id,
                                      uint64_t counter, std::string_view ciphertext) {
  if (version != kFrameVersion) return ErrVersionMismatch;
  if (ciphertext.size() > std::numeric_limits<uint32_t>::max()) return base::New("ciphertext too large");
  std::string out;
  out.reserve(kFrameHeaderSize + ciphertext.size());
  AppendFrameHeader(out, version, kind, direction, stream_id, counter, ciphertext.size());
  out.append(ciphertext);
  return out;
}

base::Result<size_t> EncodedFrameSize(std::string_view frame_prefix) {
  if (frame_prefix.size() < kFrameHeaderSize) return base::New("frame too short");
  if (static_cast<uint8_t>(frame_prefix[0]) != kFrameVersion) return ErrVersionMismatch;
  return kFrameHeaderSize + size_t{Uint32(frame_prefix.substr(19))};
}

base::Result<FrameView> DecodeFrameView(std::string_view frame) {
  base::Result<size_t> size = EncodedFrameSize(frame);
  if (!size) return size.error();
  if (*size != frame.size()) return base::New("cipher_len mismatch");
  FrameView v;
  v.Header.Version = static_cast<uint8_t>(frame[0]);
  v.Header.Kind = static_cast<uint8_t>(frame[1]);
  v.Header.Direction = static_cast<uint8_t>(frame[2]);
  v.Header.StreamID = Uint64(frame.substr(3));
  v.Header.Counter = Uint64(frame.substr(11));
  v.Ciphertext = frame.substr(kFrameHeaderSize);
  return v;
}

base::Result<Frame> DecodeFrame(std::string_view frame) {
  base::Result<FrameView> v = DecodeFrameView(frame);
  if (!v) return v.error();
  v->Header.Ciphertext.assign(v->Ciphertext);
  return std::move(v->Header);
}

base::Result<std::string> AdditionalData(std::string_view server_fingerprint, const Frame& frame) {
  return HeaderAdditionalData(server_fingerprint,
                              {frame.Version, frame.Kind, frame.Direction, frame.StreamID, frame.Counter});
}

std::string Nonce(std::string_view nonce_base, uint64_t counter) {
  std::string nonce(kNonceSize, '\0');
  std::memcpy(nonce.data(), nonce_base.data(), std::min(nonce_base.size(), kNonceSize));
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<char>(nonce[4 + i] ^ static_cast<char>(counter >> (56 - 8 * i)));
  return nonce;
}

base::Result<ClientHello> DecodeClientHello(std::string_view hello) {
  if (hello.empty()) return ErrInvalidHello;
  if (static_cast<uint8_t>(hello[0]) != kHelloVersion) return ErrVersionMismatch;
  if (hello.size() < kClientHelloFixedSize || hello[1] != 0) return ErrInvalidHello;
  const size_t m = Uint32(hello.substr(82));
  if (m > kMaxCapabilitiesBytes || hello.size() != kClientHelloFixedSize + m) return ErrInvalidHello;
  wire::E2EClientHelloCapabilities caps;
  if (wirepb::Unmarshal(hello.substr(kClientHelloFixedSize), &caps)) return ErrInvalidHello;
  ClientHello out;
  out.ClientEphemeralPublicKey.assign(hello.substr(2, kKeySize));
  out.ClientNonce.assign(hello.substr(34, kHelloNonceSize));
  out.PinnedServerFingerprint.assign(hello.substr(50, kFingerprintSize));
  out.Capabilities = FromWire(caps);
  return out;
}

base::Result<std::string> EncodeServerHello(const ServerHello& hello) {
  if (hello.ServerStaticPublicKey.size() != kKeySize || hello.ServerEphemeralPublicKey.size() != kKeySize ||
      hello.ServerFingerprint.size() != kFingerprintSize || hello.ServerNonce.size() != kHelloNonceSize ||
      (!hello.TranscriptHash.empty() && hello.TranscriptHash.size() != base::crypto::kSha256Size)) {
    return ErrInvalidHello;
  }
  base::Result<std::string> caps = wirepb::Marshal(ToWire(hello.Capabilities));
  if (!caps || caps->size() > kMaxCapabilitiesBytes) return ErrInvalidHello;
  std::string out;
  out.reserve(kServerHelloFixedSize + caps->size());
  out += static_cast<char>(kHelloVersion);
  out += '\0';
  out += hello.ServerStaticPublicKey;
  out += hello.ServerEphemeralPublicKey;
  out += hello.ServerNonce;
  out += hello.ServerFingerprint;
  if (hello.TranscriptHash.empty()) {
    out.append(base::crypto::kSha256Size, '\0');
  } else {
    out += hello.TranscriptHash;
  }
  AppendUint32(out, static_cast<uint32_t>(caps->size()));
  out += *caps;
  return out;
}

base::Error SetServerHelloTranscriptHash(std::string& server_hello, std::string_view hash) {
  if (server_hello.size() < kServerHelloFixedSize || hash.size() != base::crypto::kSha256Size) {
    return ErrInvalidHello;
  }
  server_hello.replace(kTranscriptHashOffset, hash.size(), hash);
  return {};
}

base::Result<std::string> HelloTranscriptInput(std::string_view client_hello, std::string_view server_hello) {
  if (client_hello.size() < kClientHelloFixedSize || server_hello.size() < kServerHelloFixedSize) {
    return ErrInvalidHello;
  }
  // The server hello's own hash field (32 bytes) is left out, so the hash can
  // be computed before it is written in.
  constexpr size_t kHashEnd = kTranscriptHashOffset + base::crypto::kSha256Size;
  std::string in;
  in.reserve(2 + kTranscriptLabel.size() + 8 + client_hello.size() + server_hello.size() - 32);
  AppendLabel(in, kTranscriptLabel);
  AppendUint32(in, static_cast<uint32_t>(client_hello.size()));
  in.append(client_hello);
  AppendUint32(in, static_cast<uint32_t>(server_hello.size() - base::crypto::kSha256Size));
  in.append(server_hello.substr(0, kTranscriptHashOffset));
  in.append(server_hello.substr(kHashEnd));
  return in;
}

base::Result<std::string> TranscriptHash(std::string_view client_hello, std::string_view server_hello) {
  base::Result<std::string> in = HelloTranscriptInput(client_hello, server_hello);
  if (!in) return in.error();
  return base::crypto::Sha256(*in);
}

std::string ServerFingerprint(std::string_view server_static_public_key) {
  std::string in;
  AppendLabel(in, kIdentityLabel);
  in.append(server_static_public_key);
  return base::crypto::Sha256(in);
}

base::Error CheckPinnedFingerprint(std::string_view server_static_public_key, std::string_view pinned_fingerprint) {
  if (pinned_fingerprint.empty()) return ErrMissingPin;
  if (ServerFingerprint(server_static_public_key) != pinned_fingerprint) return ErrWrongServerKey;
  return {};
}

base::Result<std::string> PublicKeyFromPrivate(std::string_view private_key) {
  return base::crypto::X25519PublicKey(private_key);
}

std::string KeyScheduleInfo(std::string_view pinned_server_fingerprint) {
  std::string info;
  info.reserve(2 + kKeyScheduleLabel.size() + pinned_server_fingerprint.size());
  AppendLabel(info, kKeyScheduleLabel);
  info.append(pinned_server_fingerprint);
  return info;
}

base::Result<KeySchedule> DeriveServerKeys(const ServerKeyInput& input) {
  using base::crypto::ErrInvalidPrivateKey;
  using base::crypto::ErrInvalidPublicKey;
  if (input.ServerEphemeralPrivateKey.size() != kKeySize) {
    return base::Errorf("server ephemeral private: %w", ErrInvalidPrivateKey);
  }
  if (input.ServerStaticPrivateKey.size() != kKeySize) {
    return base::Errorf("server static private: %w", ErrInvalidPrivateKey);
  }
  if (input.ClientEphemeralPublicKey.size() != kKeySize) {
    return base::Errorf("client ephemeral public: %w", ErrInvalidPublicKey);
  }
  base::Result<std::string> ee = base::crypto::X25519(input.ServerEphemeralPrivateKey, input.ClientEphemeralPublicKey);
  if (!ee) return base::Errorf("ee: %w", ee.error());
  base::Result<std::string> es = base::crypto::X25519(input.ServerStaticPrivateKey, input.ClientEphemeralPublicKey);
  if (!es) return base::Errorf("es: %w", es.error());
  std::string info = KeyScheduleInfo(input.PinnedServerFingerprint);
  if (base::Error err = requireLen("transcript_hash", input.TranscriptHash, base::crypto::kSha256Size)) return err;
  base::Result<std::string> okm =
      base::crypto::HkdfSha256(*ee + *es, input.TranscriptHash, info, kHKDFOutputSize);
  if (!okm) return okm.error();
  std::string_view out = *okm;
  KeySchedule s;
  s.ClientToServerKey.assign(out.substr(0, kKeySize));
  s.ServerToClientKey.assign(out.substr(kKeySize, kKeySize));
  s.ClientToServerNonceBase.assign(out.substr(2 * kKeySize, kNonceSize));
  s.ServerToClientNonceBase.assign(out.substr(2 * kKeySize + kNonceSize, kNonceSize));
  s.HKDFSalt = input.TranscriptHash;
  s.HKDFInfo = std::move(info);
  return s;
}

base::Result<SealedFrame> SealFrame(uint8_t direction, uint8_t kind, uint64_t stream_id, uint64_t counter,
                                    std::string_view plaintext, const KeySchedule& schedule,
                                    std::string_view server_fingerprint) {
  base::Result<DirectionKeys> keys = KeysFor(direction, schedule);
  if (!keys) return keys.error();
  SealedFrame out;
  out.Nonce = Nonce(keys->nonce_base, counter);
  out.Frame = Frame{kFrameVersion, kind, direction, stream_id, counter, {}};
  base::Result<std::string> ad =
      HeaderAdditionalData(server_fingerprint, {kFrameVersion, kind, direction, stream_id, counter});
  if (!ad) return ad.error();
  out.AdditionalData = std::move(*ad);
  out.Frame.Ciphertext.reserve(plaintext.size() + kTagSize);
  if (base::Error err = base::crypto::ChaCha20Poly1305SealAppend(out.Frame.Ciphertext, keys->key, out.Nonce,
                                                                 plaintext, out.AdditionalData)) {
    return err;
  }
  return out;
}

base::Result<std::string> OpenFrame(uint8_t version, uint8_t kind, uint8_t direction, uint64_t stream_id,
                                    uint64_t counter, std::string_view ciphertext, const KeySchedule& schedule,
                                    std::string_view server_fingerprint) {
  std::string out(ciphertext);
  base::Result<size_t> n =
      OpenFrameInPlace(version, kind, direction, stream_id, counter, out, schedule, server_fingerprint);
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

base::Result<size_t> OpenFrameInPlace(uint8_t version, uint8_t kind, uint8_t direction, uint64_t stream_id,
                                      uint64_t counter, std::span<char> sealed, const KeySchedule& schedule,
                                      std::string_view server_fingerprint) {
  base::Result<DirectionKeys> keys = KeysFor(direction, schedule);
  if (!keys) return keys.error();
  base::Result<std::string> ad =
      HeaderAdditionalData(server_fingerprint, {version, kind, direction, stream_id, counter});
  if (!ad) return ad.error();
  return base::crypto::ChaCha20Poly1305OpenInPlace(keys->key, Nonce(keys->nonce_base, counter), sealed, *ad);
}

base::Result<std::string> SealEncodedFrame(uint8_t direction, uint8_t kind, uint64_t stream_id, uint64_t counter,
                                           std::string_view plaintext, const KeySchedule& schedule,
                                           std::string_view server_fingerprint) {
  base::Result<DirectionKeys> keys = KeysFor(direction, schedule);
  if (!keys) return keys.error();
  if (plaintext.size() > std::numeric_limits<uint32_t>::max() - kTagSize) return base::New("ciphertext too large");
  base::Result<std::string> ad =
      HeaderAdditionalData(server_fingerprint, {kFrameVersion, kind, direction, stream_id, counter});
  if (!ad) return ad.error();
  std::string out;
  out.reserve(kFrameHeaderSize + plaintext.size() + kTagSize);
  AppendFrameHeader(out, kFrameVersion, kind, direction, stream_id, counter, plaintext.size() + kTagSize);
  if (base::Error err = base::crypto::ChaCha20Poly1305SealAppend(out, keys->key, Nonce(keys->nonce_base, counter),
                                                                 plaintext, *ad)) {
    return err;
  }
  return out;
}

ContainerLimits LimitsFor(uint8_t direction) {
  if (direction == kDirectionClientToServer) {
    return {kInboundContainerLimit, kInboundBodyLimit, kMaxMetadataBytes};
  }
  if (direction == kDirectionServerToClient) {
    return {kOutboundContainerLimit, kOutboundContainerLimit, kMaxMetadataBytes};
  }
  return {0, 0, kMaxMetadataBytes};
}

base::Result<std::string> EncodeLogicalHeader(const E2ELogicalMetadata& md, bool body_present, uint8_t direction) {
  if (md.Type == E2ELogicalType::kUnspecified) return ErrInvalidLogicalContainer;
  wire::E2ELogicalMetadata m = ToWire(md);
  m.set_body_present(body_present);
  base::Result<std::string> bytes = wirepb::Marshal(m);
  if (!bytes) return ErrInvalidLogicalContainer;
  if (bytes->size() > LimitsFor(direction).Metadata) return ErrLogicalContainerTooLarge;
  std::string out;
  out.reserve(5 + bytes->size());
  out += '\0';
  AppendUint32(out, static_cast<uint32_t>(bytes->size()));
  out += *bytes;
  return out;
}

base::Error CheckLogicalSize(size_t header_size, size_t body_size, uint8_t direction) {
  const ContainerLimits limits = LimitsFor(direction);
  if (body_size > limits.Body || header_size + body_size > limits.Container) return ErrLogicalContainerTooLarge;
  return {};
}

base::Result<std::string> EncodeLogicalFrame(const E2ELogicalMetadata& md, std::optional<std::string_view> body,
                                             uint8_t direction) {
  base::Result<std::string> out = EncodeLogicalHeader(md, body.has_value(), direction);
  if (!out) return out.error();
  const size_t size = body ? body->size() : 0;
  if (base::Error err = CheckLogicalSize(out->size(), size, direction)) return err;
  if (body) {
    out->reserve(out->size() + size);
    out->append(*body);
  }
  return out;
}

base::Result<std::string> EncodeLogicalFrame(const LogicalFrame& frame, uint8_t direction) {
  return EncodeLogicalFrame(frame.Metadata,
                            frame.Body ? std::optional<std::string_view>(*frame.Body) : std::nullopt, direction);
}

base::Result<LogicalFrame> DecodeLogicalFrame(std::string_view container, uint8_t direction) {
  base::Result<LogicalFrameView> v = DecodeLogicalFrameView(container, direction);
  if (!v) return v.error();
  LogicalFrame out;
  out.Metadata = std::move(v->Metadata);
  if (v->Body) out.Body.emplace(*v->Body);
  return out;
}

base::Result<LogicalFrameView> DecodeLogicalFrameView(std::string_view container, uint8_t direction) {
  const ContainerLimits limits = LimitsFor(direction);
  if (container.size() > limits.Container) return ErrLogicalContainerTooLarge;
  if (container.size() < 5 || container[0] != 0) return ErrInvalidLogicalContainer;
  const size_t m = Uint32(container.substr(1));
  if (m > container.size() - 5) return ErrInvalidLogicalContainer;
  if (m > limits.Metadata) return ErrLogicalContainerTooLarge;
  const std::string_view rest = container.substr(5 + m);
  if (rest.size() > limits.Body) return ErrLogicalContainerTooLarge;
  wire::E2ELogicalMetadata md;
  if (wirepb::Unmarshal(container.substr(5, m), &md) || md.type() == wire::E2E_LOGICAL_TYPE_UNSPECIFIED) {
    return ErrInvalidLogicalContainer;
  }
  LogicalFrameView out;
  out.Metadata = FromWire(md);
  if (!md.body_present()) {
    if (!rest.empty()) return ErrInvalidLogicalContainer;
  } else {
    out.Body = rest;
  }
  return out;
}

}  // namespace corvanta::e2eproto
