// The pairing commands of the real executable against a real `serve`, with
// the Node phone pairing and using a login-shell terminal over /e2e.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64/base64.h"
#include "base/process/process.h"
#include "base/text/text.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"
#include "testing/noderun.h"
#include "testing/serverproc.h"
#include "testing/sourcedir.h"

namespace corvanta::cli::pairing {
namespace {

using ::testing::HasSubstr;
using corvanta::testing::ServerProcess;

struct CommandRun {
  std::string out, err;
  int code = 0;
};

// The executable with `args`, in the server's private home, to its end.
CommandRun runCommand(const ServerProcess& server, std::vector<std::string> args) {
  base::process::Options o;
  o.path = corvanta::testing::ServerExecutable();
  o.argv = {o.path};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  base::process::Env current = base::process::Env::Current();
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (auto v = current.Get(name)) o.env.Set(name, *v);
  }
  o.env.Set("HOME", server.home());
  o.out = base::process::Stdio::Pipe();
  o.err = base::process::Stdio::Pipe();
  base::process::Captured run = base::process::Capture(base::Background(), std::move(o), base::Minute, 1 << 20);
  CommandRun r{run.out, run.err, 0};
  if (run.error) {
    const auto* exit = base::As<base::process::ExitError>(run.error);
    r.code = exit ? exit->code() : -1;
  }
  return r;
}

nlohmann::json runPhone(const std::string& dir, nlohmann::json config) {
  const std::string src = corvanta::testing::SourceDir();
  config["proto"] = src + "/server/internal/wirepb/e2e.proto";
  config["proto_dir"] = src + "/server/internal/wirepb";
  const std::string path = dir + "/phone-" + config["mode"].get<std::string>() + ".json";
  std::ofstream(path) << config.dump();
  const std::string out = corvanta::testing::RunNode(src + "/testing/e2e_phone_terminal.js", {path});
  nlohmann::json got = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(got.is_discarded()) << out;
  return got;
}

// The pairing text's payload.
nlohmann::json decodePairingText(const std::string& line) {
  std::string_view text = base::text::TrimSpace(line);
  EXPECT_TRUE(text.starts_with("cvpair:")) << line;
  if (!text.starts_with("cvpair:")) return nullptr;
  auto json = base::base64::RawURLEncoding.Decode(text.substr(7));
  EXPECT_TRUE(json.ok()) << line;
  return json.ok() ? nlohmann::json::parse(*json, nullptr, false) : nullptr;
}

// Rewrites every open pairing code of the store as expired an hour ago,
// replacing the file as the store does (same directory, same mode, rename).
void expirePairingCodes(const std::string& store) {
  std::ifstream in(store);
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object());
  ASSERT_FALSE(doc["pairing_codes"].empty());
  for (auto& [digest, code] : doc["pairing_codes"].items()) code["expires_at"] = "2000-01-01T00:00:00Z";
  const std::string tmp = store + ".test";
  std::ofstream(tmp) << doc.dump();
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(tmp, store);
}

