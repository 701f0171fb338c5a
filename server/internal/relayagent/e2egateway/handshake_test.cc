#include "server/internal/relayagent/e2egateway/handshake.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "server/internal/wirepb/e2e.pb.h"
#include "testing/e2e_phone.h"

namespace corvanta::relayagent::e2egateway {
namespace {

using base::Result;
using namespace std::string_literals;

const std::vector<std::string> kTerminalOnly = {"terminal_ws_capability_v1"};
const std::vector<std::string> kAuthAndTerminal = {"auth_capability_v1", "terminal_ws_capability_v1"};

e2eidentity::Identity MakeIdentity(char seed) {
  e2eidentity::Identity id;
  id.PrivateKey = identitystore::SecretBytes(std::string(32, seed));
  id.PublicKey = *e2eproto::PublicKeyFromPrivate(id.PrivateKey.view());
  id.Fingerprint = e2eproto::ServerFingerprint(id.PublicKey);
  return id;
}

// The authenticator's capability, as the device registry answers it.
class FakeCapabilities : public pairingauth::CapabilityProvider {
 public:
  Result<pairingproto::ServerAuthCapability> AuthCapability(const base::Context&,
                                                            std::string_view server_fingerprint) override {
    return pairingproto::ServerAuthCapability{std::string(server_fingerprint), {"device_pop_v1"}};
  }
};

// Hands out bytes of one value and counts the reads.
class CountingRandom : public base::crypto::RandomSource {
 public:
  explicit CountingRandom(char fill, bool fail = false) : fill_(fill), fail_(fail) {}
  base::Error Fill(void* out, size_t n) override {
    ++reads;
    if (fail_) return base::New("entropy gone");
    std::memset(out, fill_, n);
    return {};
  }
  int reads = 0;

 private:
  char fill_;
  bool fail_;
};

struct Fixture {
  e2eidentity::Identity identity = MakeIdentity('\x05');
  testing::E2EPhone phone;
  ServerHandshake hs;

  explicit Fixture(char phone_seed = '\x63') : phone(std::string(32, phone_seed), std::string(16, 'c')) {
    hs.Identity = identity;
    hs.EphemeralPrivateKey = std::string(32, '\x42');
    hs.ServerNonce = std::string(16, 'n');
  }

  pairingproto::ServerAuthCapability Capability() {
    FakeCapabilities provider;
    return *provider.AuthCapability(base::Background(), base::encoding::HexEncode(identity.Fingerprint));
  }

