#include "server/internal/cpace/cpace.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <atomic>
#include <cstdint>

#include "base/encoding/encoding.h"
#include "base/format/format.h"

namespace corvanta::cpace {

const base::Error& ErrInvalidInput = base::Sentinel("cpace: invalid input");
const base::Error& ErrInvalidPublicValue = base::Sentinel("cpace: invalid public value");

namespace detail {
struct SealState {
  std::string key;
  std::atomic<bool> used{false};
  ~SealState() { sodium_memzero(key.data(), key.size()); }
};
}  // namespace detail

namespace {

constexpr std::string_view kDSI = "CPace255";
constexpr std::string_view kDSIISK = "CPace255_ISK";
constexpr std::string_view kMacLabel = "CPaceMac";
constexpr std::string_view kChannelLabel = "corvanta relay pairing v1";
constexpr std::string_view kSealInfo = "corvanta relay pairing v1 sealed payload key";
constexpr std::string_view kSASInfo = "corvanta relay pairing v1 sas";
constexpr unsigned long kMontgomeryA = 486662;

// Wipes a secret when the scope ends.
class Wipe {
 public:
  explicit Wipe(std::string& s) : s_(s) {}
  ~Wipe() { sodium_memzero(s_.data(), s_.size()); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  std::string& s_;
};

// 1 when the 32-byte little-endian value with bit 255 cleared is below p.
bool Canonical(std::string_view point) {
  std::string b(point);
  b[31] = static_cast<char>(static_cast<uint8_t>(b[31]) & 0x7f);
  // p = 2^255 - 19: ed ff .. ff 7f, little-endian. A value at or above p has
  // every byte but the first at its maximum and the first at least 0xed.
  if (static_cast<uint8_t>(b[31]) != 0x7f) return true;
  for (size_t i = 1; i < 31; ++i) {
    if (static_cast<uint8_t>(b[i]) != 0xff) return true;
  }
  return static_cast<uint8_t>(b[0]) < 0xed;
}

bool AllZero(std::string_view s) {
  uint8_t acc = 0;
  for (char c : s) acc |= static_cast<uint8_t>(c);
  return acc == 0;
}

// Arithmetic modulo p on OpenSSL's big numbers. The exponentiations (the
// inverse and the square test) use fixed exponents in constant time.
class Field {
 public:
  Field() : ctx_(BN_CTX_new()), p_(BN_new()), mont_(BN_MONT_CTX_new()) {
    if (ctx_ == nullptr || p_ == nullptr || mont_ == nullptr) std::abort();
    BN_set_bit(p_, 255);
    BN_sub_word(p_, 19);
    if (BN_MONT_CTX_set(mont_, p_, ctx_) != 1) std::abort();
  }
  ~Field() {
    BN_MONT_CTX_free(mont_);
    BN_free(p_);
    BN_CTX_free(ctx_);
  }
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  BN_CTX* ctx() { return ctx_; }
  const BIGNUM* p() const { return p_; }

  // a^e mod p.
  void Exp(BIGNUM* r, const BIGNUM* a, const BIGNUM* e) {
    BIGNUM* base = BN_dup(a);
    BN_set_flags(base, BN_FLG_CONSTTIME);
    if (BN_mod_exp_mont_consttime(r, base, e, p_, ctx_, mont_) != 1) std::abort();
    BN_clear_free(base);
  }
  // Exactly 32 bytes, little-endian.
  std::string Encode(const BIGNUM* a) {
    std::string out(32, '\0');
    if (BN_bn2lebinpad(a, reinterpret_cast<unsigned char*>(out.data()), 32) != 32) std::abort();
    return out;
  }

