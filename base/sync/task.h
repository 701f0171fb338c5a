// Named task threads, grouped so that shutdown can wait for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error/error.h"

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

  // Blocks until no task of the group is running.
  void Wait();
  // Refuses new tasks; running ones continue.
  void Close();
  size_t Running() const;

 private:
  friend Error Go(TaskGroup& group, std::string_view name, std::function<void()> fn);
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    size_t running = 0;
    bool closed = false;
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

}  // namespace base
