// The host's half of the password-authenticated exchange that binds a phone
// to this host during pairing through the cloud account: a balanced PAKE
// over X25519 with SHA-512 (domain label "CPace255"), explicit key
// confirmation by HMAC tags, a six-digit short authentication string the
// user compares on both screens, and a one-time key under which the host
// seals its connection details for the phone.
//
// The phone initiates with its public value Ya and a 16-byte nonce (the
// session identifier); the host responds. Nothing is kept between calls.
// The password, the SAS and the keys never reach a log line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/crypto/crypto.h"
#include "base/error/error.h"

namespace corvanta::cpace {

extern const base::Error& ErrInvalidInput;        // "cpace: invalid input"
extern const base::Error& ErrInvalidPublicValue;  // "cpace: invalid public value"

inline constexpr size_t kPointSize = 32;
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kTagSize = 64;

struct Input {
  std::string Password;  // the secret half of the displayed code; not empty
  std::string Site;
  std::string LookupCode;
  std::string SessionID;
  std::string AttemptID;
  std::string ClaimantAccountID;
  std::string RegistrationFingerprint;
  std::string Ya;           // the phone's public value, 32 bytes
  std::string ClientNonce;  // the session identifier, 16 bytes
};

namespace detail {
struct SealState;
}  // namespace detail

class Response {
 public:
  std::string Yb;                     // sent to the phone
  std::string ConfirmTag;             // Tb, sent to the phone
  std::string ExpectedClientConfirm;  // Ta, expected from the phone
  std::string SAS;                    // six decimal digits

  // ChaCha20-Poly1305 of `plaintext` under the sealing key with the all-zero
  // nonce: ciphertext and tag. The fixed nonce is safe only for one payload,
  // so a second call on this response or any copy of it fails with
  // ErrInvalidInput, as does a call on a zero response.
  base::Result<std::string> Seal(std::string_view plaintext) const;
  // Whether `tag` is the 64-byte tag expected from the phone (constant time).
  bool VerifyClientConfirm(std::string_view tag) const;

 private:
  friend base::Result<Response> Respond(base::crypto::RandomSource& random, const Input& input);
  // The sealing key and whether it was used, shared by every copy.
  std::shared_ptr<detail::SealState> seal_;
};

// The responder step for one attempt: a fresh scalar from `random`, the
// generator from the password, Yb, the shared secret with Ya, the tags, the
// SAS and the sealing key.
base::Result<Response> Respond(base::crypto::RandomSource& random, const Input& input);

// The generator of (password, channel identifier, sid), 32 bytes.
base::Result<std::string> Generator(std::string_view password, std::string_view ci, std::string_view sid);
// X25519(scalar, generator) with the scalar clamped by X25519 itself.
base::Result<std::string> PublicValue(std::string_view scalar, std::string_view generator);
// The strict X25519 used on the peer's value: a non-canonical point (the
// low 255 bits at or above p) or an all-zero result is ErrInvalidPublicValue.
base::Result<std::string> X25519(std::string_view scalar, std::string_view point);

std::string ChannelIdentifier(std::string_view site, std::string_view lookup_code);
std::string AttemptAD(std::string_view session_id, std::string_view attempt_id, std::string_view claimant_account_id);
std::string RegistrationAD(std::string_view registration_fingerprint);

namespace detail {
// LEB128 length followed by `x`.
std::string prependLen(std::string_view x);
// prependLen of each argument, concatenated.
std::string lvCat(std::initializer_list<std::string_view> parts);
std::string generatorString(std::string_view password, std::string_view ci, std::string_view sid);
// The Elligator 2 map of a u-coordinate encoding (bit 255 ignored).
std::string elligator2(std::string_view u);
// SHA-512 over lvCat("CPace255_ISK", sid, K) || lvCat(Ya, ADa) || lvCat(Yb, ADb).
std::string isk(std::string_view sid, std::string_view k, std::string_view ya, std::string_view ada,
                std::string_view yb, std::string_view adb);
}  // namespace detail

}  // namespace corvanta::cpace
