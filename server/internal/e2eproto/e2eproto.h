// The codec and cryptography of the end-to-end channel "corvanta.e2e.v2",
// server side: outer frames and their additional data and nonces, client and
// server hellos, the logical container of one logical message, the server
// fingerprint, the transcript hash, the key schedule, and sealing and opening
// of frames. Stateless: nothing reads a clock or random bytes, and every
// result is a fresh copy that never aliases the caller's buffers. All
// multi-byte integers on the wire are unsigned big-endian. The capability and
// metadata messages appear here as plain structs that mirror the wire
// messages of the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/error/error.h"

namespace corvanta::e2eproto {

// Error values; callers test for them by identity.
inline const base::Error& ErrInvalidHello = base::Sentinel("invalid_hello");
inline const base::Error& ErrInvalidLogicalContainer = base::Sentinel("invalid_logical_container");
inline const base::Error& ErrLogicalContainerTooLarge = base::Sentinel("logical_container_too_large");
inline const base::Error& ErrVersionMismatch = base::Sentinel("version_mismatch");
inline const base::Error& ErrMissingPin = base::Sentinel("missing_pin");
inline const base::Error& ErrWrongServerKey = base::Sentinel("wrong_server_key");
// The first inbound frame does not authenticate (raised by the frame crypto).
inline const base::Error& ErrWrongClientKey = base::Sentinel("wrong_client_key");
// An inbound counter below the expected one (raised by the frame crypto).
inline const base::Error& ErrReplay = base::Sentinel("replay");
// An inbound counter above the expected one (raised by the frame crypto).
inline const base::Error& ErrCounterRollback = base::Sentinel("counter_rollback");
// A frame that does not authenticate; the cipher's own reason is never given.
inline const base::Error& ErrAEADFailure = base::crypto::ErrAEADFailure;
// A frame of the wrong kind inside a fragmented container (raised by the session).
inline const base::Error& ErrUnexpectedFragmentKind = base::Sentinel("unexpected_fragment_kind");

inline constexpr uint8_t kFrameVersion = 1;
inline constexpr uint8_t kHelloVersion = 2;
inline constexpr size_t kFrameHeaderSize = 23;
inline constexpr size_t kAdditionalDataSize = 68;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHelloNonceSize = 16;
inline constexpr size_t kFingerprintSize = 32;
inline constexpr size_t kClientHelloFixedSize = 86;
inline constexpr size_t kServerHelloFixedSize = 150;
inline constexpr size_t kMaxCapabilitiesBytes = 524288;
inline constexpr size_t kMaxMetadataBytes = 524288;
inline constexpr size_t kInboundContainerLimit = 4194304;
inline constexpr size_t kInboundBodyLimit = 3145728;
inline constexpr size_t kOutboundContainerLimit = 6291456;

// Directions.
inline constexpr uint8_t kDirectionClientToServer = 0;
inline constexpr uint8_t kDirectionServerToClient = 1;

// Frame kinds; the codec carries any value and covers it with the additional data.
inline constexpr uint8_t kKindLogical = 1;
inline constexpr uint8_t kKindControl = 2;
inline constexpr uint8_t kKindPing = 3;
inline constexpr uint8_t kKindPong = 4;
inline constexpr uint8_t kKindFragment = 5;

// One outer frame.
struct Frame {
  uint8_t Version = 0;
  uint8_t Kind = 0;
  uint8_t Direction = 0;
  uint64_t StreamID = 0;
  uint64_t Counter = 0;
  std::string Ciphertext;  // plaintext length + 16
};

// E2EClientHelloCapabilities.
struct E2EClientHelloCapabilities {
  std::string Cvrid;
  std::vector<std::string> Extensions;
};

// E2EServerAuthCapability.
struct E2EServerAuthCapability {
  std::string IdentityFingerprint;  // lowercase hexadecimal
  std::vector<std::string> AuthSchemes;
};

// E2ETerminalWSCapability.
struct E2ETerminalWSCapability {
  std::vector<std::string> Protocols;
  std::string Preferred;
};

// E2EServerHelloCapabilities; an absent member is not encoded.
struct E2EServerHelloCapabilities {
  bool HandshakeAuthenticated = false;
  std::optional<E2EServerAuthCapability> AuthCapability;
  std::optional<E2ETerminalWSCapability> TerminalWsCapability;
};

// A decoded client hello.
struct ClientHello {
  std::string ClientEphemeralPublicKey;  // 32 bytes
  std::string ClientNonce;               // 16 bytes
  std::string PinnedServerFingerprint;   // 32 bytes
  E2EClientHelloCapabilities Capabilities;
};

// The fields of a server hello before encoding.
struct ServerHello {
  std::string ServerStaticPublicKey;     // 32 bytes
  std::string ServerEphemeralPublicKey;  // 32 bytes
  std::string ServerNonce;               // 16 bytes
  std::string ServerFingerprint;         // 32 bytes
  std::string TranscriptHash;            // 32 bytes, or empty
  E2EServerHelloCapabilities Capabilities;
};

// What the server's key derivation needs. The nonces are part of the
// transcript and not used by the derivation itself.
struct ServerKeyInput {
  std::string ClientEphemeralPublicKey;
  std::string ClientNonce;
  std::string PinnedServerFingerprint;
  std::string ServerStaticPrivateKey;
  std::string ServerStaticPublicKey;
  std::string ServerEphemeralPrivateKey;
  std::string ServerEphemeralPublicKey;
  std::string ServerNonce;
  std::string TranscriptHash;
};

// The derived session keys.
struct KeySchedule {
  std::string ClientToServerKey;        // 32 bytes, direction 0
  std::string ServerToClientKey;        // 32 bytes, direction 1
  std::string ClientToServerNonceBase;  // 12 bytes
  std::string ServerToClientNonceBase;  // 12 bytes
  std::string HKDFSalt;                 // the transcript hash
  std::string HKDFInfo;                 // 62 bytes
};

// E2ELogicalType.
enum class E2ELogicalType : int32_t {
  kUnspecified = 0,
  kClientAuth = 1,
  kPairingRequest = 2,
  kPairingResponse = 3,
  kAuthRevoked = 6,
  kHTTPRequest = 7,
  kHTTPRequestBody = 8,
  kHTTPResponse = 9,
  kHTTPResponseBody = 10,
  kWSOpen = 11,
  kWSMessage = 12,
  kWSClose = 13,
  kWSError = 14,
  kError = 15,
  kCancel = 16,
};

// E2ELogicalHeader.
struct E2ELogicalHeader {
  std::string Name;
  std::vector<std::string> Values;
};

// E2ELogicalMetadata, every field in wire order.
struct E2ELogicalMetadata {
  E2ELogicalType Type = E2ELogicalType::kUnspecified;
  std::string Id;
  std::string Token;
  std::string AuthScheme;
  std::string DeviceId;
  std::string DeviceToken;
  std::string Proof;
  std::string DevicePublicKey;
  std::string DeviceLabel;
  std::string PairingCode;
  std::string Principal;
  std::string Code;
  std::string Method;
  std::string Path;
  std::vector<E2ELogicalHeader> Headers;
  int32_t Status = 0;
  bool Stream = false;
  int32_t MessageType = 0;  // 0 unset, 1 text, 2 binary
  int32_t CloseCode = 0;
  std::string CloseReason;
  int32_t QueueDepth = 0;
  bool BodyPresent = false;
};

// One logical message. An absent body differs from a present, empty one; the
// difference travels in the metadata's BodyPresent, which encoding sets.
struct LogicalFrame {
  E2ELogicalMetadata Metadata;
  std::optional<std::string> Body;
};

// A sealed frame with the nonce and additional data that were used.
struct SealedFrame {
  e2eproto::Frame Frame;
  std::string Nonce;
  std::string AdditionalData;
};

// The frame bytes: the 23-byte header, then the ciphertext.
base::Result<std::string> EncodeFrame(uint8_t version, uint8_t kind, uint8_t direction, uint64_t stream_id,
                                      uint64_t counter, std::string_view ciphertext);
// 23 + n, from at least the first 23 bytes of a frame.
base::Result<size_t> EncodedFrameSize(std::string_view frame_prefix);
// One whole frame, with its own copy of the ciphertext.
base::Result<Frame> DecodeFrame(std::string_view frame);
// One whole frame's header fields (Ciphertext left empty) and its ciphertext
// as a view into `frame`.
struct FrameView {
  e2eproto::Frame Header;
  std::string_view Ciphertext;
};
base::Result<FrameView> DecodeFrameView(std::string_view frame);
// The 68 bytes of additional data of the frame's header fields (its ciphertext is not read).
base::Result<std::string> AdditionalData(std::string_view server_fingerprint, const Frame& frame);
// The nonce base XOR the counter in the last eight bytes; 12 bytes.
std::string Nonce(std::string_view nonce_base, uint64_t counter);

base::Result<ClientHello> DecodeClientHello(std::string_view hello);
base::Result<std::string> EncodeServerHello(const ServerHello& hello);
// Writes `hash` into bytes 114 to 145 of an encoded server hello.
base::Error SetServerHelloTranscriptHash(std::string& server_hello, std::string_view hash);
// What the transcript hash covers: both hellos, less the server hello's own hash field.
base::Result<std::string> HelloTranscriptInput(std::string_view client_hello, std::string_view server_hello);
base::Result<std::string> TranscriptHash(std::string_view client_hello, std::string_view server_hello);

// SHA-256 over the length-prefixed identity label and the static public key.
std::string ServerFingerprint(std::string_view server_static_public_key);
// "missing_pin" for an empty pin, "wrong_server_key" unless it is the key's fingerprint.
base::Error CheckPinnedFingerprint(std::string_view server_static_public_key, std::string_view pinned_fingerprint);
base::Result<std::string> PublicKeyFromPrivate(std::string_view private_key);

base::Result<KeySchedule> DeriveServerKeys(const ServerKeyInput& input);
// The HKDF info: the length-prefixed key-schedule label, then the pin.
std::string KeyScheduleInfo(std::string_view pinned_server_fingerprint);

base::Result<SealedFrame> SealFrame(uint8_t direction, uint8_t kind, uint64_t stream_id, uint64_t counter,
                                    std::string_view plaintext, const KeySchedule& schedule,
                                    std::string_view server_fingerprint);
base::Result<std::string> OpenFrame(uint8_t version, uint8_t kind, uint8_t direction, uint64_t stream_id,
                                    uint64_t counter, std::string_view ciphertext, const KeySchedule& schedule,
                                    std::string_view server_fingerprint);
// As OpenFrame, deciphering where `sealed` (ciphertext and tag) lies: the
// plaintext's length, its bytes at the start of `sealed` (zeroed when the
// frame does not authenticate).
base::Result<size_t> OpenFrameInPlace(uint8_t version, uint8_t kind, uint8_t direction, uint64_t stream_id,
                                      uint64_t counter, std::span<char> sealed, const KeySchedule& schedule,
                                      std::string_view server_fingerprint);
// The encoded frame of SealFrame's result (EncodeFrame's bytes), sealed
// straight into the one buffer after the header.
base::Result<std::string> SealEncodedFrame(uint8_t direction, uint8_t kind, uint64_t stream_id, uint64_t counter,
                                           std::string_view plaintext, const KeySchedule& schedule,
                                           std::string_view server_fingerprint);

// Limits of a logical container by direction of travel.
struct ContainerLimits {
  size_t Container;
  size_t Body;
  size_t Metadata;
};
ContainerLimits LimitsFor(uint8_t direction);

base::Result<std::string> EncodeLogicalFrame(const LogicalFrame& frame, uint8_t direction);
// The same container from a body the caller keeps (no copy of it is made
// before the container's own).
base::Result<std::string> EncodeLogicalFrame(const E2ELogicalMetadata& md, std::optional<std::string_view> body,
                                             uint8_t direction);
// The container's bytes ahead of its body (the zero byte, the metadata's
// length, the metadata), so that a body can be read in after them in place;
// CheckLogicalSize then tells whether the whole fits the direction's limits.
base::Result<std::string> EncodeLogicalHeader(const E2ELogicalMetadata& md, bool body_present, uint8_t direction);
base::Error CheckLogicalSize(size_t header_size, size_t body_size, uint8_t direction);
base::Result<LogicalFrame> DecodeLogicalFrame(std::string_view container, uint8_t direction);
// DecodeLogicalFrame with the body as a view into `container`.
struct LogicalFrameView {
  E2ELogicalMetadata Metadata;
  std::optional<std::string_view> Body;
};
base::Result<LogicalFrameView> DecodeLogicalFrameView(std::string_view container, uint8_t direction);

}  // namespace corvanta::e2eproto
