#include "base/crypto/crypto.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <string>

#include "base/encoding/encoding.h"

namespace base::crypto {
namespace {

std::string Hex(std::string_view s) { return encoding::HexEncode(s); }
std::string Unhex(std::string_view s) { return *encoding::HexDecode(s); }

TEST(CryptoTest, HashesAndHkdfKnownAnswers) {
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");

  const std::string ikm(22, '\x0b');
  Result<std::string> okm = HkdfSha256(ikm, Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.ok()) << okm.error().Message();
  EXPECT_EQ(Hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Empty salt and info.
  okm = HkdfSha256(ikm, "", "", 42);
  ASSERT_TRUE(okm.ok()) << okm.error().Message();
  EXPECT_EQ(Hex(*okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_FALSE(HkdfSha256(ikm, "", "", 255 * 32 + 1).ok());

  EXPECT_EQ(Hex(Sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(Hex(HmacSha512("Jefe", "what do ya want for nothing?")),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  okm = HkdfSha512(ikm, Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.ok()) << okm.error().Message();
  EXPECT_EQ(Hex(*okm), "832390086cda71fb47625bb5ceb168e4c8e26a1a16ed34d9fc7fe92c1481579338da362cb8d9f925d7cb");
  EXPECT_TRUE(HkdfSha512(ikm, "", "", 255 * 64).ok());
  EXPECT_FALSE(HkdfSha512(ikm, "", "", 255 * 64 + 1).ok());
}

TEST(CryptoTest, StreamedSha256MatchesTheOneShotDigest) {
  std::string data(300000, 'x');
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i);
  Sha256Stream h;
  h.Write(std::string_view(data).substr(0, 1));
  h.Write(std::string_view(data).substr(1, 131072));
  h.Write(std::string_view(data).substr(131073));
  EXPECT_EQ(h.Sum(), Sha256(data));
  Sha256Stream empty;
  EXPECT_EQ(empty.Sum(), Sha256(""));
}

TEST(CryptoTest, X25519AgreesAndRefusesLowOrderPoints) {
  const std::string alice = Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Result<std::string> alice_pub = X25519PublicKey(alice);
  Result<std::string> bob_pub = X25519PublicKey(bob);
  ASSERT_TRUE(alice_pub.ok() && bob_pub.ok());
  EXPECT_EQ(Hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(Hex(*X25519(alice, *bob_pub)), shared);
  EXPECT_EQ(Hex(*X25519(bob, *alice_pub)), shared);

  struct Case {
    const char* name;
    std::string priv, pub;
    const Error& want;
  };
  const Case cases[] = {
      {"zero point", alice, std::string(32, '\0'), ErrLowOrderPoint},
      {"order-1 point", alice, Unhex("0100000000000000000000000000000000000000000000000000000000000000"),
       ErrLowOrderPoint},
      {"short private", alice.substr(1), *bob_pub, ErrInvalidPrivateKey},
      {"long public", alice, *bob_pub + "x", ErrInvalidPublicKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = X25519(c.priv, c.pub);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_EQ(X25519PublicKey("").error(), ErrInvalidPrivateKey);
}

TEST(CryptoTest, ChaCha20Poly1305KnownAnswerAndFailures) {
  const std::string key = Unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string nonce = Unhex("070000004041424344454647");
  const std::string ad = Unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  std::string out = "prefix";
  ASSERT_TRUE(ChaCha20Poly1305SealAppend(out, key, nonce, plaintext, ad).ok());
  ASSERT_EQ(out.substr(0, 6), "prefix");
  const std::string sealed = out.substr(6);
  EXPECT_EQ(Hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a"
            "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9"
            "de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  Result<std::string> opened = ChaCha20Poly1305Open(key, nonce, sealed, ad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plaintext);

  std::string flipped = sealed;
  flipped[3] ^= 1;
  std::string flipped_tag = sealed;
  flipped_tag.back() ^= 0x80;
  std::string other_key = key;
  other_key[0] ^= 1;
  struct Case {
    const char* name;
    std::string key, nonce, ciphertext, ad;
    const Error& want;
  };
  const Case cases[] = {
      {"flipped ciphertext", key, nonce, flipped, ad, ErrAEADFailure},
      {"flipped tag", key, nonce, flipped_tag, ad, ErrAEADFailure},
      {"other key", other_key, nonce, sealed, ad, ErrAEADFailure},
      {"other additional data", key, nonce, sealed, ad + "x", ErrAEADFailure},
      {"shorter than a tag", key, nonce, sealed.substr(0, 15), ad, ErrAEADFailure},
      {"short key", key.substr(1), nonce, sealed, ad, ErrAEADKeySize},
      {"long nonce", key, nonce + "x", sealed, ad, ErrAEADNonceSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ChaCha20Poly1305Open(c.key, c.nonce, c.ciphertext, c.ad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want);
    // In place: the same refusal, and nothing deciphered is left in the buffer.
    std::string buf = c.ciphertext;
    Result<size_t> in_place = ChaCha20Poly1305OpenInPlace(c.key, c.nonce, buf, c.ad);
    ASSERT_FALSE(in_place.ok());
    EXPECT_EQ(in_place.error(), c.want);
    if (c.want == ErrAEADFailure) {
      EXPECT_EQ(buf, std::string(buf.size(), '\0'));
    }
  }
  EXPECT_EQ(ChaCha20Poly1305Open(key, nonce, flipped, ad).error().Message(), "aead_failure");

  // An empty plaintext seals to the tag alone and opens to empty.
  std::string tag_only;
  ASSERT_TRUE(ChaCha20Poly1305SealAppend(tag_only, key, nonce, "", "").ok());
  EXPECT_EQ(tag_only.size(), kAEADTagSize);
  EXPECT_EQ(*ChaCha20Poly1305Open(key, nonce, tag_only, ""), "");
  EXPECT_EQ(ChaCha20Poly1305SealAppend(tag_only, "", nonce, "", ""), ErrAEADKeySize);
}

// The vector code paths start at different lengths: every length around
// their block sizes must agree with libsodium's portable implementation.
TEST(CryptoTest, ChaCha20Poly1305AgreesWithLibsodiumAcrossLengths) {
  ASSERT_GE(sodium_init(), 0);
  const std::string key(kAEADKeySize, '\x5a');
  const std::string nonce = Unhex("000102030405060708090a0b");
  const std::string ad = "header";
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{255}, size_t{256}, size_t{511},
                   size_t{512}, size_t{1025}, size_t{65536}, size_t{262'147}}) {
    SCOPED_TRACE(n);
    std::string plaintext(n, '\0');
    for (size_t i = 0; i < n; ++i) plaintext[i] = static_cast<char>(i * 131 + 7);
    std::string sealed;
    ASSERT_TRUE(ChaCha20Poly1305SealAppend(sealed, key, nonce, plaintext, ad).ok());
    std::string want(n + kAEADTagSize, '\0');
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(want.data()), &len,
                                              reinterpret_cast<const unsigned char*>(plaintext.data()), n,
                                              reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                              reinterpret_cast<const unsigned char*>(nonce.data()),
                                              reinterpret_cast<const unsigned char*>(key.data()));
    ASSERT_EQ(sealed, want);
    Result<std::string> opened = ChaCha20Poly1305Open(key, nonce, sealed, ad);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, plaintext);
    Result<size_t> in_place = ChaCha20Poly1305OpenInPlace(key, nonce, sealed, ad);
    ASSERT_TRUE(in_place.ok());
    EXPECT_EQ(sealed.substr(0, *in_place), plaintext);
  }
}

TEST(CryptoTest, Ed25519KnownAnswerAndRefusals) {
  const std::string seed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Result<Ed25519Key> key = Ed25519FromSeed(seed);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(Hex(key->PublicKey), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(key->PrivateKey, seed + key->PublicKey);
  Result<std::string> sig = Ed25519Sign(key->PrivateKey, "");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(Hex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
            "e24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(key->PublicKey, "", *sig));

  std::string flipped = *sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(key->PublicKey, "", flipped));
  EXPECT_FALSE(Ed25519Verify(key->PublicKey, "x", *sig));
  EXPECT_FALSE(Ed25519Verify(key->PublicKey.substr(1), "", *sig));
  EXPECT_FALSE(Ed25519Verify(key->PublicKey, "", sig->substr(1)));
  EXPECT_EQ(Ed25519FromSeed(seed.substr(1)).error().Message(), "ed25519: bad seed length: 31");
  EXPECT_EQ(Ed25519Sign(seed, "").error().Message(), "ed25519: bad private key length: 32");
  Result<Ed25519Key> fresh = NewEd25519Key(SystemRandom());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(Ed25519Verify(fresh->PublicKey, "m", *Ed25519Sign(fresh->PrivateKey, "m")));
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

class FailingSource : public RandomSource {
 public:
  Error Fill(void*, size_t) override { return New("no entropy"); }
};

TEST(CryptoTest, RandomSources) {
  Result<std::string> a = RandomBytes(SystemRandom(), 32);
  Result<std::string> b = NewX25519PrivateKey(SystemRandom());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  FailingSource failing;
  EXPECT_EQ(RandomBytes(failing, 16).error().Message(), "no entropy");
  EXPECT_FALSE(NewX25519PrivateKey(failing).ok());
}

}  // namespace
}  // namespace base::crypto