 private:
  BN_CTX* ctx_;
  BIGNUM* p_;
  BN_MONT_CTX* mont_;
};

// A scoped BIGNUM cleared on release.
struct Num {
  Num() : n(BN_new()) {
    if (n == nullptr) std::abort();
  }
  ~Num() { BN_clear_free(n); }
  Num(const Num&) = delete;
  Num& operator=(const Num&) = delete;
  operator BIGNUM*() { return n; }
  BIGNUM* n;
};

std::string ShortAuthenticationString(std::string_view isk, std::string_view sid) {
  base::Result<std::string> bytes = base::crypto::HkdfSha512(isk, sid, kSASInfo, 8);
  if (!bytes.ok()) std::abort();  // 8 bytes are always within HKDF's limit
  const uint64_t v = base::encoding::Uint64(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return base::Sprintf("%06d", v % 1000000);
}

}  // namespace

namespace detail {

std::string prependLen(std::string_view x) {
  std::string out;
  size_t n = x.size();
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    if (n != 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (n != 0);
  out += x;
  return out;
}

std::string lvCat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += prependLen(p);
  return out;
}

std::string generatorString(std::string_view password, std::string_view ci, std::string_view sid) {
  const size_t prs_len = prependLen(password).size();
  const size_t pad = prs_len < 118 ? 118 - prs_len : 0;
  const std::string zeros(pad, '\0');
  return lvCat({kDSI, password, zeros, ci, sid});
}

std::string elligator2(std::string_view u) {
  Field f;
  BN_CTX* ctx = f.ctx();
  std::string bytes(u);
  bytes[31] = static_cast<char>(static_cast<uint8_t>(bytes[31]) & 0x7f);
  Num r, t, inv, d, v, e, alt, a, exp;
  BN_lebin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), 32, r);
  sodium_memzero(bytes.data(), bytes.size());
  BN_nnmod(r, r, f.p(), ctx);
  BN_set_word(a, kMontgomeryA);

  // t = 1 + 2r², never 0 modulo p; inv = t^(p-2).
  BN_mod_sqr(t, r, f.p(), ctx);
  BN_mod_add(t, t, t, f.p(), ctx);
  BN_add_word(t, 1);
  BN_nnmod(t, t, f.p(), ctx);
  BN_copy(exp, f.p());
  BN_sub_word(exp, 2);
  f.Exp(inv, t, exp);

  // d = -A / t.
  BN_mod_mul(d, a, inv, f.p(), ctx);
  BN_mod_sub(d, f.p(), d, f.p(), ctx);

  // v = d³ + A·d² + d = d·(d² + A·d + 1); square when v^((p-1)/2) is 0 or 1.
  BN_mod_sqr(v, d, f.p(), ctx);
  BN_mod_mul(t, a, d, f.p(), ctx);
  BN_mod_add(v, v, t, f.p(), ctx);
  BN_add_word(v, 1);
  BN_nnmod(v, v, f.p(), ctx);
  BN_mod_mul(v, v, d, f.p(), ctx);
  BN_copy(exp, f.p());
  BN_sub_word(exp, 1);
  BN_rshift1(exp, exp);
  f.Exp(e, v, exp);

  // alt = -d - A.
  BN_mod_sub(alt, f.p(), d, f.p(), ctx);
  BN_mod_sub(alt, alt, a, f.p(), ctx);

  std::string d_bytes = f.Encode(d);
  std::string alt_bytes = f.Encode(alt);
  std::string e_bytes = f.Encode(e);
  // Non-square exactly when e = p - 1 (ec ff .. ff 7f); the choice is a mask,
  // not a branch.
  uint8_t diff = static_cast<uint8_t>(e_bytes[0]) ^ 0xec;
  for (size_t i = 1; i < 31; ++i) diff |= static_cast<uint8_t>(e_bytes[i]) ^ 0xff;
  diff |= static_cast<uint8_t>(e_bytes[31]) ^ 0x7f;
  const uint8_t non_square = static_cast<uint8_t>(((static_cast<unsigned>(diff) - 1) >> 8) & 1);
  const uint8_t mask = static_cast<uint8_t>(-non_square);
  std::string out(32, '\0');
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t x = static_cast<uint8_t>(d_bytes[i]), y = static_cast<uint8_t>(alt_bytes[i]);
    out[i] = static_cast<char>(x ^ (mask & (x ^ y)));
  }
  sodium_memzero(d_bytes.data(), d_bytes.size());
  sodium_memzero(alt_bytes.data(), alt_bytes.size());
  sodium_memzero(e_bytes.data(), e_bytes.size());
  return out;
}

std::string isk(std::string_view sid, std::string_view k, std::string_view ya, std::string_view ada,
                std::string_view yb, std::string_view adb) {
  std::string input = lvCat({kDSIISK, sid, k}) + lvCat({ya, ada}) + lvCat({yb, adb});
  Wipe wipe(input);
  return base::crypto::Sha512(input);
}

}  // namespace detail

base::Result<std::string> Generator(std::string_view password, std::string_view ci, std::string_view sid) {
  if (password.empty() || sid.size() != kNonceSize) return ErrInvalidInput;
  std::string gen = detail::generatorString(password, ci, sid);
  Wipe wipe_gen(gen);
  std::string hash = base::crypto::Sha512(gen).substr(0, 32);
  Wipe wipe_hash(hash);
  return detail::elligator2(hash);
}

