#include "server/internal/httpcommon/httpcommon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::httpcommon {
namespace {

TEST(TunnelMarkTest, MarksACopyOnly) {
  netadapter::Request r;
  r.method = "GET";
  r.target = "/v3/api/relay/status";
  netadapter::Request marked = WithE2ETunnelRequest(r);
  EXPECT_FALSE(IsE2ETunnelRequest(&r));
  EXPECT_TRUE(IsE2ETunnelRequest(&marked));
  EXPECT_EQ(marked.target, r.target);
  EXPECT_FALSE(IsE2ETunnelRequest(nullptr));
  // Contexts derived from the marked one keep the mark.
  netadapter::Request derived = marked;
  derived.ctx = base::WithoutCancel(marked.ctx);
  EXPECT_TRUE(IsE2ETunnelRequest(&derived));
}

TEST(ResponseTrackerTest, ActionsRunOnceInOrder) {
  base::Context ctx = WithE2EResponseTracking(base::Background());
  std::vector<std::string> ran;
  // A nested call shares the tracker: its actions complete with the outer one.
  base::Context nested = WithE2EResponseTracking(base::WithoutCancel(ctx));
  ASSERT_TRUE(DeferUntilE2EResponseWritten(ctx, [&] { ran.push_back("first"); }));
  ASSERT_TRUE(DeferUntilE2EResponseWritten(nested, [&] { ran.push_back("second"); }));
  EXPECT_TRUE(ran.empty());

  std::function<void()> complete = E2EResponseCompletion(nested);
  ASSERT_TRUE(complete);
  complete();
  complete();
  E2EResponseCompletion(ctx)();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));

  // After completion an action runs at once, in this thread, and the call still says true.
  const std::thread::id here = std::this_thread::get_id();
  std::thread::id ran_on;
  EXPECT_TRUE(DeferUntilE2EResponseWritten(ctx, [&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, here);
}

TEST(ResponseTrackerTest, WithoutATracker) {
  bool ran = false;
  EXPECT_FALSE(DeferUntilE2EResponseWritten(base::Background(), [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(E2EResponseCompletion(base::Background()));
  EXPECT_FALSE(DeferUntilE2EResponseWritten(WithE2EResponseTracking(base::Background()), nullptr));
}

TEST(ResponseTrackerTest, ActionsMayAddActions) {
  base::Context ctx = WithE2EResponseTracking(base::Background());
  std::vector<int> ran;
  ASSERT_TRUE(DeferUntilE2EResponseWritten(ctx, [&] {
    ran.push_back(1);
    // The tracker is completed by now: this one runs at once, inside the first.
    EXPECT_TRUE(DeferUntilE2EResponseWritten(ctx, [&] { ran.push_back(2); }));
    ran.push_back(3);
  }));
  E2EResponseCompletion(ctx)();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(ResponseTrackerTest, CompletionRacingAdditionsRunsEachOnce) {
  base::Context ctx = WithE2EResponseTracking(base::Background());
  std::atomic<int> runs{0};
  std::function<void()> complete = E2EResponseCompletion(ctx);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(DeferUntilE2EResponseWritten(ctx, [&] { ++runs; }));
    });
  }
  threads.emplace_back(complete);
  threads.emplace_back(complete);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(runs.load(), 400);
}

TEST(TargetTest, FileDownloadAndGitExecute) {
  struct Case {
    const char* method;
    const char* target;
    bool download, git;
  };
  const Case cases[] = {
      {" get ", " /v3/api/files/download?path=%2Fetc&x=1 ", true, false},
      {"GET", "/v3/api/files/download", true, false},
      {"GET", "/v3/api/files/%64ownload", true, false},  // compared decoded
      {"HEAD", "/v3/api/files/download", false, false},
      {"GET", "/v3/api/files/download/", false, false},
      {"GET", "v3/api/files/download", false, false},
      {"GET", "https://host/v3/api/files/download", false, false},
      {"GET", "/v3/api/files/download#frag", false, false},
      {"GET", "/v3/api/files/download%", false, false},
      {"GET", "/v3/api/files/download%zz", false, false},
      {"GET", "/v3/api/files/down\x01load", false, false},
      {"DELETE", "/v3/api/git/execute", false, true},
      {"", "/v3/api/git/execute?x", false, true},
      {"POST", "/v3/api/git/execute/", false, false},
      {"POST", "", false, false},
      {"POST", " \t ", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(IsFileDownloadTarget(c.method, c.target), c.download);
    EXPECT_EQ(IsGitExecuteTarget(c.target), c.git);
  }
}

}  // namespace
}  // namespace corvanta::httpcommon
