#include "base/sync/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync/chan.h"
#include "base/sync/signal.h"

namespace base {
namespace {

TEST(TaskGroupTest, WaitReturnsOnlyAfterEveryTaskEnded) {
  TaskGroup group;
  Signal release;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(Go(group, "worker", [&] {
      release.Wait();
      ++ended;
    }));
  }
  EXPECT_EQ(group.Running(), 3u);
  Chan<int> seen(1);
  std::thread waiter([&] {
    group.Wait();
    EXPECT_TRUE(seen.Send(ended.load()));
  });
  release.Fire();
  EXPECT_EQ(seen.Recv(), 3);
  waiter.join();
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroupTest, NamesTheThreadWithTheFirst15Bytes) {
  TaskGroup group;
  Chan<std::string> name(1);
  ASSERT_FALSE(Go(group, "a-rather-long-task-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    EXPECT_TRUE(name.Send(buf));
  }));
  EXPECT_EQ(name.Recv(), "a-rather-long-t");
}

TEST(TaskGroupTest, CloseRefusesNewTasks) {
  TaskGroup group;
  group.Close();
  bool ran = false;
  Error err = Go(group, "late", [&] { ran = true; });
  EXPECT_TRUE(Is(err, ErrTaskGroupClosed));
  group.Wait();
  EXPECT_FALSE(ran);
}

TEST(TaskGroupTest, EscapingExceptionsAreReportedAndTheProcessGoesOn) {
  Chan<std::pair<std::string, std::string>> reports(2);
  SetTaskFailureHandler([&](std::string_view task, std::string_view what) {
    EXPECT_TRUE(reports.Send({std::string(task), std::string(what)}));
  });
  {
    TaskGroup group;
    ASSERT_FALSE(Go(group, "thrower", [] { throw std::runtime_error("boom"); }));
    group.Wait();
    ASSERT_FALSE(Go(group, "odd", [] { throw 42; }));
  }  // the destructor waits
  SetTaskFailureHandler(nullptr);
  EXPECT_EQ(reports.Recv(), std::make_pair(std::string("thrower"), std::string("boom")));
  EXPECT_EQ(reports.Recv(), std::make_pair(std::string("odd"), std::string("unknown exception")));

  testing::internal::CaptureStderr();
  {
    TaskGroup group;
    ASSERT_FALSE(Go(group, "plain", [] { throw std::logic_error("bad state"); }));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "task plain: uncaught exception: bad state\n");
}

TEST(TaskRegistryTest, NamesTheTasksStartedAfterAMarkThatAreStillRunning) {
  Signal release_old, release_new;
  TaskGroup group;
  ASSERT_FALSE(Go(group, "older", [&] { release_old.Wait(); }));
  const uint64_t mark = LastTaskStarted();
  ASSERT_FALSE(Go(group, "first", [&] { release_new.Wait(); }));
  ASSERT_FALSE(Go(group, "second", [&] { release_new.Wait(); }));
  ASSERT_FALSE(Go(group, "quick", [] {}));
  EXPECT_EQ(LastTaskStarted(), mark + 3);

  // Only the grace runs out here: "quick" may or may not have ended yet, the
  // blocked ones are named in the order they started, "older" is not.
  std::vector<std::string> left = AwaitTasksAfter(mark, Millisecond);
  std::erase(left, "quick");
  EXPECT_EQ(left, (std::vector<std::string>{"first", "second"}));

  // A waiter wakes when the last one ends, long before its grace.
  Chan<std::vector<std::string>> result(1);
  std::thread waiter([&] { EXPECT_TRUE(result.Send(AwaitTasksAfter(mark, Hour))); });
  release_new.Fire();
  EXPECT_EQ(result.Recv(), std::vector<std::string>{});
  waiter.join();

  EXPECT_EQ(AwaitTasksAfter(mark - 1, Millisecond), std::vector<std::string>{"older"});
  release_old.Fire();
  group.Wait();
  EXPECT_EQ(AwaitTasksAfter(mark - 1, Millisecond), std::vector<std::string>{});
}

TEST(TaskRegistryTest, ProcessWideGroupsAreLeftOut) {
  Signal release;
  TaskGroup group;
  group.MarkProcessWide();
  const uint64_t mark = LastTaskStarted();
  ASSERT_FALSE(Go(group, "forever", [&] { release.Wait(); }));
  EXPECT_EQ(LastTaskStarted(), mark);
  EXPECT_EQ(AwaitTasksAfter(mark, Nanosecond), std::vector<std::string>{});
  EXPECT_EQ(group.Running(), 1u);
  release.Fire();
}

TEST(TaskGroupTest, WaitFromOwnTaskWaitsForTheOthersOnly) {
  Signal release;
  std::atomic<bool> other_ended{false};
  Chan<bool> waited(1);
  TaskGroup group;
  ASSERT_FALSE(Go(group, "other", [&] {
    release.Wait();
    other_ended = true;
  }));
  ASSERT_FALSE(Go(group, "self-waiter", [&] {
    group.Wait();
    EXPECT_TRUE(waited.Send(other_ended.load()));
  }));
  release.Fire();
  EXPECT_EQ(waited.Recv(), true);
  group.Wait();
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
}  // namespace base
