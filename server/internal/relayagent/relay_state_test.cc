// The relay state box and its status file.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/text/text.h"
#include "server/internal/relayagent/relay_state.h"
#include "server/internal/wirepb/http_relay.pb.h"
#include "testing/tempdir.h"

namespace corvanta::relayagent {
namespace relay_state_test {

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class RelayStateBox : public ::testing::Test {
 protected:
  corvanta::testing::TempDir dir_;
  base::FakeClock clock_{*base::ParseRFC3339Nano("2026-05-06T07:08:09.5Z")};
  std::string configPath_ = dir_.Join("state/relay.json");
  std::string statusPath_ = dir_.Join("state/relay_status.json");
  std::shared_ptr<detail::stateBox> box_ = detail::newAgentStateBox(configPath_, true, clock_);
};

TEST_F(RelayStateBox, NewBoxWritesNothingUntilItsFirstChange) {
  EXPECT_EQ(StatusFilePath(configPath_), statusPath_);
  EXPECT_EQ(StatusFilePath("relay.json"), "relay_status.json");
  EXPECT_EQ(box_->statusPath(), statusPath_);
  EXPECT_EQ(detail::newAgentStateBox(configPath_, false, clock_)->statusPath(), "");
  EXPECT_EQ(detail::newAgentStateBox("", true, clock_)->statusPath(), "");

  const Status s = box_->snapshot();
  EXPECT_FALSE(s.Configured);
  EXPECT_EQ(s.State, "disabled");
  EXPECT_TRUE(s.Endpoint.empty() && s.LastError.empty() && s.Reason.empty() && s.RelayID.empty() &&
              s.Site.empty() && s.E2EIdentityFingerprint.empty() && s.LastIdentityError.empty());
  EXPECT_FALSE(s.RegisteredAt || s.LeaseExpiresAt);
  EXPECT_FALSE(Exists(dir_.Join("state"))) << "a status file of an earlier run stays as it was";

  box_->setConfigured(false, "");
  EXPECT_EQ(FileText(statusPath_), R"({"configured":false,"daemon_state":"disabled"})");
  struct stat st {};
  ASSERT_EQ(::stat(statusPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A box without a path never writes.
  const std::string other = dir_.Join("other/relay.json");
  auto quiet = detail::newAgentStateBox(other, false, clock_);
  quiet->setConfigured(true, "");
  quiet->set(kStateInternalError, "boom");
  EXPECT_FALSE(Exists(dir_.Join("other")));
  EXPECT_EQ(quiet->snapshot().LastError, "boom");
}

TEST_F(RelayStateBox, RegisteredStampsEveryTimeAndTheFileFollows) {
  box_->setConfigured(true, "");
  box_->setWithReason(kStateRegistered, "", kReasonRegistered);
  const base::Time first = *box_->snapshot().RegisteredAt;
  EXPECT_TRUE(first.Equal(clock_.Now()));
  clock_.Advance(1500 * base::Millisecond);
  box_->setWithReason(kStateRegistered, "", kReasonRegistered);
  const base::Time second = *box_->snapshot().RegisteredAt;
  EXPECT_TRUE(second.After(first));
  EXPECT_EQ(FileText(statusPath_),
            R"({"configured":true,"daemon_state":"registered","registered_at":"2026-05-06T07:08:11Z","reason":"registered"})");
  clock_.Advance(250 * base::Millisecond);
  box_->setWithReason(kStateRegistered, "", kReasonRegistered);
  EXPECT_TRUE(box_->snapshot().RegisteredAt->After(second));
  EXPECT_EQ(FileText(statusPath_),
            R"({"configured":true,"daemon_state":"registered","registered_at":"2026-05-06T07:08:11.25Z","reason":"registered"})");
}

TEST_F(RelayStateBox, ReconfiguringKeepsTheLastRejectionForTheRecord) {
  box_->setConfigured(true, "");
  box_->setLease("relay-1", "cn", "https://relay.example", base::Time::InFixedZone(1'800'000'000, 5, 2 * 3600));
  box_->setIdentity("", "identity unreadable");
  box_->setWithReason(kStateRejected, "quota refused", kReasonQuotaExceeded);
  box_->setConfigured(true, "");
  EXPECT_EQ(FileText(statusPath_),
            R"({"configured":true,"daemon_state":"connecting","reason":"quota_exceeded","relay_id":"relay-1",)"
            R"("site":"cn","lease_expires_at":"2027-01-15T08:00:00.000000005Z"})");
  Status s = box_->snapshot();
  EXPECT_TRUE(s.LastError.empty());
  EXPECT_TRUE(s.LastIdentityError.empty());
  EXPECT_TRUE(s.Endpoint.empty());

  // Removing the binding clears all of it but the identity.
  const std::string fingerprint(32, '\xab');
  box_->setIdentity(fingerprint, "");
  box_->setWithReason(kStateRegistered, "", kReasonRegistered);
  box_->setConfigured(false, "");
  s = box_->snapshot();
  EXPECT_EQ(s.State, "disabled");
  EXPECT_FALSE(s.RegisteredAt || s.LeaseExpiresAt);
  EXPECT_TRUE(s.Reason.empty() && s.RelayID.empty() && s.Site.empty());
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(s.E2EIdentityFingerprint, hex);
  EXPECT_EQ(FileText(statusPath_), R"({"configured":false,"daemon_state":"disabled"})");
}

TEST_F(RelayStateBox, IdentityIsNotMirrored) {
  box_->setConfigured(true, "");
  const std::string before = FileText(statusPath_);
  std::string bytes;
  for (int i = 0; i < 32; ++i) bytes += static_cast<char>(0xf0 + (i % 16));
  box_->setIdentity(bytes, "");
  const std::string fp = box_->snapshot().E2EIdentityFingerprint;
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.substr(0, 8), "f0f1f2f3");
  EXPECT_EQ(base::text::ToLower(fp), fp);
  EXPECT_EQ(FileText(statusPath_), before);
}

TEST_F(RelayStateBox, ConcurrentChangesLeaveTheLastStateInTheFile) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        box_->setWithReason(t % 2 == 0 ? kStateReconnecting : kStateRejected, "e" + std::to_string(i),
                            t % 2 == 0 ? kReasonRelayUnreachable : kReasonUnauthorized);
        box_->setLease("relay-" + std::to_string(t), "global", "", clock_.Now());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const std::string want = dir_.Join("want.json");
  ASSERT_FALSE(detail::writeStatusFile(want, box_->snapshot()));
  EXPECT_EQ(FileText(statusPath_), FileText(want));
  std::set<std::string> names;
  DIR* d = opendir(dir_.Join("state").c_str());
  while (dirent* e = readdir(d)) names.insert(e->d_name);
  closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "relay_status.json"})) << "no temporary file is left";
}

TEST_F(RelayStateBox, FailedWritesAreDropped) {
  std::ofstream(dir_.Join("blocker")) << "x";
  auto box = detail::newAgentStateBox(dir_.Join("blocker/relay.json"), true, clock_);
  box->setConfigured(true, "");
  box->set(kStateInternalError, "save failed");
  EXPECT_EQ(box->snapshot().State, "internal_error");
  EXPECT_EQ(box->snapshot().LastError, "save failed");
}

TEST_F(RelayStateBox, LoadStatusFile) {
  box_->setConfigured(true, "");
  box_->setLease("relay-1", "cn", "https://relay.example", base::Time::Unix(1'800'000'000, 0));
  box_->setWithReason(kStateRegistered, "", kReasonRegistered);
  auto got = LoadStatusFile(statusPath_);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Configured);
  EXPECT_EQ(got->State, "registered");
  EXPECT_EQ(got->Endpoint, "https://relay.example");
  EXPECT_EQ(got->Reason, "registered");
  EXPECT_EQ(got->RelayID, "relay-1");
  EXPECT_EQ(got->Site, "cn");
  ASSERT_TRUE(got->RegisteredAt && got->LeaseExpiresAt);
  EXPECT_TRUE(got->RegisteredAt->Equal(clock_.Now()));
  EXPECT_TRUE(got->LeaseExpiresAt->Equal(base::Time::Unix(1'800'000'000, 0)));

  const std::string other = dir_.Join("other.json");
  std::ofstream(other) << R"({"Daemon_State":"rejected","future":{"x":1},"daemon_state":"connecting","registered_at":null})";
  got = LoadStatusFile(other);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->State, "connecting");
  EXPECT_FALSE(got->RegisteredAt);

  std::ofstream(other, std::ios::trunc) << "garbage";
  got = LoadStatusFile(other);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("decode " + other + ": invalid character")) << got.error().Message();

  const std::string missing = dir_.Join("missing.json");
  got = LoadStatusFile(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist));
  EXPECT_EQ(got.error().Message(), "open " + missing + ": no such file or directory");
}

TEST(RelayStateTexts, AreTheWireNamesInLowerCase) {
  auto names = [](const google::protobuf::EnumDescriptor* d, std::string_view prefix) {
    std::set<std::string> out;
    for (int i = 0; i < d->value_count(); ++i) {
      if (d->value(i)->number() == 0) continue;
      out.insert(base::text::ToLower(std::string_view(d->value(i)->name()).substr(prefix.size())));
    }
    return out;
  };
  EXPECT_EQ(names(wire::RelayDaemonState_descriptor(), "RELAY_DAEMON_STATE_"),
            (std::set<std::string>{kStateDisabled, kStateConnecting, kStateRegistered, kStateReconnecting,
                                   kStateRejected, kStateInternalError}));
  std::set<std::string> reasons = names(wire::RelayStatusReason_descriptor(), "RELAY_STATUS_REASON_");
  EXPECT_EQ(reasons.erase("legacy_relay_retired"), 1u) << "a reason the server never sets";
  EXPECT_EQ(reasons, (std::set<std::string>{kReasonRegistered, kReasonIdentityError, kReasonLeaseRejected,
                                            kReasonHostNotBound, kReasonAccountUnavailable,
                                            kReasonAccountAPIUnreachable, kReasonCloudUnconfigured,
                                            kReasonQuotaExceeded, kReasonHostSuspended, kReasonUnauthorized,
                                            kReasonRelayUnreachable, kReasonRateLimited, kReasonMigrating,
                                            kReasonMigrationRejected}));
}

}  // namespace relay_state_test
}  // namespace corvanta::relayagent
