#include "server/internal/e2eproto/e2eproto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding/encoding.h"
#include "server/internal/wirepb/e2e.pb.h"
#include "testing/e2e_phone.h"

namespace corvanta::e2eproto {
namespace {

using namespace std::string_literals;
using base::Result;

std::string Bytes(size_t n, char fill) { return std::string(n, fill); }

// A schedule with distinct keys and nonce bases per direction.
KeySchedule TestSchedule() {
  KeySchedule s;
  s.ClientToServerKey = Bytes(32, 'a');
  s.ServerToClientKey = Bytes(32, 'b');
  s.ClientToServerNonceBase = "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b";
  s.ServerToClientNonceBase = Bytes(12, 'd');
  return s;
}

const std::string kFingerprint = Bytes(32, 'f');

TEST(FrameTest, CodecSizesAndRefusals) {
  Result<SealedFrame> sealed = SealFrame(1, kKindPing, 0, 0, "", TestSchedule(), kFingerprint);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  const Frame& f = sealed->Frame;
  Result<std::string> encoded = EncodeFrame(f.Version, f.Kind, f.Direction, f.StreamID, f.Counter, f.Ciphertext);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(encoded->size(), 39u);
  EXPECT_EQ(*EncodedFrameSize(*encoded), 39u);

  // A frame with a body, then its damaged forms.
  std::string frame = *EncodeFrame(1, kKindLogical, 0, 0x0102030405060708ULL, 9, "0123456789abcdefXYZ");
  ASSERT_EQ(frame.size(), 23u + 19);
  Result<Frame> decoded = DecodeFrame(frame);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->StreamID, 0x0102030405060708ULL);
  EXPECT_EQ(decoded->Counter, 9u);
  EXPECT_EQ(decoded->Ciphertext, "0123456789abcdefXYZ");
  frame[23] = '#';  // the decoded frame holds its own copy
  EXPECT_EQ(decoded->Ciphertext[0], '0');

