#include "server/internal/deviceauth/identity.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64/base64.h"
#include "base/format/format.h"
#include "server/internal/deviceauth/testdevice.h"

namespace corvanta::deviceauth {
namespace {

using namespace detail;

const std::string kBinding(32, '\x5a');

TEST(OpaqueValueTest, OnlyTheCanonicalUnpaddedFormOf32BytesIsValid) {
  const std::string raw(32, '\xfb');
  const std::string id = base::base64::RawURLEncoding.Encode(raw);  // uses '-' and '_'
  ASSERT_EQ(id.size(), 43u);
  EXPECT_TRUE(validOpaque32(id));
  std::string spare = id;
  spare.back() = '9';  // 43 characters with non-zero spare bits
  struct Case {
    std::string text;
    const char* why;
  } bad[] = {
      {base::base64::URLEncoding.Encode(raw), "44 characters ending in ="},
      {base::base64::RawStdEncoding.Encode(raw), "the standard alphabet's + and /"},
      {spare, "spare bits set"},
      {id.substr(0, 42), "31 bytes"},
      {id.substr(0, 20) + "\n" + id.substr(20), "a line break"},
      {"", "empty"},
  };
  for (const Case& c : bad) EXPECT_FALSE(validOpaque32(c.text)) << c.why;
  EXPECT_FALSE(decodeBase64URL(base::base64::RawURLEncoding.Encode(std::string(81, 'x')), 80).ok());
  EXPECT_TRUE(decodeBase64URL(base::base64::RawURLEncoding.Encode(std::string(80, 'x')), 80).ok());
}

TEST(HexDigestTest, SixtyFourLowerCaseDigits) {
  const std::string digest = digestHex("x");
  EXPECT_TRUE(validFingerprint(digest));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(validFingerprint(upper));
  EXPECT_FALSE(validFingerprint(digest.substr(1)));
  EXPECT_FALSE(validFingerprint(digest.substr(1) + "g"));

  const std::string raw = digestBytes("", "x");
  EXPECT_TRUE(constantTimeDigestEqual(digest, raw));
  std::string other = raw;
  other[31] ^= 1;
  EXPECT_FALSE(constantTimeDigestEqual(digest, other));
  EXPECT_FALSE(constantTimeDigestEqual(digest, raw.substr(1)));
}

TEST(DevicePublicKeyTest, AcceptsOnlyOneNamedCurveP256KeyWithAnUncompressedPoint) {
  testing::TestDevice phone;
  base::Result<ParsedPublicKey> parsed = parseDevicePublicKey(phone.public_key());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->der, phone.der());
  // The id is a pure function of the key.
  EXPECT_EQ(DeriveDeviceID(parsed->der), DeriveDeviceID(phone.der()));
  EXPECT_TRUE(validOpaque32(DeriveDeviceID(parsed->der)));

  const std::string b64 = phone.public_key();
  struct Case {
    std::string text;
    const char* why;
  } bad[] = {
      {testing::P384PublicKey(), "P-384"},
      {testing::RSAPublicKey(), "RSA"},
      {base::base64::RawURLEncoding.Encode(phone.der() + std::string(200, '\0')), "more than 256 bytes"},
      {base::base64::RawURLEncoding.Encode(phone.der() + std::string(1, '\0')), "a byte after the SPKI"},
      {testing::P256ExplicitCurvePublicKey(), "explicit curve parameters"},
      {testing::P256CompressedPublicKey(), "a compressed point"},
      {b64 + "=", "padding"},
      {base::base64::RawURLEncoding.Encode(phone.der().substr(0, 90)), "truncated"},
  };
  for (const Case& c : bad) {
    base::Result<ParsedPublicKey> r = parseDevicePublicKey(c.text);
    ASSERT_FALSE(r.ok()) << c.why;
    EXPECT_EQ(r.error(), ErrInvalidDevicePublicKey) << c.why;
  }
  // A point that is not on the curve, in the right frame.
  std::string off_curve = phone.der();
  off_curve.back() ^= 1;
  EXPECT_FALSE(parseDevicePublicKey(base::base64::RawURLEncoding.Encode(off_curve)).ok());
}

TEST(DeviceProofTest, VerifiesOnlyTheSignedMessageInDERForm) {
  testing::TestDevice phone, other;
  const DevicePublicKey key = parseDevicePublicKey(phone.public_key())->key;
  const std::string proof = phone.Sign(kBinding, "req-1");
  EXPECT_TRUE(verifyDeviceProof(key, phone.device_id(), proof, kBinding, "req-1"));

  std::string other_binding = kBinding;
  other_binding[0] ^= 1;
  EXPECT_FALSE(verifyDeviceProof(key, phone.device_id(), proof, kBinding, "req-2"));
  EXPECT_FALSE(verifyDeviceProof(key, phone.device_id(), proof, other_binding, "req-1"));
  EXPECT_FALSE(verifyDeviceProof(key, other.device_id(), phone.SignFor(other.device_id(), kBinding, "r"), kBinding,
                                 "req-1"));
  EXPECT_FALSE(verifyDeviceProof(key, phone.device_id(), proof, kBinding.substr(1), "req-1"));
  EXPECT_FALSE(verifyDeviceProof(DevicePublicKey(), phone.device_id(), proof, kBinding, "req-1"));

  // Request ids up to 65,535 bytes; the length is part of the message.
  const std::string longest(65535, 'r');
  EXPECT_TRUE(verifyDeviceProof(key, phone.device_id(), phone.Sign(kBinding, longest), kBinding, longest));
  EXPECT_FALSE(verifyDeviceProof(key, phone.device_id(), phone.Sign(kBinding, longest), kBinding, longest + "r"));
  EXPECT_FALSE(verifyDeviceProof(key, phone.device_id(), phone.Sign(kBinding, ""), kBinding, ""));
}

TEST(ProofMessageTest, LaysOutTagBindingIdLengthAndRequestID) {
  testing::TestDevice phone;
  const std::string msg = ProofMessage(kBinding, phone.device_id(), "abc");
  ASSERT_EQ(msg.size(), 89u + 3u);
  EXPECT_EQ(msg.substr(0, 23), std::string("corvanta.device-pop.v1\0", 23));
  EXPECT_EQ(msg.substr(23, 32), kBinding);
  EXPECT_EQ(base::base64::RawURLEncoding.Encode(msg.substr(55, 32)), phone.device_id());
  EXPECT_EQ(msg.substr(87), std::string("\0\x03" "abc", 5));
}

TEST(DeviceLabelTest, PrintableTrimmedAndBounded) {
  struct Case {
    std::string label;
    bool valid;
  } cases[] = {
      {"Phone", true},
      {"My phone", true},
      {"Téléphone 📱", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {" Phone", false},
      {"Phone\u3000", false},  // a Unicode space at the end
      {"a\tb", false},
      {"a\nb", false},
      {"a\u00a0b", false},  // another space than the ASCII one
      {"a\u200bb", false},  // a format character
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validDeviceLabel(c.label), c.valid) << c.label;
}

TEST(CredentialErrorTest, FoundAnywhereInTheChain) {
  EXPECT_TRUE(isCredentialError(base::Errorf("wrapped: %w", ErrDeviceNotFound)));
  EXPECT_FALSE(isCredentialError(ErrInvalidDeviceLabel));
  EXPECT_FALSE(isCredentialError({}));
}

}  // namespace
}  // namespace corvanta::deviceauth