  // Handshake and the phone's check of the answer.
  base::Error Run(const std::string& client_hello) {
    if (base::Error err = NewServerHandshake(client_hello, hs)) return err;
    return phone.Finish(hs.ServerHelloBytes);
  }
};

wire::E2EServerHelloCapabilities CapabilitiesOf(const std::string& server_hello) {
  wire::E2EServerHelloCapabilities caps;
  EXPECT_TRUE(caps.ParseFromString(server_hello.substr(150)));
  return caps;
}

TEST(HandshakeTest, ExtensionsAndCapabilities) {
  {
    SCOPED_TRACE("terminal only, capability given but not asked for");
    Fixture f;
    f.hs.AuthCapability = f.Capability();
    base::Error err = f.Run(f.phone.Hello(f.identity.Fingerprint, kTerminalOnly));
    ASSERT_TRUE(err.ok()) << err.Message();
    wire::E2EServerHelloCapabilities caps = CapabilitiesOf(f.hs.ServerHelloBytes);
    EXPECT_TRUE(caps.handshake_authenticated());
    EXPECT_FALSE(caps.has_auth_capability());
    EXPECT_EQ(caps.terminal_ws_capability().protocols_size(), 1);
    EXPECT_EQ(caps.terminal_ws_capability().protocols(0), "corvanta.v3");
    EXPECT_EQ(caps.terminal_ws_capability().preferred(), "corvanta.v3");
  }
  {
    SCOPED_TRACE("auth and terminal");
    Fixture f;
    f.hs.AuthCapability = f.Capability();
    f.hs.TerminalCapability = TerminalCapability{{"corvanta.v3"}, "corvanta.v3"};
    base::Error err = f.Run(f.phone.Hello(f.identity.Fingerprint, kAuthAndTerminal));
    ASSERT_TRUE(err.ok()) << err.Message();
    wire::E2EServerHelloCapabilities caps = CapabilitiesOf(f.hs.ServerHelloBytes);
    ASSERT_TRUE(caps.has_auth_capability());
    EXPECT_EQ(caps.auth_capability().identity_fingerprint(), base::encoding::HexEncode(f.identity.Fingerprint));
    ASSERT_EQ(caps.auth_capability().auth_schemes_size(), 1);
    EXPECT_EQ(caps.auth_capability().auth_schemes(0), "device_pop_v1");
  }

  struct Case {
    const char* name;
    std::vector<std::string> extensions;
    bool with_capability;
    std::string capability_fingerprint;  // "" = the identity's
    std::optional<TerminalCapability> terminal;
  };
  const Case cases[] = {
      {"no terminal extension", {"auth_capability_v1"}, true, "", std::nullopt},
      {"nothing asked", {}, false, "", std::nullopt},
      {"auth asked, none given, no terminal either", {"auth_capability_v1"}, false, "", std::nullopt},
      {"auth asked, none given", kAuthAndTerminal, false, "", std::nullopt},
      {"capability of another server", kAuthAndTerminal, true, std::string(64, 'a'), std::nullopt},
      {"capability in upper case", kAuthAndTerminal, true, "upper", std::nullopt},
      {"other terminal protocol", kTerminalOnly, false, "", TerminalCapability{{"corvanta.v2"}, "corvanta.v2"}},
      {"two terminal protocols", kTerminalOnly, false, "",
       TerminalCapability{{"corvanta.v3", "corvanta.v2"}, "corvanta.v3"}},
      {"other preferred", kTerminalOnly, false, "", TerminalCapability{{"corvanta.v3"}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.with_capability) {
      f.hs.AuthCapability = f.Capability();
      if (c.capability_fingerprint == "upper") {
        for (char& ch : f.hs.AuthCapability->IdentityFingerprint) ch = static_cast<char>(std::toupper(ch));
      } else if (!c.capability_fingerprint.empty()) {
        f.hs.AuthCapability->IdentityFingerprint = c.capability_fingerprint;
      }
    }
    f.hs.TerminalCapability = c.terminal;
    base::Error err = NewServerHandshake(f.phone.Hello(f.identity.Fingerprint, c.extensions), f.hs);
    EXPECT_EQ(err, ErrInvalidHandshake) << err.Message();
    EXPECT_EQ(f.hs.Crypto, nullptr);
    EXPECT_TRUE(f.hs.ServerHelloBytes.empty());
    EXPECT_TRUE(f.hs.ClientHello.ClientNonce.empty());
  }
}

TEST(HandshakeTest, RefusalsTheClientCanProvoke) {
  Fixture f;
  const std::string other_pin = MakeIdentity('\x06').Fingerprint;
  std::string reserved_set = f.phone.Hello(f.identity.Fingerprint, kTerminalOnly);
  reserved_set[1] = 1;
  std::string version1 = f.phone.Hello(f.identity.Fingerprint, kTerminalOnly);
  version1[0] = 1;
  struct Case {
    const char* name;
    std::string hello;
    std::string err;
    const base::Error* is;
  };
  const Case cases[] = {
      {"another server's pin", f.phone.Hello(other_pin, kTerminalOnly), "wrong_server_key",
       &e2eproto::ErrWrongServerKey},
      {"pin of zeros", f.phone.Hello(std::string(32, '\0'), kTerminalOnly), "wrong_server_key",
       &e2eproto::ErrWrongServerKey},
      {"malformed hello", reserved_set, "invalid_handshake: invalid_hello", &ErrInvalidHandshake},
      {"85 bytes", reserved_set.substr(0, 85), "invalid_handshake: invalid_hello", &ErrInvalidHandshake},
      {"version 1", version1, "version_mismatch", &e2eproto::ErrVersionMismatch},
      {"all-zero shared secret", f.phone.HelloWithKey(std::string(32, '\0'), f.identity.Fingerprint, kTerminalOnly),
       "ee: crypto/ecdh: bad X25519 remote ECDH input: low order point", &base::crypto::ErrLowOrderPoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingRandom random('r');
    ServerHandshake hs;
    hs.Identity = f.identity;
    hs.Random = &random;
    base::Error err = NewServerHandshake(c.hello, hs);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_TRUE(base::Is(err, *c.is));
    EXPECT_EQ(hs.Crypto, nullptr);
    if (c.is != &base::crypto::ErrLowOrderPoint) {
      EXPECT_EQ(random.reads, 0) << "no key before the pin is checked";
    }
  }
  // "invalid_handshake: invalid_hello" names the codec's error only in its text.
  base::Error malformed = DecodeClientHello(reserved_set).error();
  EXPECT_TRUE(base::Is(malformed, ErrInvalidHandshake));
  EXPECT_FALSE(base::Is(malformed, e2eproto::ErrInvalidHello));
  EXPECT_EQ(DecodeClientHello(version1).error(), e2eproto::ErrVersionMismatch);
}

TEST(HandshakeTest, FreshKeysAndNonceFromTheRandomSource) {
  Fixture f;
  const std::string hello = f.phone.Hello(f.identity.Fingerprint, kTerminalOnly);
  {
    CountingRandom random('\x37');
    ServerHandshake hs;
    hs.Identity = f.identity;
    hs.Random = &random;
    ASSERT_TRUE(NewServerHandshake(hello, hs).ok());
    EXPECT_EQ(random.reads, 2);
    EXPECT_EQ(hs.KeyInput.ServerEphemeralPrivateKey, std::string(32, '\x37'));
    EXPECT_EQ(hs.ServerHello.ServerEphemeralPublicKey, *e2eproto::PublicKeyFromPrivate(std::string(32, '\x37')));
    EXPECT_EQ(hs.ServerHello.ServerNonce, std::string(16, '\x37'));
  }
  struct Case {
    const char* name;
    std::string ephemeral, nonce;
    std::string err;
  };
  const Case cases[] = {
      {"no ephemeral key", "", "", "generate server ephemeral: entropy gone"},
      {"no nonce", std::string(32, 'e'), "", "generate server nonce: entropy gone"},
      {"short nonce", std::string(32, 'e'), std::string(15, 'n'), "server_nonce length = 15, want 16"},
      {"short ephemeral key", std::string(31, 'e'), std::string(16, 'n'),
       "server ephemeral public: crypto/ecdh: invalid private key size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingRandom failing('x', /*fail=*/true);
    ServerHandshake hs;
    hs.Identity = f.identity;
    hs.Random = &failing;
    hs.EphemeralPrivateKey = c.ephemeral;
    hs.ServerNonce = c.nonce;
    EXPECT_EQ(NewServerHandshake(hello, hs).Message(), c.err);
  }
}

TEST(HandshakeTest, RecordAndTranscript) {
  Fixture f;
  const std::string hello = f.phone.Hello(f.identity.Fingerprint, kTerminalOnly);
  base::Error err = f.Run(hello);  // the phone checks the transcript field and the pin
  ASSERT_TRUE(err.ok()) << err.Message();
  const std::string hash = *e2eproto::TranscriptHash(hello, f.hs.ServerHelloBytes);
  EXPECT_EQ(f.hs.ServerHelloBytes.substr(114, 32), hash);
  EXPECT_EQ(f.hs.ServerHello.TranscriptHash, hash);
  EXPECT_EQ(f.hs.Crypto->transcriptHash(), hash);
  EXPECT_EQ(f.phone.TranscriptHash(), hash);
  EXPECT_EQ(f.hs.ClientHello.ClientNonce, std::string(16, 'c'));
  EXPECT_EQ(f.hs.KeyInput.ServerStaticPrivateKey, f.identity.PrivateKey.view());
  EXPECT_EQ(f.hs.KeyInput.TranscriptHash, hash);
  EXPECT_EQ(*e2eproto::EncodeServerHello(f.hs.ServerHello), f.hs.ServerHelloBytes);
}

// A session whose handshake has completed with the phone.
struct PhoneSession : Fixture {
  explicit PhoneSession(char phone_seed = '\x63') : Fixture(phone_seed) {
    base::Error err = Run(phone.Hello(identity.Fingerprint, kTerminalOnly));
    EXPECT_TRUE(err.ok()) << err.Message();
  }
  Crypto& crypto() { return *hs.Crypto; }
};

TEST(CryptoTest, InboundCounterDiscipline) {
  PhoneSession s;
  ASSERT_EQ(s.crypto().OpenEncoded(s.phone.SealRaw(1, 0, 1, 0, "zero"))->Plaintext, "zero");
  ASSERT_EQ(s.crypto().OpenEncoded(s.phone.SealRaw(1, 0, 1, 1, "one"))->Plaintext, "one");
  EXPECT_EQ(s.crypto().OpenEncoded(s.phone.SealRaw(1, 0, 1, 1, "one again")).error(), e2eproto::ErrReplay);
  EXPECT_EQ(s.crypto().OpenEncoded(s.phone.SealRaw(1, 0, 1, 3, "three")).error(), e2eproto::ErrCounterRollback);
  // A valid frame travelling the wrong way.
  EXPECT_EQ(s.crypto().OpenEncoded(s.phone.SealRaw(1, 1, 1, 2, "backwards")).error(), ErrInvalidDirection);
  std::string damaged = s.phone.SealRaw(1, 0, 1, 2, "two");
  damaged.back() ^= 1;
  EXPECT_EQ(s.crypto().OpenEncoded(damaged).error(), e2eproto::ErrAEADFailure);
  // None of the refusals moved the counter.
  Result<Crypto::Opened> two = s.crypto().OpenEncoded(s.phone.SealRaw(1, 0, 9, 2, "two"));
  ASSERT_TRUE(two.ok()) << two.error().Message();
  EXPECT_EQ(two->Plaintext, "two");
  EXPECT_EQ(two->Frame.StreamID, 9u);
  EXPECT_EQ(two->Frame.Counter, 2u);
  EXPECT_EQ(s.crypto().OpenEncoded("\x01short").error().Message(), "frame too short");
}

TEST(CryptoTest, FirstFrameThatFailsIsTheWrongClientKey) {
  PhoneSession s;
  std::string first = s.phone.SealRaw(1, 0, 1, 0, "first");
  first.back() ^= 1;
  EXPECT_EQ(s.crypto().OpenEncoded(first).error(), e2eproto::ErrWrongClientKey);
  // A phone with other keys altogether.
  PhoneSession other('\x64');
  EXPECT_EQ(s.crypto().OpenEncoded(other.phone.SealRaw(1, 0, 1, 0, "x")).error(), e2eproto::ErrWrongClientKey);
  ASSERT_TRUE(s.crypto().OpenFrame(1, 1, 0, 1, 0, s.phone.SealRaw(1, 0, 1, 0, "ok").substr(23)).ok());
  std::string second = s.phone.SealRaw(1, 0, 1, 1, "second");
  second.back() ^= 1;
  EXPECT_EQ(s.crypto().OpenEncoded(second).error(), e2eproto::ErrAEADFailure);
}

TEST(CryptoTest, SealCountsAndSizes) {
  PhoneSession s;
  for (uint64_t i = 0; i < 10; ++i) {
    const std::string plaintext(i * 7, 'p');
    Result<Crypto::Sealed> sealed = s.crypto().Seal(e2eproto::kKindLogical, 4, plaintext);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->Frame.Counter, i);
    EXPECT_EQ(sealed->Frame.Direction, 1);
    EXPECT_EQ(sealed->Encoded.size(), plaintext.size() + 39);
    Result<testing::E2EPhone::Opened> opened = s.phone.Open(sealed->Encoded);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(opened->plaintext, plaintext);
  }
  Result<Crypto::Sealed> ping = s.crypto().Seal(e2eproto::kKindPing, 0, "");
  EXPECT_EQ(ping->Encoded.size(), 39u);
  EXPECT_EQ(ping->Frame.Counter, 10u);
}

TEST(ErrorsTest, UnknownWSMessageTypeMatchesBoth) {
  EXPECT_EQ(ErrUnknownWSMessageType.Message(), "invalid_logical_container: unknown ws message type");
  EXPECT_TRUE(base::Is(ErrUnknownWSMessageType, e2eproto::ErrInvalidLogicalContainer));
  EXPECT_TRUE(base::Is(base::Errorf("%w", ErrUnknownWSMessageType), ErrUnknownWSMessageType));
}

}  // namespace
}  // namespace corvanta::relayagent::e2egateway
