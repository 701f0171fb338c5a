// The handshake and frames against an independent phone written in Node
// (testing/e2e_peer.js: Node's own crypto and protobufjs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "base/process/process.h"
#include "server/internal/relayagent/e2egateway/handshake.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

namespace corvanta::relayagent::e2egateway {
namespace {

const std::string kSource = ::corvanta::testing::SourceDir();

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Runs the Node phone in `mode`; fails the test when it fails.
void RunPeer(const std::string& mode, const std::string& dir) {
  base::process::Options node;
  node.argv = {"node", kSource + "/testing/e2e_peer.js", mode, dir};
  node.env = base::process::Env::Current();
  node.out = base::process::Stdio::Pipe();
  node.err = base::process::Stdio::Stdout();
  const base::process::Captured run = base::process::Capture(base::Background(), node, base::Minute, 1 << 16);
  ASSERT_FALSE(run.error) << mode << ": " << run.error.Message() << "\n" << run.out;
}

TEST(InteropTest, NodePhoneHandshakeAndFramesBothWays) {
  const char* ci = std::getenv("CI");
  if (!std::filesystem::exists(kSource + "/testing/node_modules/protobufjs") && (ci == nullptr || *ci == '\0')) {
    GTEST_SKIP() << "testing/node_modules is missing; run scripts/setup";
  }
  using base::encoding::HexEncode;
  ServerHandshake hs;
  hs.Identity.PrivateKey = identitystore::SecretBytes(std::string(32, '\x5a'));
  hs.Identity.PublicKey = *e2eproto::PublicKeyFromPrivate(hs.Identity.PrivateKey.view());
  hs.Identity.Fingerprint = e2eproto::ServerFingerprint(hs.Identity.PublicKey);
  hs.EphemeralPrivateKey = std::string(32, '\x17');
  hs.ServerNonce = std::string(16, '\x99');
  hs.AuthCapability = pairingproto::ServerAuthCapability{HexEncode(hs.Identity.Fingerprint), {"device_pop_v1"}};

  const std::vector<std::string> server_plain = {"", std::string(1024, 's'), std::string(70000, '\xfe')};
  const std::vector<std::string> client_plain = {"", "hello from node", std::string(100000, '\x01')};
  nlohmann::json in = {
      {"proto", kSource + "/server/internal/wirepb/e2e.proto"},
      {"client_private", HexEncode(std::string(32, '\x33'))},
      {"client_nonce", HexEncode(std::string(16, '\x44'))},
      {"pin", HexEncode(hs.Identity.Fingerprint)},
      {"extensions", {"auth_capability_v1", "terminal_ws_capability_v1"}},
      {"cvrid", "node-phone"},
      {"server_frames", server_plain.size()},
      {"client_messages", nlohmann::json::array()},
  };
  for (size_t i = 0; i < client_plain.size(); ++i) {
    in["client_messages"].push_back({{"kind", i == 0 ? 2 : 1}, {"stream_id", 40 + i}, {"plaintext", HexEncode(client_plain[i])}});
  }
  corvanta::testing::TempDir dir;
  WriteFile(dir.Join("in.json"), in.dump());

  RunPeer("hello", dir.path());
  const std::string client_hello = ReadFile(dir.Join("client_hello.bin"));
  base::Error err = NewServerHandshake(client_hello, hs);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(hs.ClientHello.Capabilities.Cvrid, "node-phone");
  WriteFile(dir.Join("server_hello.bin"), hs.ServerHelloBytes);
  for (size_t i = 0; i < server_plain.size(); ++i) {
    base::Result<Crypto::Sealed> sealed = hs.Crypto->Seal(i == 0 ? e2eproto::kKindPing : e2eproto::kKindLogical, 7 * i, server_plain[i]);
    ASSERT_TRUE(sealed.ok());
    WriteFile(dir.Join("server-" + std::to_string(i) + ".bin"), sealed->Encoded);
  }

  RunPeer("session", dir.path());
  const nlohmann::json out = nlohmann::json::parse(ReadFile(dir.Join("out.json")));
  EXPECT_EQ(out["transcript_hash"], HexEncode(hs.Crypto->transcriptHash()));
  const nlohmann::json& caps = out["server_capabilities"];
  EXPECT_EQ(caps["handshakeAuthenticated"], true);
  EXPECT_EQ(caps["authCapability"]["identityFingerprint"], HexEncode(hs.Identity.Fingerprint));
  EXPECT_EQ(caps["authCapability"]["authSchemes"], nlohmann::json({"device_pop_v1"}));
  EXPECT_EQ(caps["terminalWsCapability"]["protocols"], nlohmann::json({"corvanta.v3"}));
  EXPECT_EQ(caps["terminalWsCapability"]["preferred"], "corvanta.v3");

  ASSERT_EQ(out["server_messages"].size(), server_plain.size());
  for (size_t i = 0; i < server_plain.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out["server_messages"][i]["plaintext"], HexEncode(server_plain[i]));
    EXPECT_EQ(out["server_messages"][i]["stream_id"], std::to_string(7 * i));
  }
  for (size_t i = 0; i < client_plain.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string frame = ReadFile(dir.Join("client-" + std::to_string(i) + ".bin"));
    EXPECT_EQ(frame.size(), client_plain[i].size() + 39);
    base::Result<Crypto::Opened> opened = hs.Crypto->OpenEncoded(frame);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(opened->Plaintext, client_plain[i]);
    EXPECT_EQ(opened->Frame.StreamID, 40 + i);
    EXPECT_EQ(opened->Frame.Kind, i == 0 ? 2 : 1);
  }
}

}  // namespace
}  // namespace corvanta::relayagent::e2egateway