  std::string version2 = frame;
  version2[0] = 2;
  std::string longer = frame;
  base::encoding::PutUint32(longer.data() + 19, 20);
  std::string shorter = frame;
  base::encoding::PutUint32(shorter.data() + 19, 18);
  struct Case {
    const char* name;
    std::string frame;
    std::string err;
  };
  const Case cases[] = {
      {"22 bytes", frame.substr(0, 22), "frame too short"},
      {"version 2", version2, "version_mismatch"},
      {"length one more", longer, "cipher_len mismatch"},
      {"length one fewer", shorter, "cipher_len mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Frame> got = DecodeFrame(c.frame);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.err);
  }
  EXPECT_EQ(EncodedFrameSize(version2).error(), ErrVersionMismatch);
  EXPECT_EQ(EncodedFrameSize(frame.substr(0, 22)).error().Message(), "frame too short");
  EXPECT_EQ(EncodeFrame(2, 1, 0, 0, 0, "").error(), ErrVersionMismatch);
}

TEST(FrameTest, NonceAndAdditionalData) {
  const std::string base = TestSchedule().ClientToServerNonceBase;
  EXPECT_EQ(Nonce(base, 0), base);
  std::string one = Nonce(base, 1);
  EXPECT_EQ(one.substr(0, 11), base.substr(0, 11));
  EXPECT_EQ(one[11], base[11] ^ 1);
  EXPECT_EQ(Nonce(base, 0x0100000000000000ULL)[4], base[4] ^ 1);

  Frame f{1, kKindControl, 1, 0x1122334455667788ULL, 0x99, ""};
  Result<std::string> ad = AdditionalData(kFingerprint, f);
  ASSERT_TRUE(ad.ok());
  EXPECT_EQ(*ad, "\x00\x0f"s + "corvanta.e2e.v2" + kFingerprint + "\x01\x02\x01" +
                     "\x11\x22\x33\x44\x55\x66\x77\x88" + "\x00\x00\x00\x00\x00\x00\x00\x99"s);
  EXPECT_EQ(ad->size(), 68u);
  EXPECT_EQ(AdditionalData(kFingerprint.substr(1), f).error().Message(), "server_fingerprint length = 31, want 32");
  f.Version = 2;
  EXPECT_EQ(AdditionalData(kFingerprint, f).error(), ErrVersionMismatch);
}

TEST(FrameTest, OpenRefusesEveryChangedHeaderField) {
  const KeySchedule s = TestSchedule();
  for (uint8_t direction : {0, 1}) {
    SCOPED_TRACE(int(direction));
    Result<SealedFrame> sealed = SealFrame(direction, kKindLogical, 7, 3, "hello", s, kFingerprint);
    ASSERT_TRUE(sealed.ok());
    const Frame& f = sealed->Frame;
    EXPECT_EQ(f.Ciphertext.size(), 5u + 16);
    EXPECT_EQ(sealed->Nonce, Nonce(direction == 0 ? s.ClientToServerNonceBase : s.ServerToClientNonceBase, 3));
    EXPECT_EQ(sealed->AdditionalData, *AdditionalData(kFingerprint, f));
    Result<std::string> plain = OpenFrame(1, f.Kind, f.Direction, f.StreamID, f.Counter, f.Ciphertext, s, kFingerprint);
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    EXPECT_EQ(*plain, "hello");
    // Sealed straight into the encoded form: the same bytes, and the view
    // decodes them without a copy.
    Result<std::string> encoded = SealEncodedFrame(direction, kKindLogical, 7, 3, "hello", s, kFingerprint);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(*encoded, *EncodeFrame(1, f.Kind, f.Direction, f.StreamID, f.Counter, f.Ciphertext));
    Result<FrameView> view = DecodeFrameView(*encoded);
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->Header.Counter, 3u);
    EXPECT_EQ(view->Header.StreamID, 7u);
    EXPECT_EQ(view->Ciphertext, f.Ciphertext);
    EXPECT_EQ(view->Ciphertext.data(), encoded->data() + kFrameHeaderSize);

    struct Case {
      const char* name;
      uint8_t kind, direction;
      uint64_t stream_id, counter;
      std::string fingerprint;
    };
    const Case cases[] = {
        {"kind", kKindControl, direction, 7, 3, kFingerprint},
        {"stream id", kKindLogical, direction, 8, 3, kFingerprint},
        {"counter", kKindLogical, direction, 7, 4, kFingerprint},
        {"direction", kKindLogical, static_cast<uint8_t>(1 - direction), 7, 3, kFingerprint},
        {"fingerprint", kKindLogical, direction, 7, 3, Bytes(32, 'g')},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Result<std::string> got = OpenFrame(1, c.kind, c.direction, c.stream_id, c.counter, f.Ciphertext, s, c.fingerprint);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), ErrAEADFailure);
    }
  }
  EXPECT_EQ(SealFrame(2, kKindLogical, 0, 0, "", s, kFingerprint).error().Message(), "invalid direction");
  EXPECT_EQ(SealEncodedFrame(2, kKindLogical, 0, 0, "", s, kFingerprint).error().Message(), "invalid direction");
  EXPECT_EQ(OpenFrame(1, kKindLogical, 2, 0, 0, Bytes(16, 0), s, kFingerprint).error().Message(),
            "invalid direction");
  EXPECT_EQ(OpenFrame(2, kKindLogical, 0, 0, 0, Bytes(16, 0), s, kFingerprint).error(), ErrVersionMismatch);
}

// A client hello laid out by hand: version, reserved, key, nonce, pin, m, capabilities.
std::string RawClientHello(char version, char reserved, std::string caps, int extra_m = 0) {
  std::string h;
  h += version;
  h += reserved;
  h += Bytes(32, 'k') + Bytes(16, 'n') + Bytes(32, 'p');
  base::encoding::AppendUint32(h, static_cast<uint32_t>(caps.size() + extra_m));
  return h + caps;
}

