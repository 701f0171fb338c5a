#include "server/internal/deviceauth/identity.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <map>
#include <optional>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/text/text.h"

namespace corvanta::deviceauth {

struct DevicePublicKey::Impl {
  explicit Impl(EVP_PKEY* k) : pkey(k) {}
  ~Impl() { EVP_PKEY_free(pkey); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  EVP_PKEY* pkey;
};

namespace {

const base::Error& ErrInvalidBase64URL = base::Sentinel("invalid base64url");

// The one DER form of a SubjectPublicKeyInfo for a P-256 key with named-curve
// parameters and an uncompressed point: SEQUENCE { SEQUENCE { id-ecPublicKey,
// prime256v1 }, BIT STRING { 0x04 X Y } }. DER allows no other encoding of
// that content, so anything that differs is something else (explicit curve
// parameters, a compressed point, another curve or algorithm, extra bytes).
constexpr unsigned char kP256SPKIPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
constexpr size_t kP256SPKISize = sizeof(kP256SPKIPrefix) + 64;

// Parsed keys by the text they were read from. Every authentication re-reads
// the store and checks each stored key; decoding and parsing a point and
// deriving its id cost far more than the lookup. The cache holds only keys
// that parsed, and is emptied when it grows past a bound no real store
// reaches. Never destroyed: any thread may use it until the process ends.
class KeyCache {
 public:
  std::optional<detail::ParsedPublicKey> Find(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(text);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  void Add(std::string_view text, const detail::ParsedPublicKey& key) {
    std::lock_guard<std::mutex> lock(mu_);
    if (keys_.size() >= kMaxEntries) keys_.clear();
    keys_.emplace(std::string(text), key);
  }

 private:
  static constexpr size_t kMaxEntries = 1024;
  std::mutex mu_;
  std::map<std::string, detail::ParsedPublicKey, std::less<>> keys_;
};

KeyCache& Cache() {
  static KeyCache* cache = new KeyCache();
  return *cache;
}

std::shared_ptr<const DevicePublicKey::Impl> ParseP256SPKI(const std::string& der) {
  if (der.size() != kP256SPKISize || std::memcmp(der.data(), kP256SPKIPrefix, sizeof(kP256SPKIPrefix)) != 0) {
    return nullptr;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // OpenSSL checks that the point lies on the curve.
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return nullptr;
  auto key = std::make_shared<const DevicePublicKey::Impl>(pkey);
  char group[32] = {};
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size() ||
      EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(pkey, group, sizeof(group), nullptr) != 1 || std::strcmp(group, "prime256v1") != 0) {
    return nullptr;
  }
  return key;
}

bool VerifyDigest(EVP_PKEY* pkey, std::string_view digest, std::string_view signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (ctx == nullptr) return false;
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

std::string DeriveDeviceID(std::string_view der) {
  return base::base64::RawURLEncoding.Encode(detail::digestBytes(detail::kDeviceKeyTag, der));
}

std::string ProofMessage(std::string_view binding, std::string_view device_id, std::string_view request_id) {
  std::string msg;
  msg.reserve(89 + request_id.size());
  msg.append(detail::kDevicePopTag);
  msg.append(binding);
  base::Result<std::string> id = detail::decodeBase64URL(device_id, detail::kOpaqueSize);
  if (id) msg.append(*id);
  base::encoding::AppendUint16(msg, static_cast<uint16_t>(request_id.size()));
  msg.append(request_id);
  return msg;
}

namespace detail {

base::Result<std::string> decodeBase64URL(std::string_view text, size_t max) {
  base::Result<std::string> raw = base::base64::RawURLEncoding.Decode(text);
  if (!raw || raw->empty() || raw->size() > max || base::base64::RawURLEncoding.Encode(*raw) != text) {
    return ErrInvalidBase64URL;
  }
  return raw;
}

bool validOpaque32(std::string_view text) {
  base::Result<std::string> raw = decodeBase64URL(text, kOpaqueSize);
  return raw && raw->size() == kOpaqueSize;
}

bool validFingerprint(std::string_view text) {
  if (text.size() != 2 * kOpaqueSize) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string digestBytes(std::string_view tag, std::string_view text) {
  std::string input;
  input.reserve(tag.size() + text.size());
  input.append(tag);
  input.append(text);
  return base::crypto::Sha256(input);
}

std::string digestString(std::string_view tag, std::string_view text) {
  return base::encoding::HexEncode(digestBytes(tag, text));
}

std::string digestHex(std::string_view bytes) { return base::encoding::HexEncode(base::crypto::Sha256(bytes)); }

base::Result<ParsedPublicKey> parseDevicePublicKey(std::string_view text) {
  if (std::optional<ParsedPublicKey> cached = Cache().Find(text)) return std::move(*cached);
  base::Result<std::string> der = decodeBase64URL(text, kMaxPublicKeyBytes);
  if (!der) return ErrInvalidDevicePublicKey;
  std::shared_ptr<const DevicePublicKey::Impl> key = ParseP256SPKI(*der);
  if (!key) return ErrInvalidDevicePublicKey;
  ParsedPublicKey parsed{DevicePublicKey(std::move(key)), *der, DeriveDeviceID(*der)};
  Cache().Add(text, parsed);
  return parsed;
}

bool verifyDeviceProof(const DevicePublicKey& key, std::string_view device_id, std::string_view proof,
                       std::string_view binding, std::string_view request_id) {
  if (!key || !validOpaque32(device_id) || binding.size() != kOpaqueSize || request_id.empty() ||
      request_id.size() > kMaxRequestIDBytes) {
    return false;
  }
  base::Result<std::string> signature = decodeBase64URL(proof, kMaxProofBytes);
  if (!signature) return false;
  const std::string digest = base::crypto::Sha256(ProofMessage(binding, device_id, request_id));
  return VerifyDigest(key.impl()->pkey, digest, *signature);
}

bool constantTimeDigestEqual(std::string_view hex_digest, std::string_view raw) {
  base::Result<std::string> decoded = base::encoding::HexDecode(hex_digest);
  if (!decoded || decoded->size() != kOpaqueSize || raw.size() != kOpaqueSize) return false;
  return base::crypto::ConstantTimeEqual(*decoded, raw);
}

bool validDeviceLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes || !base::text::ValidUTF8(label) ||
      base::text::TrimSpace(label).size() != label.size()) {
    return false;
  }
  for (size_t i = 0; i < label.size();) {
    const base::text::Decoded d = base::text::DecodeRune(label.substr(i));
    if (!base::text::IsPrint(d.rune)) return false;
    i += static_cast<size_t>(d.size);
  }
  return true;
}

bool isCredentialError(const base::Error& err) {
  if (!err) return false;
  for (const base::Error* target : {&ErrInvalidDeviceID, &ErrInvalidPairingCode, &ErrPairingCodeExpired,
                                    &ErrInvalidDevicePublicKey, &ErrInvalidDeviceProof, &ErrDeviceNotFound}) {
    if (base::Is(err, *target)) return true;
  }
  return false;
}

}  // namespace detail
}  // namespace corvanta::deviceauth
