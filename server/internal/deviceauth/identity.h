// Device identities, proofs of possession and pairing codes as pure values:
// the canonical forms of ids and digests, the device public key (a P-256
// SubjectPublicKeyInfo), the device id derived from it, the proof message a
// phone signs, device labels, and the credential errors. The phone computes
// the same ids, digests and messages, so every byte here is fixed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace corvanta::deviceauth {

// Credential errors: returned unchanged through every layer.
inline const base::Error& ErrInvalidDeviceID = base::Sentinel("deviceauth: invalid device id");
inline const base::Error& ErrInvalidPairingCode = base::Sentinel("deviceauth: invalid pairing code");
inline const base::Error& ErrPairingCodeExpired = base::Sentinel("deviceauth: pairing code expired");
inline const base::Error& ErrInvalidDevicePublicKey = base::Sentinel("deviceauth: invalid device public key");
inline const base::Error& ErrInvalidDeviceProof = base::Sentinel("deviceauth: invalid device proof");
inline const base::Error& ErrDeviceNotFound = base::Sentinel("deviceauth: device not found");
// An input error raised before the store is touched.
inline const base::Error& ErrInvalidDeviceLabel = base::Sentinel("deviceauth: invalid device label");

// A device's P-256 public key, ready to verify proofs. Copies share the key;
// a default-constructed one holds none and verifies nothing.
class DevicePublicKey {
 public:
  struct Impl;
  DevicePublicKey() = default;
  explicit DevicePublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const { return impl_ != nullptr; }
  const Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<const Impl> impl_;
};

// The device id of a DER public key: SHA-256 over the device-key tag and the
// DER bytes, as unpadded base64url (43 characters).
std::string DeriveDeviceID(std::string_view der);

// The bytes a device signs: the device-pop tag, the 32-byte channel binding,
// the 32 bytes of the device id, the request id's length (two bytes,
// big-endian) and the request id. The device id must be a valid opaque value.
std::string ProofMessage(std::string_view binding, std::string_view device_id, std::string_view request_id);

namespace detail {

// Message tags; the trailing zero byte is part of what is hashed or signed.
inline constexpr std::string_view kDeviceKeyTag{"corvanta.device-key.v1\0", 23};
inline constexpr std::string_view kDevicePopTag{"corvanta.device-pop.v1\0", 23};
inline constexpr std::string_view kPairingCodeTag{"corvanta-pairing-code-v1\0", 25};

inline constexpr size_t kOpaqueSize = 32;
inline constexpr size_t kMaxPublicKeyBytes = 256;
inline constexpr size_t kMaxProofBytes = 80;
inline constexpr size_t kMaxRequestIDBytes = 65535;
inline constexpr size_t kMaxLabelBytes = 256;

// Canonical unpadded base64url of 1 to `max` bytes: decoding with the URL
// alphabet and no "=" must succeed and encoding the result again must give
// the text back exactly (no padding, no line breaks, no spare bits set).
// Fails with "invalid base64url".
base::Result<std::string> decodeBase64URL(std::string_view text, size_t max);
// Exactly 32 bytes in canonical unpadded base64url.
bool validOpaque32(std::string_view text);
// 64 lower-case hexadecimal digits.
bool validFingerprint(std::string_view text);
inline bool validDigest(std::string_view text) { return validFingerprint(text); }

// SHA-256 over `tag` then `text`, raw and as lower-case hex.
std::string digestBytes(std::string_view tag, std::string_view text);
std::string digestString(std::string_view tag, std::string_view text);
// Lower-case hex SHA-256 of `bytes`.
std::string digestHex(std::string_view bytes);

// A device public key, the DER bytes it was read from and the device id
// derived from them.
struct ParsedPublicKey {
  DevicePublicKey key;
  std::string der;
  std::string device_id;
};
// Reads the text a phone sends at pairing: canonical base64url of at most
// 256 bytes forming exactly one DER SubjectPublicKeyInfo of an EC key on the
// named curve P-256 with an uncompressed point. Anything else is
// ErrInvalidDevicePublicKey.
base::Result<ParsedPublicKey> parseDevicePublicKey(std::string_view text);

// Whether `proof` (canonical base64url of an ASN.1 DER ECDSA signature, 1 to
// 80 bytes) signs the proof message of `binding`, `device_id` and
// `request_id` with `key`. False for any malformed input.
bool verifyDeviceProof(const DevicePublicKey& key, std::string_view device_id, std::string_view proof,
                       std::string_view binding, std::string_view request_id);

// Whether the hex digest decodes to the 32 bytes of `raw`; all 32 bytes are
// always compared.
bool constantTimeDigestEqual(std::string_view hex_digest, std::string_view raw);

// 1 to 256 bytes of valid UTF-8, no white space at either end, and only
// printable characters (letters, marks, numbers, punctuation, symbols, the
// ASCII space).
bool validDeviceLabel(std::string_view label);

// Whether `err` is, or wraps, one of the six credential errors.
bool isCredentialError(const base::Error& err);

}  // namespace detail
}  // namespace corvanta::deviceauth
