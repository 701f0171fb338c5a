#include "testing/taskcheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/sync/task.h"

namespace corvanta::testing {

namespace {

class TaskLeakCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { mark_ = base::LastTaskStarted(); }

  // Runs after the fixture is torn down and, since end events go to the
  // listeners in reverse order, before the result is printed.
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::vector<std::string> left = base::AwaitTasksAfter(mark_, kTaskGrace);
    if (left.empty()) return;
    std::string names;
    for (const std::string& n : left) {
      if (!names.empty()) names += ", ";
      names += "\"" + n + "\"";
    }
    ADD_FAILURE() << "the test ended with " << left.size() << " background task(s) it started still running "
                  << kTaskGrace.String() << " later: " << names
                  << "; whoever starts a task must stop and join it";
  }

 private:
  uint64_t mark_ = 0;
};

}  // namespace

void InstallTaskLeakCheck() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TaskLeakCheck);
}

}  // namespace corvanta::testing
