#include "server/internal/app/update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "base/clock/clock.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "server/internal/app/log_watch_for_test.h"
#include "server/internal/app/update_fakes_for_test.h"
#include "server/internal/applog/stream.h"
#include "server/internal/netadapter/testutil.h"

namespace corvanta::app {
namespace {

// The UPGRADE lines logged since the last call.
class upgradeLines {
 public:
  upgradeLines() : sub_(applog::Subscribe(0)) {}
  ~upgradeLines() { sub_.cancel(); }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    while (auto e = sub_.entries.TryRecv()) {
      if (e->Category == "UPGRADE") out.push_back(e->Level + " " + e->Msg);
    }
    return out;
  }
  // Waits (at most 20 s) for the first line among `msgs`; "" when none came.
  std::string firstOf(const std::set<std::string>& msgs) {
    auto [bound, cancel] = base::WithTimeout(base::Background(), 20 * base::Second);
    std::string found;
    while (auto e = sub_.entries.RecvUntil(bound)) {
      if (msgs.contains(e->Msg)) {
        found = e->Msg;
        break;
      }
    }
    cancel();
    return found;
  }

 private:
  applog::Subscription sub_;
};

// The loop on a fake clock; the updater notes the time of each check.
struct checkLoopFixture {
  checkLoopFixture() {
    check->updater = updater;
    check->clock = &clock;
    updater->check = [this](const base::Context&, update::Check* out) {
      checkedAt.TrySend(clock.Now());
      if (hold) hold.Wait();
      out->CurrentVersion = "dev";
      out->Comparable = true;
      return base::Error();
    };
  }
  ~checkLoopFixture() {
    cancel();
    if (loop.joinable()) loop.join();
  }
  void start() {
    loop = std::thread([this] { check->runServerUpdateCheckLoop(ctx); });
    clock.BlockUntil(1);  // the first check's timer
  }
  // The time of the next check, waited for at most 20 s.
  std::optional<base::Time> nextCheck() {
    auto [bound, c] = base::WithTimeout(base::Background(), 20 * base::Second);
    auto t = checkedAt.RecvUntil(bound);
    c();
    return t;
  }

  base::FakeClock clock;
  const base::Time began = clock.Now();
  std::shared_ptr<scriptedUpdater> updater = std::make_shared<scriptedUpdater>();
  std::shared_ptr<serverUpdateCheck> check = std::make_shared<serverUpdateCheck>();
  base::Chan<base::Time> checkedAt{8};
  base::Signal hold = nullptr;  // set: each check waits for it
  std::pair<base::Context, base::CancelFunc> scope = base::WithCancel(base::WithClock(base::Background(), clock));
  base::Context& ctx = scope.first;
  base::CancelFunc& cancel = scope.second;
  std::thread loop;
};

TEST(ServerUpdateCheck, FirstCheckAfterTenMinutesAndAClientRefreshRestartsTheInterval) {
  logWatch log;
  checkLoopFixture f;
  f.start();
  EXPECT_TRUE(log.saw("info", "UPGRADE",
                      "background update check started: current=dev initial_delay=10m0s interval=1h0m0s timeout=20s"));
  f.clock.Advance(300 * base::Second);
  f.check->noteServerUpdateCheckRefreshed({}, {});
  EXPECT_TRUE(log.saw("info", "UPGRADE", "background update check timer reset after manual refresh"));
  // The initial 600 s are replaced by a full interval from the refresh.
  f.clock.Advance(3599 * base::Second);
  f.clock.Advance(1 * base::Second);
  auto first = f.nextCheck();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Equal(f.began.Add(3900 * base::Second)));
  f.clock.Advance(kServerUpdateInterval);
  auto second = f.nextCheck();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->Equal(f.began.Add(7500 * base::Second)));
  f.cancel();
  f.loop.join();
  EXPECT_TRUE(log.saw("info", "UPGRADE", "background update check stopped"));
  EXPECT_EQ(f.updater->checks, 2);
}

