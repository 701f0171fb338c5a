#include "server/internal/relayagent/enable_request.h"

#include <gtest/gtest.h>

namespace corvanta::relayagent {
namespace {

TEST(EnableRequest, FirstFailedCheckWinsAndWrapsTheInvalidRequestError) {
  const EnableRequest ok{"global", "relay-1", "acct-1", "nonce", {"global-bind-1"}};
  struct Case {
    const char* name;
    std::function<void(EnableRequest&)> change;
    const char* error;  // "" when valid
  };
  const Case cases[] = {
      {"valid", [](EnableRequest&) {}, ""},
      {"empty", [](EnableRequest& r) { r = {}; }, "relay_id and account_id are required"},
      {"relay id of 65 bytes", [](EnableRequest& r) { r.RelayID = std::string(65, 'r'); },
       "relay_id and account_id are required"},
      {"account id not UTF-8", [](EnableRequest& r) { r.AccountID = "a\xff"; }, "relay_id and account_id are required"},
      {"no challenge", [](EnableRequest& r) { r.Challenge.clear(); }, "challenge is required"},
      {"challenge of 65 bytes", [](EnableRequest& r) { r.Challenge = std::string(65, '\0'); },
       "challenge is required"},
      {"no kids", [](EnableRequest& r) { r.BindKids.clear(); }, "bind_kids is required"},
      {"no site", [](EnableRequest& r) { r.Site.clear(); }, "unknown site"},
      {"site checked before kids", [](EnableRequest& r) { r.Site = "Global"; r.BindKids = {""}; }, "unknown site"},
      {"empty kid", [](EnableRequest& r) { r.BindKids.push_back(""); }, "invalid bind kid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnableRequest r = ok;
    c.change(r);
    const base::Error err = r.Validate();
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_TRUE(base::Is(err, ErrInvalidEnableRequest));
    EXPECT_EQ(err.Message(), std::string("invalid relay enable request: ") + c.error);
  }
}

TEST(EnableRequest, WireSitesByName) {
  EXPECT_EQ(RelaySiteName(1), (std::pair<std::string, bool>("global", true)));
  EXPECT_EQ(RelaySiteName(2), (std::pair<std::string, bool>("cn", true)));
  EXPECT_EQ(RelaySiteName(0), (std::pair<std::string, bool>("", false)));
  EXPECT_EQ(RelaySiteName(7), (std::pair<std::string, bool>("", false)));
}

}  // namespace
}  // namespace corvanta::relayagent
