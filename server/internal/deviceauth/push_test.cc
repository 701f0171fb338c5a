#include "server/internal/deviceauth/push.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/format/format.h"
#include "server/internal/config/config.h"

namespace corvanta::deviceauth {
namespace {

TEST(PushTargetTest, TokenRulesPerPlatform) {
  struct Case {
    std::string platform, token;
    bool valid;
  } cases[] = {
      {"apns", "0a1b2c", true},
      {"apns", "0A1B2C", false},  // upper case
      {"apns", "0a1b2", false},   // odd length
      {"apns", std::string(512, 'a'), true},
      {"apns", std::string(514, 'a'), false},
      {"fcm", "abc:def-ghi", true},
      {"fcm", "abc def", false},
      {"fcm", "abc\tdef", false},
      {"fcm", "abc\ndef", false},
      {"fcm", "abc\x7f", false},
      {"fcm", std::string(4096, 'a'), true},
      {"fcm", std::string(4097, 'a'), false},
      {"fcm", "", false},
      {"fcm", "\xff", false},
      {"webpush", "abc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPushTarget(c.platform, c.token), c.valid) << c.platform << " " << c.token;
}

TEST(PushRouteTest, DefaultsForAPNsAndNothingForOthers) {
  EXPECT_TRUE(ValidAPNsTopic(std::string(155, 'a')));
  EXPECT_FALSE(ValidAPNsTopic(std::string(156, 'a')));
  EXPECT_FALSE(ValidAPNsTopic("com.example_app"));
  EXPECT_TRUE(ValidAPNsTopic(config::kDefaultAPNsTopic));

  PushRouteResult r = PushRoute("apns", "", "");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.Environment, "production");
  EXPECT_EQ(r.Topic, DefaultAPNsTopic());
  EXPECT_EQ(DefaultAPNsTopic(), config::kDefaultAPNsTopic);
  EXPECT_TRUE(PushRoute("apns", "sandbox", "org.example.app").ok);
  EXPECT_FALSE(PushRoute("apns", "staging", "").ok);
  EXPECT_FALSE(PushRoute("fcm", "", "org.example.app").ok);
  EXPECT_TRUE(PushRoute("fcm", "", "").ok);

  // The setting replaces the default only with a valid topic.
  EXPECT_TRUE(SetDefaultAPNsTopic("bad topic"));
  ASSERT_FALSE(SetDefaultAPNsTopic("org.example.other"));
  EXPECT_EQ(PushRoute("apns", "", "").Topic, "org.example.other");
  ASSERT_FALSE(SetDefaultAPNsTopic(config::kDefaultAPNsTopic));
}

TEST(PushLanguageTest, OnlyExactSupportedTags) {
  EXPECT_EQ(PushLanguage("pt-BR"), "pt-BR");
  EXPECT_EQ(PushLanguage("zh-Hant"), "zh-Hant");
  EXPECT_EQ(PushLanguage("pt-br"), "");
  EXPECT_EQ(PushLanguage("pt"), "");
  EXPECT_EQ(PushLanguage("zh"), "");
  EXPECT_EQ(PushLanguage(""), "");
}

TEST(PushRegistrationTest, ValidOnlyInUTCWithMatchingRoute) {
  const base::Time at = base::Time::Unix(1700000000);
  PushRegistration apns{"apns", PushToken("0a1b"), at, "sandbox", "org.example.app", "ja"};
  EXPECT_TRUE(apns.Valid());
  PushRegistration fcm{"fcm", PushToken("tok"), at, "", "", ""};
  EXPECT_TRUE(fcm.Valid());

  PushRegistration offset = apns;
  offset.UpdatedAt = base::Time::InFixedZone(1700000000, 0, 0);  // the same instant, not the UTC zone
  PushRegistration zero = apns;
  zero.UpdatedAt = base::Time();
  PushRegistration no_topic = apns;
  no_topic.APNsTopic.clear();
  PushRegistration fcm_topic = fcm;
  fcm_topic.APNsTopic = "org.example.app";
  PushRegistration language = fcm;
  language.Language = "klingon";
  for (const PushRegistration* r : {&offset, &zero, &no_topic, &fcm_topic, &language}) EXPECT_FALSE(r->Valid());

  NotificationPreferences prefs;
  EXPECT_TRUE(prefs.Valid());
  prefs.SchemaVersion = "corvanta.notification-preferences.v2";
  EXPECT_FALSE(prefs.Valid());
}

TEST(PushTokenTest, NeverShowsItsValue) {
  const PushToken token("0a1b2c3d");
  const PushRegistration reg{"apns", token, base::Time::Unix(1), "sandbox", "org.example.app", ""};
  for (const char* verb : {"%s", "%v", "%q", "%#v", "%x", "%10s"}) {
    EXPECT_EQ(base::Sprintf(verb, token).find("0a1b2c3d"), std::string::npos) << verb;
  }
  EXPECT_EQ(base::Sprintf("%s", reg.Token), "<redacted>");
  EXPECT_EQ(base::ToString(token), "<redacted>");
  std::ostringstream out;
  out << token;
  EXPECT_EQ(out.str(), "<redacted>");
  EXPECT_EQ(token.Reveal(), "0a1b2c3d");
}

}  // namespace
}  // namespace corvanta::deviceauth
