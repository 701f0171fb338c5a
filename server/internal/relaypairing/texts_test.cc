#include <string>
#include <vector>

#include "base/error/error.h"
#include "server/internal/relaypairing/relaypairing.h"

namespace corvanta::relaypairing {
namespace {

TEST(Texts, MessageOfCodes) {
  const std::string unexpected = "Corvanta Cloud returned an unexpected error. Try again later.";
  struct Case {
    std::string code, text;
  };
  const std::vector<Case> cases = {
      {"relay_pairing_rate_limited", "Too many pairing requests. Try again later."},
      {"invalid_json", "Corvanta Cloud rejected the request as invalid. Upgrade corvanta-server and try again."},
      {"confirm_timeout", "The app did not finish verifying the code in time."},
      {"response_not_delivered", "This host could not deliver its answer to Corvanta Cloud in time."},
      {"internal_error", "Corvanta Cloud returned an unexpected error (internal_error). Try again later."},
      {"", "Corvanta Cloud could not be reached. Check the network connection and try again."},
      {"Bad-Code", unexpected},
      {"bad code", unexpected},
      {std::string(65, 'a'), unexpected},
      {std::string(64, 'a'), "Corvanta Cloud returned an unexpected error (" + std::string(64, 'a') + "). Try again later."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.code);
    EXPECT_EQ(Message(tc.code), tc.text);
  }
}

TEST(Texts, ErrorMessageOfErrors) {
  auto api = [](int status, std::string code, int64_t retry) {
    return base::Errorf("poll: %w", base::Error(std::make_shared<APIError>(status, std::move(code), retry)));
  };
  struct Case {
    const char* name;
    base::Error err;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"rate limited with retry", api(429, "relay_pairing_rate_limited", 12),
       "Too many pairing requests. Try again later. (retry after 12 seconds)"},
      {"code without retry", api(410, "relay_pairing_session_expired", 0), "The pairing code expired."},
      {"status only", api(502, "", 0), "Corvanta Cloud returned HTTP 502. Try again later."},
      {"superseded", base::Errorf("run: %w", ErrSessionSuperseded),
       "Another pairing guide on this host started a new pairing code, so this one stopped."},
      {"no host-bind key", ErrNoKnownHostBindKey,
       "This corvanta-server does not know the current Corvanta Cloud host key. Upgrade corvanta-server and try "
       "again."},
      {"transport", base::Errorf("AccountAPI request failed: %w", base::New("connection refused")),
       "AccountAPI request failed: connection refused"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ErrorMessage(tc.err), tc.text);
  }
  EXPECT_EQ(ErrorCode(api(429, "relay_pairing_rate_limited", 1)), "relay_pairing_rate_limited");
  EXPECT_EQ(ErrorCode(base::New("plain")), "");
  EXPECT_EQ(api(429, "x", 0).Message(), "poll: AccountAPI returned HTTP 429 (x)");
}

}  // namespace
}  // namespace corvanta::relaypairing
