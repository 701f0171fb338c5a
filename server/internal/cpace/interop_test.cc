// The host's responder against an independent initiator written in Node.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/encoding/encoding.h"
#include "server/internal/cpace/cpace.h"
#include "testing/noderun.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

namespace corvanta::cpace {
namespace {

std::string RunNode(const std::vector<std::string>& args) {
  return corvanta::testing::RunNode(::corvanta::testing::SourceDir() + "/testing/cpacepeer/initiator.js", args);
}

std::string Unhex(const nlohmann::json& v) { return *base::encoding::HexDecode(v.get<std::string>()); }

TEST(Interop, NodeInitiatorAgreesWithTheResponder) {
  CORVANTA_REQUIRE_NODE();
  corvanta::testing::TempDir dir;
  const nlohmann::json requests = nlohmann::json::parse(RunNode({"start", "40", dir.Join("state.json")}));
  ASSERT_EQ(requests.size(), 40u);

  nlohmann::json responses = nlohmann::json::array();
  std::vector<Response> kept;
  for (const auto& c : requests) {
    Input in;
    in.Password = c["host_password"].get<std::string>();
    in.Site = c["site"].get<std::string>();
    in.LookupCode = c["lookup_code"].get<std::string>();
    in.SessionID = c["session_id"].get<std::string>();
    in.AttemptID = c["attempt_id"].get<std::string>();
    in.ClaimantAccountID = c["claimant_account_id"].get<std::string>();
    in.RegistrationFingerprint = c["registration_fingerprint"].get<std::string>();
    in.Ya = Unhex(c["ya"]);
    in.ClientNonce = Unhex(c["nonce"]);
    base::Result<Response> r = Respond(base::crypto::SystemRandom(), in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    base::Result<std::string> sealed = r->Seal("{\"direct_urls\":[\"http://" + in.LookupCode + ".local:8022\"]}");
    ASSERT_TRUE(sealed.ok());
    responses.push_back({{"yb", base::encoding::HexEncode(r->Yb)},
                         {"confirm_tag", base::encoding::HexEncode(r->ConfirmTag)},
                         {"sealed", base::encoding::HexEncode(*sealed)}});
    kept.push_back(*r);
  }
  std::ofstream(dir.Join("responses.json")) << responses.dump();
  const nlohmann::json results =
      nlohmann::json::parse(RunNode({"finish", dir.Join("state.json"), dir.Join("responses.json")}));
  ASSERT_EQ(results.size(), 40u);

  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = requests[i];
    const auto& res = results[i];
    const bool same_password = c["password"] == c["host_password"];
    EXPECT_EQ(res["tb_ok"].get<bool>(), same_password);
    EXPECT_EQ(kept[i].VerifyClientConfirm(Unhex(res["ta"])), same_password);
    if (same_password) {
      EXPECT_EQ(res["sas"], kept[i].SAS);
      ASSERT_TRUE(res["opened"].is_string());
      EXPECT_EQ(Unhex(res["opened"]),
                "{\"direct_urls\":[\"http://" + c["lookup_code"].get<std::string>() + ".local:8022\"]}");
    } else {
      EXPECT_NE(res["sas"], kept[i].SAS);
      EXPECT_TRUE(res["opened"].is_null());
    }
  }
}

}  // namespace
}  // namespace corvanta::cpace
