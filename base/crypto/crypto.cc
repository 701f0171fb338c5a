#include "base/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/rand/rand.h"

namespace base::crypto {

namespace {

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
// A non-null pointer for every view: OpenSSL reads a null key or salt as "not given".
const char* P(std::string_view s) { return s.data() != nullptr ? s.data() : ""; }

// libsodium picks its fastest implementations in sodium_init; it must run
// before any other call and is safe to repeat.
void EnsureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing is safe
    return true;
  }();
  (void)ready;
}

// Fetched once and kept for the process (never freed, so no exit-time race).
EVP_KDF* HkdfAlgorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

Error OpenSSLFailure(const char* what) { return New(std::string(what) + ": openssl failure"); }

class SystemRandomSource final : public RandomSource {
 public:
  Error Fill(void* out, size_t n) override { return base::rand::Fill(out, n); }
};

}  // namespace

namespace {

std::string Digest(const EVP_MD* md, size_t size, std::string_view data) {
  std::string out(size, '\0');
  // Hashing memory cannot fail short of memory exhaustion.
  if (EVP_Digest(data.data(), data.size(), U(out), nullptr, md, nullptr) != 1) std::abort();
  return out;
}

}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::Write(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
}

std::string Sha256Stream::Sum() {
  std::string out(kSha256Size, '\0');
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), U(out), nullptr) != 1) std::abort();
  return out;
}

namespace {

std::string Hmac(const EVP_MD* md, size_t size, std::string_view key, std::string_view data) {
  std::string out(size, '\0');
  unsigned int len = 0;
  if (HMAC(md, P(key), static_cast<int>(key.size()), U(data), data.size(), U(out), &len) == nullptr) {
    std::abort();
  }
  return out;
}

Result<std::string> Hkdf(const char* digest_name, size_t hash_size, std::string_view ikm, std::string_view salt,
                         std::string_view info, size_t length) {
  if (length > 255 * hash_size) return New("hkdf: entropy limit reached");
  EVP_KDF* kdf = HkdfAlgorithm();
  if (kdf == nullptr) return OpenSSLFailure("hkdf");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return OpenSSLFailure("hkdf");
  // OSSL_PARAM takes non-const pointers but only reads through them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(P(ikm)), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(P(salt)), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(P(info)), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  int ok = EVP_KDF_derive(ctx, U(out), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return OpenSSLFailure("hkdf");
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), kSha256Size, data); }
std::string Sha512(std::string_view data) { return Digest(EVP_sha512(), kSha512Size, data); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), kSha256Size, key, data);
}
std::string HmacSha512(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha512(), kSha512Size, key, data);
}

Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length) {
  return Hkdf("SHA256", kSha256Size, ikm, salt, info, length);
}
Result<std::string> HkdfSha512(std::string_view ikm, std::string_view salt, std::string_view info, size_t length) {
  return Hkdf("SHA512", kSha512Size, ikm, salt, info, length);
}

Result<std::string> X25519PublicKey(std::string_view private_key) {
  if (private_key.size() != kX25519KeySize) return ErrInvalidPrivateKey;
  EnsureSodium();
  std::string out(kX25519KeySize, '\0');
  if (crypto_scalarmult_base(U(out), U(private_key)) != 0) return ErrInvalidPrivateKey;
  return out;
}

Result<std::string> X25519(std::string_view private_key, std::string_view peer_public_key) {
  if (private_key.size() != kX25519KeySize) return ErrInvalidPrivateKey;
  if (peer_public_key.size() != kX25519KeySize) return ErrInvalidPublicKey;
  EnsureSodium();
  std::string out(kX25519KeySize, '\0');
  // libsodium refuses (returns -1 for) an all-zero shared secret.
  if (crypto_scalarmult(U(out), U(private_key), U(peer_public_key)) != 0) {
    sodium_memzero(out.data(), out.size());
    return ErrLowOrderPoint;
  }
  return out;
}

Result<Ed25519Key> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return New("ed25519: bad seed length: " + std::to_string(seed.size()));
  EnsureSodium();
  Ed25519Key key{std::string(kEd25519PublicKeySize, '\0'), std::string(kEd25519PrivateKeySize, '\0')};
  crypto_sign_seed_keypair(U(key.PublicKey), U(key.PrivateKey), U(seed));
  return key;
}

Result<Ed25519Key> NewEd25519Key(RandomSource& source) {
  Result<std::string> seed = RandomBytes(source, kEd25519SeedSize);
  if (!seed) return seed.error();
  Result<Ed25519Key> key = Ed25519FromSeed(*seed);
  sodium_memzero(seed->data(), seed->size());
  return key;
}

Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize) {
    return New("ed25519: bad private key length: " + std::to_string(private_key.size()));
  }
  EnsureSodium();
  std::string sig(kEd25519SignatureSize, '\0');
  crypto_sign_detached(U(sig), nullptr, U(message), message.size(), U(private_key));
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  EnsureSodium();
  return crypto_sign_verify_detached(U(signature), U(message), message.size(), U(public_key)) == 0;
}