TEST(PairingProcess, QRCodePairsAPhoneThatUsesATerminalUntilRevoked) {
  CORVANTA_REQUIRE_NODE();
  ServerProcess server;
  server.WriteSettings("session_backends = \"shell\"\n");
  ASSERT_FALSE(server.StartServe());
  std::optional<int> port = server.WaitListeningPort();
  ASSERT_TRUE(port) << server.Output();
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  // The commands find the running server through the settings file's address.
  server.WriteSettings("session_backends = \"shell\"\naddr = \"" + addr + "\"\n");
  const std::string cfg = server.settingsPath();

  CommandRun qr = runCommand(server, {"pairing", "qrcode", "--text", "--public-url", addr, "--config", cfg});
  ASSERT_EQ(qr.code, 0) << qr.err;
  ASSERT_EQ(std::count(qr.out.begin(), qr.out.end(), '\n'), 1) << qr.out;
  const nlohmann::json payload = decodePairingText(qr.out);
  ASSERT_TRUE(payload.is_object()) << qr.out;
  EXPECT_EQ(payload["server_url"], "http://" + addr);

  const nlohmann::json phone = {{"mode", "pair"},
                                {"url", "ws://" + addr + "/e2e"},
                                {"pin", payload["server_fingerprint"]},
                                {"pairing_code", payload["pairing_code"]},
                                {"key_file", server.home() + "/phone.pem"}};
  nlohmann::json got = runPhone(server.home(), phone);
  const std::string device = got.value("device_id", "");
  EXPECT_EQ(got["pairing"], nlohmann::json({{"type", 3}, {"status", 200}, {"device_id", device}, {"code", ""}})) << got;
  EXPECT_EQ(got["auth"], nlohmann::json({{"type", 1}, {"status", 200}})) << got;
  EXPECT_EQ(got["create_status"], 201) << got;
  EXPECT_EQ(got["list_status"], 200) << got;
  EXPECT_EQ(got["listed"], true) << got;
  EXPECT_EQ(got["terminal"]["echoed"], true) << got;

  // The code works once.
  nlohmann::json again = phone;
  again["key_file"] = server.home() + "/other.pem";
  got = runPhone(server.home(), again);
  EXPECT_EQ(got["pairing"]["code"], "pairing_code_invalid") << got;

  // An expired code is refused too: the store's copy of a fresh code is
  // moved into the past (the server reads the store afresh on every use).
  CommandRun fresh = runCommand(server, {"pairing", "qrcode", "--print-code", "--public-url", addr, "--config", cfg});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  expirePairingCodes(server.home() + "/pairing_auth.json");
  nlohmann::json expired = phone;
  expired["pairing_code"] = std::string(base::text::TrimSpace(fresh.out));
  expired["key_file"] = server.home() + "/late.pem";
  got = runPhone(server.home(), expired);
  EXPECT_EQ(got["pairing"]["code"], "pairing_code_expired") << got;

  CommandRun list = runCommand(server, {"pairing", "devices", "list", "--json", "--config", cfg});
  ASSERT_EQ(list.code, 0) << list.err;
  const nlohmann::json doc = nlohmann::json::parse(list.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << list.out;
  ASSERT_EQ(doc["devices"].size(), 1u) << list.out;
  EXPECT_EQ(doc["devices"][0]["device_id"], device);
  EXPECT_EQ(doc["devices"][0]["label"], "Node phone");

  CommandRun revoke = runCommand(server, {"pairing", "devices", "revoke", device, "--config", cfg});
  ASSERT_EQ(revoke.code, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "Revoked device " + device + ".\n");
  got = runPhone(server.home(), {{"mode", "auth"},
                                 {"url", "ws://" + addr + "/e2e"},
                                 {"pin", payload["server_fingerprint"]},
                                 {"key_file", server.home() + "/phone.pem"}});
  EXPECT_NE(got["auth"], nlohmann::json({{"type", 1}, {"status", 200}})) << got;

  CommandRun rotate = runCommand(server, {"pairing", "identity", "rotate", "--config", cfg});
  EXPECT_EQ(rotate.code, 1);
  EXPECT_THAT(rotate.err, HasSubstr("deviceauth: server daemon is running"));
}

TEST(PairingProcess, NoCodeWithoutARunningServerAndConflictingFlagsRefused) {
  ServerProcess server;
  // The identity of a server that ran here once and is stopped now.
  ASSERT_TRUE(relayagent::e2eidentity::NewStore(server.home() + "/e2e_identity.json").LoadOrCreate().ok());
  server.WriteSettings("addr = \"127.0.0.1:1\"\n");
  const std::string cfg = server.settingsPath();
  CommandRun qr = runCommand(server, {"pairing", "qrcode", "--print-code", "--public-url", "192.0.2.1:8022",
                                      "--config", cfg});
  EXPECT_EQ(qr.code, 1);
  EXPECT_EQ(qr.out, "");
  EXPECT_THAT(qr.err, HasSubstr("local server not reachable at 127.0.0.1:1 (tried http://127.0.0.1:1)"));
  EXPECT_FALSE(std::filesystem::exists(server.home() + "/pairing_auth.json"));

  CommandRun both =
      runCommand(server, {"--ui-lang", "en", "pairing", "qrcode", "--text", "--browser", "--config", cfg});
  EXPECT_EQ(both.code, 1);
  EXPECT_THAT(both.err, HasSubstr("--text cannot be combined with --browser"));
}

}  // namespace
}  // namespace corvanta::cli::pairing