TEST(HelloTest, DecodeClientHelloTable) {
  const std::string caps = testing::E2EStringFields({{1, "id"}, {2, "terminal_ws_capability_v1"}});
  struct Case {
    const char* name;
    std::string hello;
    const base::Error* want;  // null: decodes
  };
  const Case cases[] = {
      {"empty", "", &ErrInvalidHello},
      {"85 bytes", RawClientHello(2, 0, "").substr(0, 85), &ErrInvalidHello},
      {"86 bytes, m = 0", RawClientHello(2, 0, ""), nullptr},
      {"with capabilities", RawClientHello(2, 0, caps), nullptr},
      {"reserved byte 1", RawClientHello(2, 1, ""), &ErrInvalidHello},
      {"one trailing byte", RawClientHello(2, 0, "") + "x", &ErrInvalidHello},
      {"m one more than follows", RawClientHello(2, 0, caps, 1), &ErrInvalidHello},
      {"m over the limit", RawClientHello(2, 0, "", 524289), &ErrInvalidHello},
      {"undecodable capabilities", RawClientHello(2, 0, "\x12\x05" "ab"), &ErrInvalidHello},
      {"version 1", RawClientHello(1, 0, ""), &ErrVersionMismatch},
      {"version 1, short", "\x01", &ErrVersionMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ClientHello> got = DecodeClientHello(c.hello);
    if (c.want != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.want);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->ClientEphemeralPublicKey, Bytes(32, 'k'));
    EXPECT_EQ(got->ClientNonce, Bytes(16, 'n'));
    EXPECT_EQ(got->PinnedServerFingerprint, Bytes(32, 'p'));
  }
  Result<ClientHello> with_caps = DecodeClientHello(RawClientHello(2, 0, caps));
  EXPECT_EQ(with_caps->Capabilities.Cvrid, "id");
  EXPECT_EQ(with_caps->Capabilities.Extensions, std::vector<std::string>{"terminal_ws_capability_v1"});
  EXPECT_TRUE(DecodeClientHello(RawClientHello(2, 0, "")).value().Capabilities.Extensions.empty());
}

ServerHello TestServerHello() {
  ServerHello h;
  h.ServerStaticPublicKey = Bytes(32, 's');
  h.ServerEphemeralPublicKey = Bytes(32, 'e');
  h.ServerNonce = Bytes(16, 'n');
  h.ServerFingerprint = Bytes(32, 'f');
  h.Capabilities.HandshakeAuthenticated = true;
  h.Capabilities.TerminalWsCapability = E2ETerminalWSCapability{{"corvanta.v3"}, "corvanta.v3"};
  return h;
}

