// Named task threads, grouped so that shutdown can wait for them.
//
// The rule for every task: whoever starts it stops and joins it before it
// goes away. A task still running at exit may touch what the exit handlers
// already destroyed; a test that ends with one of its tasks still running
// fails (testing/taskcheck.h), naming it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"

namespace base {

// Returned by Go when the group no longer accepts tasks.
inline const Error& ErrTaskGroupClosed = Sentinel("task group closed");

// The stack of a task thread. Sanitizers need several times the room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kDefaultTaskStackSize = 1024 * 1024;
#else
inline constexpr size_t kDefaultTaskStackSize = 256 * 1024;
#endif

// Running task threads of one owner. The destructor closes the group and
// waits for its tasks.
class TaskGroup {
 public:
  explicit TaskGroup(size_t stack_size = kDefaultTaskStackSize);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Blocks until no task of the group is running. Called from one of the
  // group's own tasks, waits for the others.
  void Wait();
  // Refuses new tasks; running ones continue.
  void Close();
  size_t Running() const;
  // For a group whose tasks run for the whole life of the process by design
  // (a shared I/O runtime): its tasks started from now on are left out of
  // the running-task registry, so no test is blamed for them.
  void MarkProcessWide();

 private:
  friend Error Go(TaskGroup& group, std::string_view name, std::function<void()> fn);
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    size_t running = 0;
    bool closed = false;
    bool process_wide = false;
  };
  std::shared_ptr<State> state_;
  size_t stack_size_;
};

// Starts `fn` on a new thread named `name` (the first 15 bytes) in `group`.
// An exception escaping `fn` goes to the task failure handler. Fails with
// ErrTaskGroupClosed after Close, or with the OS error of thread creation.
[[nodiscard]] Error Go(TaskGroup& group, std::string_view name, std::function<void()> fn);

// Receives the task name and the text of an exception that escaped a task.
using TaskFailureHandler = std::function<void(std::string_view task, std::string_view what)>;
// Installs the process-wide handler; null restores the default, which writes
// one line to stderr.
void SetTaskFailureHandler(TaskFailureHandler handler);

// Every task started by Go has an increasing sequence number (outside the
// groups marked process-wide). The number of the latest task started, 0
// before the first.
uint64_t LastTaskStarted();
// Waits until no task numbered above `seq` is running, or `grace` has passed;
// returns the names of those still running, in the order they started.
std::vector<std::string> AwaitTasksAfter(uint64_t seq, Duration grace);

}  // namespace base
