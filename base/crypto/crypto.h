// Cryptographic primitives behind plain byte strings: SHA-256, HMAC-SHA256,
// HKDF-SHA256, X25519, Ed25519, ChaCha20-Poly1305 (IETF, 12-byte nonce),
// constant-time comparison and a replaceable source of random bytes. The libraries that do
// the work stay inside the .cc file.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace base::crypto {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha512Size = 64;
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kAEADKeySize = 32;
inline constexpr size_t kAEADNonceSize = 12;
inline constexpr size_t kAEADTagSize = 16;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // the seed, then the public key
inline constexpr size_t kEd25519SignatureSize = 64;

// A ChaCha20-Poly1305 open that does not authenticate. Nothing more is said:
// the cause is never passed on.
inline const Error& ErrAEADFailure = Sentinel("aead_failure");
// X25519 with a key of the wrong length.
inline const Error& ErrInvalidPrivateKey = Sentinel("crypto/ecdh: invalid private key size");
inline const Error& ErrInvalidPublicKey = Sentinel("crypto/ecdh: invalid public key");
// X25519 whose shared secret is all zeros (the peer sent a low-order point).
inline const Error& ErrLowOrderPoint = Sentinel("crypto/ecdh: bad X25519 remote ECDH input: low order point");
// A ChaCha20-Poly1305 key or nonce of the wrong length.
inline const Error& ErrAEADKeySize = Sentinel("chacha20poly1305: bad key length");
inline const Error& ErrAEADNonceSize = Sentinel("chacha20poly1305: bad nonce length");

// Where random bytes come from; tests inject their own.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out[0..n) or fails.
  virtual Error Fill(void* out, size_t n) = 0;
};

// SHA-256 of `data`, 32 bytes.
std::string Sha256(std::string_view data);

// SHA-256 over data given in pieces, for inputs too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Write(std::string_view data);
  // The digest of everything written, 32 bytes; the stream is done after it.
  std::string Sum();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// HMAC-SHA256 of `data` under `key`, 32 bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// HKDF-SHA256 (extract and expand) of `length` bytes, at most 255 * 32.
Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length);

// SHA-512 of `data`, 64 bytes.
std::string Sha512(std::string_view data);
// HMAC-SHA512 of `data` under `key`, 64 bytes.
std::string HmacSha512(std::string_view key, std::string_view data);
// HKDF-SHA512 (extract and expand) of `length` bytes, at most 255 * 64.
Result<std::string> HkdfSha512(std::string_view ikm, std::string_view salt, std::string_view info, size_t length);

// The X25519 public key of a 32-byte private key.
Result<std::string> X25519PublicKey(std::string_view private_key);
// The X25519 shared secret; an all-zero result is refused with ErrLowOrderPoint.
Result<std::string> X25519(std::string_view private_key, std::string_view peer_public_key);

// An Ed25519 key pair.
struct Ed25519Key {
  std::string PublicKey;   // 32 bytes
  std::string PrivateKey;  // 64 bytes: the seed, then the public key
};
// The key pair of a 32-byte seed.
Result<Ed25519Key> Ed25519FromSeed(std::string_view seed);
// A new key pair from `source`.
Result<Ed25519Key> NewEd25519Key(RandomSource& source);
// The 64-byte signature of `message`.
Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);
// Whether `signature` is a valid signature of `message` by `public_key`;
// false for keys or signatures of the wrong length.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Appends the ciphertext and tag of `plaintext` (plaintext.size() + 16 bytes) to `out`.
Error ChaCha20Poly1305SealAppend(std::string& out, std::string_view key, std::string_view nonce,
                                 std::string_view plaintext, std::string_view additional_data);
// The plaintext of `ciphertext` (ciphertext and tag); ErrAEADFailure when it
// does not authenticate.
Result<std::string> ChaCha20Poly1305Open(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                         std::string_view additional_data);
// Opens `sealed` (ciphertext and tag) where it lies: the plaintext takes the
// place of the ciphertext, and its length (sealed.size() - 16) is returned.
// When it does not authenticate (ErrAEADFailure) the bytes are zeroed, so
// that nothing deciphered but unauthenticated is left behind.
Result<size_t> ChaCha20Poly1305OpenInPlace(std::string_view key, std::string_view nonce, std::span<char> sealed,
                                           std::string_view additional_data);

// True when `a` and `b` have the same length and bytes; the time taken does
// not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The kernel's cryptographic source; lives for the whole process.
RandomSource& SystemRandom();

// `n` bytes from `source`.
Result<std::string> RandomBytes(RandomSource& source, size_t n);

// A new X25519 private key (32 bytes) from `source`.
Result<std::string> NewX25519PrivateKey(RandomSource& source);

}  // namespace base::crypto