TEST(HelloTest, ServerHelloLayoutAndTranscript) {
  Result<std::string> sh = EncodeServerHello(TestServerHello());
  ASSERT_TRUE(sh.ok()) << sh.error().Message();
  ASSERT_GT(sh->size(), 150u);
  EXPECT_EQ(sh->substr(0, 2), "\x02\x00"s);
  EXPECT_EQ(sh->substr(2, 32), Bytes(32, 's'));
  EXPECT_EQ(sh->substr(34, 32), Bytes(32, 'e'));
  EXPECT_EQ(sh->substr(66, 16), Bytes(16, 'n'));
  EXPECT_EQ(sh->substr(82, 32), Bytes(32, 'f'));
  EXPECT_EQ(sh->substr(114, 32), Bytes(32, 0));
  EXPECT_EQ(base::encoding::Uint32(sh->substr(146)), sh->size() - 150);
  wire::E2EServerHelloCapabilities caps;
  ASSERT_TRUE(caps.ParseFromString(sh->substr(150)));
  EXPECT_TRUE(caps.handshake_authenticated());
  EXPECT_FALSE(caps.has_auth_capability());
  EXPECT_EQ(caps.terminal_ws_capability().preferred(), "corvanta.v3");

  const std::string ch = RawClientHello(2, 0, "");
  Result<std::string> hash = TranscriptHash(ch, *sh);
  ASSERT_TRUE(hash.ok());
  // The hash does not cover its own field, so writing it in keeps it valid.
  std::string with_hash = *sh;
  ASSERT_TRUE(SetServerHelloTranscriptHash(with_hash, *hash).ok());
  EXPECT_EQ(with_hash.substr(114, 32), *hash);
  EXPECT_EQ(*TranscriptHash(ch, with_hash), *hash);
  // Every other byte counts.
  std::string changed = with_hash;
  changed[113] ^= 1;
  EXPECT_NE(*TranscriptHash(ch, changed), *hash);
  EXPECT_NE(*TranscriptHash(ch + "", with_hash.substr(0, with_hash.size() - 1)), *hash);

  Result<std::string> input = HelloTranscriptInput(ch, *sh);
  EXPECT_EQ(input->substr(0, 28), "\x00\x1a"s + "corvanta.e2e.v2 transcript");
  EXPECT_EQ(input->size(), 28 + 4 + ch.size() + 4 + sh->size() - 32);

  EXPECT_EQ(HelloTranscriptInput(ch.substr(0, 85), *sh).error(), ErrInvalidHello);
  EXPECT_EQ(HelloTranscriptInput(ch, sh->substr(0, 149)).error(), ErrInvalidHello);
  std::string short_hello = sh->substr(0, 149);
  EXPECT_EQ(SetServerHelloTranscriptHash(short_hello, *hash), ErrInvalidHello);
  EXPECT_EQ(SetServerHelloTranscriptHash(with_hash, hash->substr(1)), ErrInvalidHello);

  for (auto spoil : {+[](ServerHello& h) { h.ServerNonce.pop_back(); },
                     +[](ServerHello& h) { h.ServerStaticPublicKey += "x"; },
                     +[](ServerHello& h) { h.TranscriptHash = "short"; },
                     +[](ServerHello& h) { h.Capabilities.TerminalWsCapability->Preferred = "\xff"; }}) {
    ServerHello h = TestServerHello();
    spoil(h);
    EXPECT_EQ(EncodeServerHello(h).error(), ErrInvalidHello);
  }
}

TEST(HelloTest, Pins) {
  const std::string pub = Bytes(32, 's');
  const std::string fp = ServerFingerprint(pub);
  EXPECT_EQ(fp, base::crypto::Sha256("\x00\x1f"s + "corvanta.e2e.v1 server identity" + pub));
  EXPECT_TRUE(CheckPinnedFingerprint(pub, fp).ok());
  EXPECT_EQ(CheckPinnedFingerprint(pub, ""), ErrMissingPin);
  EXPECT_EQ(CheckPinnedFingerprint(pub, Bytes(32, 0)), ErrWrongServerKey);
  EXPECT_EQ(CheckPinnedFingerprint(pub, fp.substr(1)), ErrWrongServerKey);
}

// The server's side of a handshake done by hand with the codec, against the
// phone mirror.
struct Handshake {
  std::string static_private = Bytes(32, '\x21');
  std::string ephemeral_private = Bytes(32, '\x42');
  std::string static_public = *PublicKeyFromPrivate(static_private);
  std::string fingerprint = ServerFingerprint(static_public);
  testing::E2EPhone phone{Bytes(32, '\x63'), Bytes(16, 'c')};

