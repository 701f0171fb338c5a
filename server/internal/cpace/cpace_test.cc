#include "server/internal/cpace/cpace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/encoding/encoding.h"
#include "testing/sourcedir.h"

namespace corvanta::cpace {
namespace {

using base::encoding::HexEncode;

std::string Unhex(const std::string& hex) {
  base::Result<std::string> b = base::encoding::HexDecode(hex);
  EXPECT_TRUE(b.ok()) << hex;
  return b.ok() ? *b : "";
}

nlohmann::json Vectors() {
  std::ifstream in(::corvanta::testing::SourceDir() + "/server/internal/cpace/testdata/x25519-sha512.json");
  return nlohmann::json::parse(in)["vectors"];
}

// Hands out scripted bytes, or fails.
class ScriptedRandom final : public base::crypto::RandomSource {
 public:
  explicit ScriptedRandom(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Error Fill(void* out, size_t n) override {
    if (bytes_.size() < n) return base::New("entropy exhausted");
    std::memcpy(out, bytes_.data(), n);
    bytes_.erase(0, n);
    return {};
  }

 private:
  std::string bytes_;
};

TEST(LengthValue, PublishedPrefixesAndConcatenations) {
  const nlohmann::json v = Vectors();
  for (const auto& c : v["prepend_len"]) {
    EXPECT_EQ(HexEncode(detail::prependLen(Unhex(c["input"]))), c["output"]);
  }
  for (const char* group : {"lv_cat", "prefix_free_cat"}) {
    for (const auto& c : v[group]) {
      std::vector<std::string> parts;
      for (const auto& p : c["inputs"]) parts.push_back(Unhex(p));
      EXPECT_EQ(HexEncode(detail::lvCat({parts[0], parts[1], parts[2], parts[3]})), c["output"]) << group;
    }
  }
  for (const auto& c : v["transcript_ir"]) {
    EXPECT_EQ(HexEncode(detail::lvCat({Unhex(c["Ya"]), Unhex(c["ADa"])}) +
                        detail::lvCat({Unhex(c["Yb"]), Unhex(c["ADb"])})),
              c["output"]);
  }
  // A 4-byte password fills one SHA-512 block with DSI, password and pad.
  const std::string gen = detail::generatorString("abcd", "ci", std::string(16, 's'));
  EXPECT_EQ(gen.substr(0, 15), std::string("\x08" "CPace255\x04" "abcd\x71"));
  EXPECT_EQ(gen.substr(15, 113), std::string(113, '\0'));
  EXPECT_EQ(gen.substr(128), std::string("\x02" "ci\x10") + std::string(16, 's'));
}

TEST(Generator, PublishedGeneratorsPublicValuesSecretsAndISK) {
  const nlohmann::json v = Vectors();
  for (const auto& c : v["cpace_x25519_sha512"]) {
    SCOPED_TRACE(c["revision"].get<std::string>());
    const std::string prs = Unhex(c["PRS"]), ci = Unhex(c["CI"]), sid = Unhex(c["sid"]);
    EXPECT_EQ(HexEncode(detail::generatorString(prs, ci, sid)), c["generator_string"]);
    const std::string hash = base::crypto::Sha512(detail::generatorString(prs, ci, sid)).substr(0, 32);
    EXPECT_EQ(HexEncode(hash), c["gen_str_hash"]);
    std::string u = hash;
    u[31] = static_cast<char>(u[31] & 0x7f);
    EXPECT_EQ(HexEncode(u), c["u"]);
    EXPECT_EQ(HexEncode(detail::elligator2(hash)), c["g"]);

    base::Result<std::string> g = Generator(prs, ci, sid);
    ASSERT_TRUE(g.ok()) << g.error().Message();
    EXPECT_EQ(HexEncode(*g), c["g"]);
    base::Result<std::string> ya = PublicValue(Unhex(c["ya"]), *g);
    base::Result<std::string> yb = PublicValue(Unhex(c["yb"]), *g);
    ASSERT_TRUE(ya.ok() && yb.ok());
    EXPECT_EQ(HexEncode(*ya), c["Ya"]);
    EXPECT_EQ(HexEncode(*yb), c["Yb"]);
    base::Result<std::string> k1 = X25519(Unhex(c["yb"]), *ya);
    base::Result<std::string> k2 = X25519(Unhex(c["ya"]), *yb);
    ASSERT_TRUE(k1.ok() && k2.ok());
    EXPECT_EQ(HexEncode(*k1), c["K"]);
    EXPECT_EQ(HexEncode(*k2), c["K"]);
    EXPECT_EQ(HexEncode(detail::isk(sid, *k1, *ya, Unhex(c["ADa"]), *yb, Unhex(c["ADb"]))), c["ISK_IR"]);
  }
}

TEST(X25519, PublishedLowOrderAndNonCanonicalPoints) {
  const nlohmann::json v = Vectors()["scalar_mult_vfy_low_order"];
  const std::string s = Unhex(v["s"]);
  for (const auto& c : v["points"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    base::Result<std::string> q = X25519(s, Unhex(c["u"]));
    if (c["q"] == std::string(64, '0')) {
      ASSERT_FALSE(q.ok());
      EXPECT_TRUE(base::Is(q.error(), ErrInvalidPublicValue));
    } else {
      ASSERT_TRUE(q.ok()) << q.error().Message();
      EXPECT_EQ(HexEncode(*q), c["q"]);
    }
  }
}

Input SomeInput() {
  Input in;
  in.Password = "K7QX";
  in.Site = "eu";
  in.LookupCode = "AB12";
  in.SessionID = "session-1";
  in.AttemptID = "attempt-1";
  in.ClaimantAccountID = "acct-1";
  in.RegistrationFingerprint = "sha256:" + std::string(64, 'e');
  in.ClientNonce = std::string(16, '\x42');
  // A phone's value: X25519 of its scalar and the generator.
  const std::string g = *Generator(in.Password, ChannelIdentifier(in.Site, in.LookupCode), in.ClientNonce);
  in.Ya = *PublicValue(std::string(32, '\x07'), g);
  return in;
}

TEST(Respond, RefusalsAndTheirZeroResponse) {
  const std::string p = Unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  struct Case {
    std::string name;
    std::function<void(Input&)> change;
    const base::Error* want;
  } cases[] = {
      {"Ya = p", [&](Input& in) { in.Ya = p; }, &ErrInvalidPublicValue},
      {"Ya = p + 1, bit 255 set", [&](Input& in) { in.Ya = p, in.Ya[0] = '\xee', in.Ya[31] = '\xff'; },
       &ErrInvalidPublicValue},
      {"Ya low order", [](Input& in) { in.Ya = std::string(32, '\0'), in.Ya[0] = 1; }, &ErrInvalidPublicValue},
      {"Ya of 31 bytes", [](Input& in) { in.Ya.pop_back(); }, &ErrInvalidPublicValue},
      {"nonce of 15", [](Input& in) { in.ClientNonce.pop_back(); }, &ErrInvalidInput},
      {"nonce of 17", [](Input& in) { in.ClientNonce += 'x'; }, &ErrInvalidInput},
      {"empty password", [](Input& in) { in.Password.clear(); }, &ErrInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = SomeInput();
    c.change(in);
    ScriptedRandom random(std::string(32, '\x09'));
    base::Result<Response> r = Respond(random, in);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().Message();
  }
  base::Result<std::string> sealed = Response{}.Seal("x");
  ASSERT_FALSE(sealed.ok());
  EXPECT_TRUE(base::Is(sealed.error(), ErrInvalidInput));

  // Bit 255 alone is ignored.
  Input top = SomeInput();
  top.Ya[31] = static_cast<char>(top.Ya[31] | 0x80);
  ScriptedRandom random(std::string(32, '\x09'));
  EXPECT_TRUE(Respond(random, top).ok());

  ScriptedRandom short_source(std::string(31, '\x09'));
  base::Result<Response> failed = Respond(short_source, SomeInput());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "cpace: generate scalar: entropy exhausted");
}

TEST(Respond, TagsSASAndOneSealPerResponse) {
  const Input in = SomeInput();
  ScriptedRandom random(std::string(32, '\x09') + std::string(32, '\x0a'));
  base::Result<Response> r = Respond(random, in);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Yb.size(), 32u);
  EXPECT_EQ(r->ConfirmTag.size(), 64u);
  ASSERT_EQ(r->SAS.size(), 6u);
  EXPECT_EQ(r->SAS.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(r->VerifyClientConfirm(r->ExpectedClientConfirm));
  EXPECT_FALSE(r->VerifyClientConfirm(r->ExpectedClientConfirm.substr(0, 63)));
  for (size_t i : {0u, 31u, 63u}) {
    std::string bad = r->ExpectedClientConfirm;
    bad[i] ^= 1;
    EXPECT_FALSE(r->VerifyClientConfirm(bad)) << i;
  }

  base::Result<Response> again = Respond(random, in);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->Yb, r->Yb);
  EXPECT_NE(again->ConfirmTag, r->ConfirmTag);

  const Response copy = *r;
  base::Result<std::string> sealed = r->Seal("");
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  EXPECT_EQ(sealed->size(), 16u);
  for (const Response* twice : {static_cast<const Response*>(&*r), &copy}) {
    base::Result<std::string> reuse = twice->Seal("second payload");
    ASSERT_FALSE(reuse.ok());
    EXPECT_TRUE(base::Is(reuse.error(), ErrInvalidInput));
  }
}

// Values of one fixed exchange, also confirmed by the Node initiator in
// testing/cpacepeer: a change to any label, prefix or order shows here.
TEST(Respond, FixedExchange) {
  ScriptedRandom random(std::string(32, '\x09'));
  base::Result<Response> r = Respond(random, SomeInput());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(HexEncode(r->Yb), "5a09f11ba1cca3c134a0f792f5d50b1ca093958992cab4d6a3d3041e34c78114");
  EXPECT_EQ(HexEncode(r->ConfirmTag),
            "5bdec7ebd9bf99eb97b2cf1ef65c8cd415969922ea4377c37b398535f1109e5e"
            "d6b47c6f53812a804ba25575edc6b4c40624867a0443d57a9f7d916888df3d60");
  EXPECT_EQ(HexEncode(r->ExpectedClientConfirm),
            "0ddb02255fe8b6c2856410f3bec38729a15632e5797c303350e2d3a8173f4cf2"
            "2b4f34d4646e213f04ca79212d33c7ef69dad51e3c26e485b422991adddbf007");
  EXPECT_EQ(r->SAS, "562660");
  EXPECT_EQ(HexEncode(*r->Seal("hi")), "1eeb93e20e70658becaec822d3de674574da");
}

}  // namespace
}  // namespace corvanta::cpace