TEST(ServerUpdateCheck, RefreshesDuringACheckLeadToOneResetAfterIt) {
  checkLoopFixture f;
  f.hold = base::Signal();
  upgradeLines lines;
  f.start();
  f.clock.Advance(kServerUpdateInitialDelay);
  ASSERT_TRUE(f.nextCheck().has_value());  // now held inside the check
  for (int i = 0; i < 3; ++i) f.check->noteServerUpdateCheckRefreshed({}, {});
  f.hold.Fire();
  const std::string reset = "background update check timer reset after manual refresh";
  const std::string checking = "checking latest server release: current=dev";
  EXPECT_EQ(lines.firstOf({reset}), reset);
  f.clock.Advance(kServerUpdateInterval);
  EXPECT_EQ(lines.firstOf({reset, checking}), checking);
  auto second = f.nextCheck();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->Equal(f.began.Add(kServerUpdateInitialDelay + kServerUpdateInterval)));
}

TEST(ServerUpdateCheck, WithoutAnUpdaterEveryTickLogsTheSkip) {
  logWatch log;
  checkLoopFixture f;
  f.check->updater = nullptr;
  f.start();
  const char* skipped = "background update check skipped: updater not configured";
  f.clock.Advance(kServerUpdateInitialDelay);
  EXPECT_TRUE(log.saw("warn", "UPGRADE", skipped));
  f.clock.Advance(kServerUpdateInterval);
  EXPECT_TRUE(log.saw("warn", "UPGRADE", skipped));
}

TEST(ServerUpdateCheck, ACheckErrorReachesTheAutoUpdaterBeforeTheWarning) {
  logWatch log;
  auto updater = std::make_shared<scriptedUpdater>();
  updater->check = [](const base::Context& ctx, update::Check*) {
    // The check runs under the 20 s limit.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return base::New("manifest unreachable");
  };
  serverUpdateCheck c;
  c.updater = updater;
  int handed = 0;
  bool warnedBefore = true;
  c.afterCheck = [&](const update::Check&, const base::Error& err) {
    ++handed;
    EXPECT_EQ(err.Message(), "manifest unreachable");
    warnedBefore = log.sawNow("background update check failed: manifest unreachable");
  };
  std::string key;
  c.checkForServerUpdate(base::Background(), &key);
  EXPECT_EQ(handed, 1);
  EXPECT_FALSE(warnedBefore);
  EXPECT_TRUE(log.saw("warn", "UPGRADE", "background update check failed: manifest unreachable"));
}

TEST(ServerUpdateCheck, TheSameUpdateIsReportedOnceAsNew) {
  auto updater = std::make_shared<scriptedUpdater>();
  update::Check next;
  updater->check = [&next](const base::Context&, update::Check* out) {
    *out = next;
    return base::Error();
  };
  serverUpdateCheck c;
  c.updater = updater;
  std::string lastKey;
  upgradeLines lines;
  auto run = [&](const update::Check& check) {
    next = check;
    c.checkForServerUpdate(base::Background(), &lastKey);
    auto got = lines.take();
    EXPECT_FALSE(got.empty());
    if (!got.empty()) {
      EXPECT_EQ(got.front(), "info checking latest server release: current=dev");
    }
    return got.size() > 1 ? got.back() : std::string();
  };
  update::Check v12;
  v12.CurrentVersion = "1.0.0";
  v12.LatestVersion = "v1.2.0";
  v12.UpdateAvailable = true;
  v12.AssetName = "corvanta-server-linux-amd64";
  v12.ReleaseURL = "https://example.com/r/1.2.0";
  const std::string tail = " asset=corvanta-server-linux-amd64 release=https://example.com/r/1.2.0";
  EXPECT_EQ(run(v12), "info server update available: current=1.0.0 latest=1.2.0" + tail + " notified=false");
  EXPECT_EQ(run(v12), "info server update available: current=1.0.0 latest=1.2.0" + tail + " notified=true");
  update::Check channels = v12;
  channels.UpdateAvailable = false;
  channels.Updates = {{"preview", "v1.2.0", ""}, {"stable", "1.1.0", ""}};
  EXPECT_EQ(run(channels),
            "info server update available: current=1.0.0 latest=preview=1.2.0,stable=1.1.0" + tail + " notified=false");

  // An update with no key logs nothing further; the others say why there is none.
  update::Check empty;
  empty.UpdateAvailable = true;
  EXPECT_EQ(run(empty), "");
  update::Check current;
  current.LatestVersion = "1.0.0";
  current.AssetName = "a";
  current.Comparable = true;
  EXPECT_EQ(run(current), "info no server update available: current=dev latest=1.0.0 asset=a");
  current.Comparable = false;
  EXPECT_EQ(run(current), "info update check result not comparable: current=dev latest=1.0.0 asset=a");
}