  Result<KeySchedule> Run() {
    std::string ch = phone.Hello(fingerprint, {"terminal_ws_capability_v1"});
    Result<ClientHello> hello = DecodeClientHello(ch);
    if (!hello) return hello.error();
    ServerHello sh = TestServerHello();
    sh.ServerStaticPublicKey = static_public;
    sh.ServerEphemeralPublicKey = *PublicKeyFromPrivate(ephemeral_private);
    sh.ServerFingerprint = fingerprint;
    std::string bytes = *EncodeServerHello(sh);
    std::string hash = *TranscriptHash(ch, bytes);
    EXPECT_TRUE(SetServerHelloTranscriptHash(bytes, hash).ok());
    ServerKeyInput in{hello->ClientEphemeralPublicKey, hello->ClientNonce, hello->PinnedServerFingerprint,
                      static_private, static_public, ephemeral_private, sh.ServerEphemeralPublicKey,
                      sh.ServerNonce, hash};
    Result<KeySchedule> keys = DeriveServerKeys(in);
    if (keys) {
      base::Error err = phone.Finish(bytes);
      EXPECT_TRUE(err.ok()) << err.Message();
    }
    return keys;
  }
};

TEST(KeyScheduleTest, AgreesWithThePhone) {
  Handshake hs;
  Result<KeySchedule> keys = hs.Run();
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(keys->HKDFSalt, hs.phone.TranscriptHash());
  EXPECT_EQ(keys->HKDFInfo, "\x00\x1c"s + "corvanta.e2e.v2 key schedule" + hs.fingerprint);
  EXPECT_EQ(keys->HKDFInfo.size(), 62u);
  EXPECT_EQ(KeyScheduleInfo(hs.fingerprint), keys->HKDFInfo);
  EXPECT_NE(keys->ClientToServerKey, keys->ServerToClientKey);
  EXPECT_NE(keys->ClientToServerNonceBase, keys->ServerToClientNonceBase);

  // Phone to server and back.
  std::string inbound = hs.phone.Seal(kKindLogical, 5, "from the phone");
  Result<Frame> f = DecodeFrame(inbound);
  ASSERT_TRUE(f.ok());
  Result<std::string> plain =
      OpenFrame(f->Version, f->Kind, f->Direction, f->StreamID, f->Counter, f->Ciphertext, *keys, hs.fingerprint);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(*plain, "from the phone");

  Result<SealedFrame> out = SealFrame(1, kKindControl, 5, 0, "from the server", *keys, hs.fingerprint);
  ASSERT_TRUE(out.ok());
  const Frame& o = out->Frame;
  Result<testing::E2EPhone::Opened> opened =
      hs.phone.Open(*EncodeFrame(o.Version, o.Kind, o.Direction, o.StreamID, o.Counter, o.Ciphertext));
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->plaintext, "from the server");
  EXPECT_EQ(opened->kind, kKindControl);
}