namespace {

// ChaCha20-Poly1305 runs through OpenSSL, whose vector code is about three
// times libsodium's on current x86 machines; the end-to-end channel seals and
// opens every frame with it. The cipher is fetched once and kept for the
// process.
EVP_CIPHER* ChaCha20Poly1305Cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* const ctx;
};

// Feeds `in` through EVP_CipherUpdate in pieces that fit its int lengths;
// `out` null for additional data.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view in) {
  constexpr size_t kPiece = size_t{1} << 30;
  size_t off = 0;
  do {
    const size_t k = std::min(kPiece, in.size() - off);
    int len = 0;
    if (EVP_CipherUpdate(ctx, out != nullptr ? out + off : nullptr, &len, U(in) + off, static_cast<int>(k)) != 1) {
      return false;
    }
    // A stream cipher: every byte in gives one byte out at once.
    if (out != nullptr && static_cast<size_t>(len) != k) return false;
    off += k;
  } while (off < in.size());
  return true;
}

}  // namespace

Error ChaCha20Poly1305SealAppend(std::string& out, std::string_view key, std::string_view nonce,
                                 std::string_view plaintext, std::string_view additional_data) {
  if (key.size() != kAEADKeySize) return ErrAEADKeySize;
  if (nonce.size() != kAEADNonceSize) return ErrAEADNonceSize;
  const size_t at = out.size();
  out.resize(at + plaintext.size() + kAEADTagSize);
  unsigned char* dst = U(out) + at;
  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr || EVP_EncryptInit_ex2(c.ctx, ChaCha20Poly1305Cipher(), U(key), U(nonce), nullptr) != 1 ||
      (!additional_data.empty() && !CipherUpdate(c.ctx, nullptr, additional_data)) ||
      (!plaintext.empty() && !CipherUpdate(c.ctx, dst, plaintext)) ||
      EVP_EncryptFinal_ex(c.ctx, dst + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAEADTagSize), dst + plaintext.size()) !=
          1) {
    out.resize(at);
    return OpenSSLFailure("chacha20-poly1305 seal");
  }
  return {};
}

namespace {

// Deciphers `ciphertext` (tag included) into `out`, which may be the
// ciphertext's own bytes; false when it does not authenticate.
Result<bool> OpenInto(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                      std::string_view additional_data, unsigned char* out) {
  if (key.size() != kAEADKeySize) return ErrAEADKeySize;
  if (nonce.size() != kAEADNonceSize) return ErrAEADNonceSize;
  if (ciphertext.size() < kAEADTagSize) return false;
  const std::string_view body = ciphertext.substr(0, ciphertext.size() - kAEADTagSize);
  unsigned char tag[kAEADTagSize];
  std::memcpy(tag, ciphertext.data() + body.size(), kAEADTagSize);
  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr || EVP_DecryptInit_ex2(c.ctx, ChaCha20Poly1305Cipher(), U(key), U(nonce), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAEADTagSize), tag) != 1) {
    return OpenSSLFailure("chacha20-poly1305 open");
  }
  // Any failure past this point is a forged or damaged frame.
  return (additional_data.empty() || CipherUpdate(c.ctx, nullptr, additional_data)) &&
         (body.empty() || CipherUpdate(c.ctx, out, body)) && EVP_DecryptFinal_ex(c.ctx, out + body.size(), &len) == 1;
}

}  // namespace

Result<std::string> ChaCha20Poly1305Open(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                         std::string_view additional_data) {
  std::string out(ciphertext.size() < kAEADTagSize ? 0 : ciphertext.size() - kAEADTagSize, '\0');
  Result<bool> ok = OpenInto(key, nonce, ciphertext, additional_data, U(out));
  if (!ok) return ok.error();
  // What was deciphered before a failed tag check is dropped with `out`.
  if (!*ok) return ErrAEADFailure;
  return out;
}

Result<size_t> ChaCha20Poly1305OpenInPlace(std::string_view key, std::string_view nonce, std::span<char> sealed,
                                           std::string_view additional_data) {
  const std::string_view in(sealed.data(), sealed.size());
  Result<bool> ok = OpenInto(key, nonce, in, additional_data, reinterpret_cast<unsigned char*>(sealed.data()));
  if (!ok) return ok.error();
  if (!*ok) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return ErrAEADFailure;
  }
  return sealed.size() - kAEADTagSize;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

RandomSource& SystemRandom() {
  // Never destroyed: threads may still draw from it while the process exits.
  static SystemRandomSource* const source = new SystemRandomSource;
  return *source;
}

Result<std::string> RandomBytes(RandomSource& source, size_t n) {
  std::string out(n, '\0');
  if (n > 0) {
    if (Error err = source.Fill(out.data(), n)) return err;
  }
  return out;
}

Result<std::string> NewX25519PrivateKey(RandomSource& source) { return RandomBytes(source, kX25519KeySize); }

}  // namespace base::crypto