TEST(UpdateRedirect, FollowsOnlyAllowedAddressesAndAtMostNineRedirects) {
  struct Case {
    const char* url;
    int sent;
    const char* error;  // "" when followed
  };
  for (const Case& tc : {
           Case{"https://cdn.example.com/a", 9, ""},
           Case{"https://cdn.example.com/a", 10, "stopped after 10 redirects"},
           Case{"http://localhost:8443/a", 1, ""},
           Case{"http://127.0.0.1/a", 1, ""},
           Case{"http://example.com/a", 1, "refusing update redirect to disallowed URL \"http://example.com/a\""},
           Case{"https:///a", 1, "refusing update redirect to disallowed URL \"https:///a\""},
           Case{"http://user:hunter2@example.com/a", 1,
                "refusing update redirect to disallowed URL \"http://user:xxxxx@example.com/a\""},
       }) {
    netadapter::ClientRequest next;
    next.url = tc.url;
    base::Error err = checkUpdateRedirect(next, tc.sent);
    EXPECT_EQ(err ? err.Message() : "", tc.error) << tc.url << " after " << tc.sent;
  }
}

TEST(UpdateHTTPClient, SendsCanonicalHeadersAndStopsAfterTenRequests) {
  std::atomic<int> requests{0};
  std::mutex mu;
  std::vector<netadapter::Header::Field> seen;
  netadapter::testutil::LoopbackServer s(std::make_shared<netadapter::HandlerFunc>(
      [&](netadapter::ResponseWriter& w, netadapter::Request& r) {
        if (r.Path().starts_with("/loop/")) {
          int n = ++requests;
          w.header().Set("Location", "/loop/" + std::to_string(n));
          w.WriteHeader(302);
          return;
        }
        {
          std::lock_guard lock(mu);
          seen = r.header.fields();
        }
        (void)w.Write("hello");
      }));
  updateHTTPClient client;
  update::HTTPRequest req{"GET", s.URL("http", "/manifest"), {{"x-corvanta-probe", "1"}}};
  auto resp = client.Do(base::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->ContentLength, 5);
  EXPECT_EQ(resp->Body, "hello");
  int probes = 0;
  for (const auto& [name, value] : seen) {
    if (netadapter::EqualFold(name, "X-Corvanta-Probe")) {
      ++probes;
      EXPECT_EQ(name, "X-Corvanta-Probe");
      EXPECT_EQ(value, "1");
    }
  }
  EXPECT_EQ(probes, 1);

  auto looped = client.Do(base::Background(), {"GET", s.URL("http", "/loop/0"), {}});
  ASSERT_FALSE(looped.ok());
  EXPECT_NE(looped.error().Message().find("stopped after 10 redirects"), std::string::npos)
      << looped.error().Message();
  EXPECT_EQ(requests.load(), 10);
}

TEST(UpdateNotificationKey, LatestVersionOrChannelCandidatesInOrder) {
  update::Check c;
  c.LatestVersion = " v2.0.0 ";
  EXPECT_EQ(updateNotificationKey(c), "2.0.0");
  c.LatestVersion = "v";
  EXPECT_EQ(updateNotificationKey(c), "v");
  c.Updates = {{"preview", "v1.2.0", ""}, {"stable", "1.1.0", ""}};
  EXPECT_EQ(updateNotificationKey(c), "preview=1.2.0,stable=1.1.0");
}

}  // namespace
}  // namespace corvanta::app