TEST(KeyScheduleTest, DerivationErrors) {
  Handshake hs;
  const ServerKeyInput good{hs.phone.EphemeralPublicKey(), Bytes(16, 'c'), hs.fingerprint, hs.static_private,
                            hs.static_public, hs.ephemeral_private, *PublicKeyFromPrivate(hs.ephemeral_private),
                            Bytes(16, 'n'), Bytes(32, 't')};
  ASSERT_TRUE(DeriveServerKeys(good).ok());
  struct Case {
    const char* name;
    void (*spoil)(ServerKeyInput&);
    std::string err;
  };
  const Case cases[] = {
      {"ephemeral private", [](ServerKeyInput& in) { in.ServerEphemeralPrivateKey.pop_back(); },
       "server ephemeral private: crypto/ecdh: invalid private key size"},
      {"static private", [](ServerKeyInput& in) { in.ServerStaticPrivateKey.clear(); },
       "server static private: crypto/ecdh: invalid private key size"},
      {"client public", [](ServerKeyInput& in) { in.ClientEphemeralPublicKey += "x"; },
       "client ephemeral public: crypto/ecdh: invalid public key"},
      {"all-zero shared secret", [](ServerKeyInput& in) { in.ClientEphemeralPublicKey = std::string(32, '\0'); },
       "ee: crypto/ecdh: bad X25519 remote ECDH input: low order point"},
      {"transcript hash", [](ServerKeyInput& in) { in.TranscriptHash.pop_back(); },
       "transcript_hash length = 31, want 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerKeyInput in = good;
    c.spoil(in);
    Result<KeySchedule> got = DeriveServerKeys(in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.err);
  }
  ServerKeyInput low = good;
  low.ClientEphemeralPublicKey = std::string(32, '\0');
  EXPECT_TRUE(base::Is(DeriveServerKeys(low).error(), base::crypto::ErrLowOrderPoint));
}

std::string MetadataBytes(int type, bool body_present) {
  wire::E2ELogicalMetadata m;
  m.set_type(static_cast<wire::E2ELogicalType>(type));
  m.set_id("r1");
  m.set_body_present(body_present);
  return m.SerializeAsString();
}

std::string Container(const std::string& metadata, const std::string& rest = "") {
  std::string c(1, '\0');
  base::encoding::AppendUint32(c, static_cast<uint32_t>(metadata.size()));
  return c + metadata + rest;
}

TEST(LogicalFrameTest, DecodeTable) {
  struct Case {
    const char* name;
    std::string container;
    uint8_t direction;
    const base::Error* want;
  };
  const std::string md = MetadataBytes(7, false);
  const std::string md_body = MetadataBytes(7, true);
  const Case cases[] = {
      {"type 0", Container(MetadataBytes(0, false)), 0, &ErrInvalidLogicalContainer},
      {"type 0 outbound", Container(MetadataBytes(0, false)), 1, &ErrInvalidLogicalContainer},
      {"absent body, trailing byte", Container(md, "x"), 0, &ErrInvalidLogicalContainer},
      {"four bytes", "\0\0\0\0"s, 0, &ErrInvalidLogicalContainer},
      {"first byte 1", "\x01" + Container(md).substr(1), 0, &ErrInvalidLogicalContainer},
      {"m past the end", Container(md).substr(0, 5 + md.size() - 1), 0, &ErrInvalidLogicalContainer},
      {"undecodable metadata", Container("\x08"), 0, &ErrInvalidLogicalContainer},
      {"inbound too large", Container(md_body, std::string(4194305 - 5 - md_body.size(), 'b')), 0,
       &ErrLogicalContainerTooLarge},
      {"inbound body too large", Container(md_body, std::string(3145729, 'b')), 0, &ErrLogicalContainerTooLarge},
      {"metadata too large", Container(std::string(524289, '\0')), 1, &ErrLogicalContainerTooLarge},
      {"direction 2", Container(md), 2, &ErrLogicalContainerTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<LogicalFrame> got = DecodeLogicalFrame(c.container, c.direction);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), *c.want);
  }

  Result<LogicalFrame> empty_body = DecodeLogicalFrame(Container(md_body), 0);
  ASSERT_TRUE(empty_body.ok());
  ASSERT_TRUE(empty_body->Body.has_value());
  EXPECT_EQ(*empty_body->Body, "");
  Result<LogicalFrame> no_body = DecodeLogicalFrame(Container(md), 0);
  ASSERT_TRUE(no_body.ok());
  EXPECT_FALSE(no_body->Body.has_value());
  EXPECT_EQ(no_body->Metadata.Id, "r1");
  // An outbound container of the size refused inbound passes.
  EXPECT_TRUE(DecodeLogicalFrame(Container(md_body, std::string(4194305 - 5 - md_body.size(), 'b')), 1).ok());
}