base::Result<std::string> PublicValue(std::string_view scalar, std::string_view generator) {
  if (scalar.size() != kPointSize || generator.size() != kPointSize) return ErrInvalidInput;
  return base::crypto::X25519(scalar, generator);
}

base::Result<std::string> X25519(std::string_view scalar, std::string_view point) {
  if (scalar.size() != kPointSize) return ErrInvalidInput;
  if (point.size() != kPointSize || !Canonical(point)) return ErrInvalidPublicValue;
  base::Result<std::string> k = base::crypto::X25519(scalar, point);
  if (!k.ok()) return ErrInvalidPublicValue;
  if (AllZero(*k)) return ErrInvalidPublicValue;
  return k;
}

std::string ChannelIdentifier(std::string_view site, std::string_view lookup_code) {
  return detail::lvCat({kChannelLabel, site, lookup_code});
}

std::string AttemptAD(std::string_view session_id, std::string_view attempt_id, std::string_view claimant_account_id) {
  return detail::lvCat({session_id, attempt_id, claimant_account_id});
}

std::string RegistrationAD(std::string_view registration_fingerprint) {
  return detail::lvCat({registration_fingerprint});
}

base::Result<Response> Respond(base::crypto::RandomSource& random, const Input& in) {
  std::string scalar(kPointSize, '\0');
  Wipe wipe_scalar(scalar);
  if (base::Error err = random.Fill(scalar.data(), scalar.size())) {
    return base::Errorf("cpace: generate scalar: %w", err);
  }
  if (in.ClientNonce.size() != kNonceSize || in.Password.empty()) return ErrInvalidInput;
  if (in.Ya.size() != kPointSize) return ErrInvalidPublicValue;

  const std::string ci = ChannelIdentifier(in.Site, in.LookupCode);
  base::Result<std::string> g = Generator(in.Password, ci, in.ClientNonce);
  if (!g.ok()) return g.error();
  Wipe wipe_g(*g);  // derived from the password alone
  base::Result<std::string> yb = PublicValue(scalar, *g);
  if (!yb.ok()) return yb.error();
  base::Result<std::string> k = X25519(scalar, in.Ya);
  if (!k.ok()) return k.error();
  Wipe wipe_k(*k);

  const std::string ada = AttemptAD(in.SessionID, in.AttemptID, in.ClaimantAccountID);
  const std::string adb = RegistrationAD(in.RegistrationFingerprint);
  std::string isk = detail::isk(in.ClientNonce, *k, in.Ya, ada, *yb, adb);
  Wipe wipe_isk(isk);
  std::string mac_key = base::crypto::Sha512(std::string(kMacLabel) + in.ClientNonce + isk);
  Wipe wipe_mac(mac_key);

  Response r;
  r.ExpectedClientConfirm = base::crypto::HmacSha512(mac_key, detail::lvCat({in.Ya, ada}));
  r.ConfirmTag = base::crypto::HmacSha512(mac_key, detail::lvCat({*yb, adb}));
  base::Result<std::string> key = base::crypto::HkdfSha512(isk, in.ClientNonce, kSealInfo, 32);
  if (!key.ok()) return key.error();
  r.SAS = ShortAuthenticationString(isk, in.ClientNonce);
  r.Yb = std::move(*yb);
  r.seal_ = std::make_shared<detail::SealState>();
  r.seal_->key = std::move(*key);
  return r;
}

base::Result<std::string> Response::Seal(std::string_view plaintext) const {
  if (seal_ == nullptr || seal_->key.empty()) return ErrInvalidInput;
  // The nonce is fixed: the key may seal one payload only.
  if (seal_->used.exchange(true)) return ErrInvalidInput;
  std::string out;
  const std::string nonce(12, '\0');
  if (base::Error err = base::crypto::ChaCha20Poly1305SealAppend(out, seal_->key, nonce, plaintext, "")) return err;
  return out;
}

bool Response::VerifyClientConfirm(std::string_view tag) const {
  if (tag.size() != kTagSize || ExpectedClientConfirm.size() != kTagSize) return false;
  uint8_t acc = 0;
  for (size_t i = 0; i < kTagSize; ++i) acc |= static_cast<uint8_t>(tag[i] ^ ExpectedClientConfirm[i]);
  return acc == 0;
}

}  // namespace corvanta::cpace