TEST(LogicalFrameTest, EncodeRoundTripAndRefusals) {
  LogicalFrame f;
  E2ELogicalMetadata& m = f.Metadata;
  m.Type = E2ELogicalType::kHTTPRequest;
  m.Id = "id";
  m.Token = "t";
  m.AuthScheme = "as";
  m.DeviceId = "d";
  m.DeviceToken = "dt";
  m.Proof = "p";
  m.DevicePublicKey = "pk";
  m.DeviceLabel = "dl";
  m.PairingCode = "pc";
  m.Principal = "pr";
  m.Code = "c";
  m.Method = "GET";
  m.Path = "/v3/api/x";
  m.Headers = {{"A", {"1", "2"}}, {"B", {}}};
  m.Status = 201;
  m.Stream = true;
  m.MessageType = 2;
  m.CloseCode = 1000;
  m.CloseReason = "bye";
  m.QueueDepth = 3;
  f.Body = std::string("body\0", 5);

  Result<std::string> bytes = EncodeLogicalFrame(f, 1);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // The header alone, with the body read in after it, is the same container.
  Result<std::string> header = EncodeLogicalHeader(m, true, 1);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(*header + *f.Body, *bytes);
  EXPECT_TRUE(CheckLogicalSize(header->size(), f.Body->size(), 1).ok());
  Result<LogicalFrame> back = DecodeLogicalFrame(*bytes, 1);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  const E2ELogicalMetadata& b = back->Metadata;
  EXPECT_TRUE(b.BodyPresent);
  EXPECT_EQ(back->Body, f.Body);
  EXPECT_EQ(std::tie(b.Id, b.Token, b.AuthScheme, b.DeviceId, b.DeviceToken, b.Proof, b.DevicePublicKey,
                     b.DeviceLabel, b.PairingCode, b.Principal, b.Code, b.Method, b.Path, b.CloseReason),
            std::tie(m.Id, m.Token, m.AuthScheme, m.DeviceId, m.DeviceToken, m.Proof, m.DevicePublicKey,
                     m.DeviceLabel, m.PairingCode, m.Principal, m.Code, m.Method, m.Path, m.CloseReason));
  EXPECT_EQ(std::tie(b.Status, b.Stream, b.MessageType, b.CloseCode, b.QueueDepth),
            std::tie(m.Status, m.Stream, m.MessageType, m.CloseCode, m.QueueDepth));
  EXPECT_EQ(b.Type, E2ELogicalType::kHTTPRequest);
  ASSERT_EQ(b.Headers.size(), 2u);
  EXPECT_EQ(b.Headers[0].Values, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(b.Headers[1].Name, "B");

  // BodyPresent follows the body, whatever the caller set.
  LogicalFrame absent;
  absent.Metadata.Type = E2ELogicalType::kCancel;
  absent.Metadata.BodyPresent = true;
  Result<LogicalFrame> absent_back = DecodeLogicalFrame(*EncodeLogicalFrame(absent, 0), 0);
  ASSERT_TRUE(absent_back.ok());
  EXPECT_FALSE(absent_back->Body.has_value());
  EXPECT_FALSE(absent_back->Metadata.BodyPresent);

  LogicalFrame big;
  big.Metadata.Type = E2ELogicalType::kHTTPResponseBody;
  big.Body = std::string(4194305 - 16, 'b');
  EXPECT_TRUE(EncodeLogicalFrame(big, 1).ok());
  EXPECT_EQ(EncodeLogicalFrame(big, 0).error(), ErrLogicalContainerTooLarge);
  big.Body = std::string(6291456, 'b');
  EXPECT_EQ(EncodeLogicalFrame(big, 1).error(), ErrLogicalContainerTooLarge);
  EXPECT_TRUE(CheckLogicalSize(5, 6291451, 1).ok());
  EXPECT_EQ(CheckLogicalSize(5, 6291452, 1), ErrLogicalContainerTooLarge);

  LogicalFrame untyped;
  untyped.Body = "x";
  EXPECT_EQ(EncodeLogicalFrame(untyped, 0).error(), ErrInvalidLogicalContainer);
  EXPECT_EQ(EncodeLogicalFrame(untyped, 1).error(), ErrInvalidLogicalContainer);
  LogicalFrame bad_utf8;
  bad_utf8.Metadata.Type = E2ELogicalType::kError;
  bad_utf8.Metadata.Code = "\xc3";
  EXPECT_EQ(EncodeLogicalFrame(bad_utf8, 1).error(), ErrInvalidLogicalContainer);
}

}  // namespace
}  // namespace corvanta::e2eproto
