#include "base/sync/task.h"

#include <cxxabi.h>
#include <limits.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <utility>

namespace base {

namespace {

std::mutex handler_mu;
std::shared_ptr<const TaskFailureHandler> handler;  // null: the default

void ReportFailure(std::string_view task, std::string_view what) {
  std::shared_ptr<const TaskFailureHandler> h;
  {
    std::lock_guard lock(handler_mu);
    h = handler;
  }
  if (h) {
    (*h)(task, what);
    return;
  }
  std::string line = "task " + std::string(task) + ": uncaught exception: " + std::string(what) + "\n";
  std::fputs(line.c_str(), stderr);
}

// The running tasks of the whole process. Never destroyed: a task may still
// end while the exit handlers run.
struct Registry {
  std::mutex mu;
  std::condition_variable ended;
  uint64_t last = 0;
  std::map<uint64_t, std::string> running;  // by sequence number
};

Registry& Tasks() {
  static Registry* r = new Registry;
  return *r;
}

uint64_t Register(std::string_view name) {
  Registry& r = Tasks();
  std::lock_guard lock(r.mu);
  uint64_t seq = ++r.last;
  r.running.emplace(seq, std::string(name));
  return seq;
}

void Unregister(uint64_t seq) {
  if (seq == 0) return;
  Registry& r = Tasks();
  std::lock_guard lock(r.mu);
  r.running.erase(seq);
  r.ended.notify_all();
}

// The group state of the task running on this thread, if any.
thread_local const void* current_group = nullptr;

struct Start {
  std::string name;
  const void* group;
  std::function<void()> fn;
  std::function<void()> done;  // holds the group's state
};

void* Run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  current_group = start->group;
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  try {
    start->fn();
  } catch (abi::__forced_unwind&) {
    start->done();
    throw;  // thread cancellation must keep unwinding
  } catch (const std::exception& e) {
    ReportFailure(start->name, e.what());
  } catch (...) {
    ReportFailure(start->name, "unknown exception");
  }
  start->fn = nullptr;  // release what the task captured before it counts as ended
  start->done();
  return nullptr;
}

}  // namespace

void SetTaskFailureHandler(TaskFailureHandler h) {
  std::lock_guard lock(handler_mu);
  handler = h ? std::make_shared<const TaskFailureHandler>(std::move(h)) : nullptr;
}

TaskGroup::TaskGroup(size_t stack_size) : state_(std::make_shared<State>()), stack_size_(stack_size) {}

TaskGroup::~TaskGroup() {
  Close();
  Wait();
}

void TaskGroup::Wait() {
  // A task of this group waiting for it counts itself out.
  const size_t own = current_group == state_.get() ? 1 : 0;
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->running == own; });
}

void TaskGroup::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
}

void TaskGroup::MarkProcessWide() {
  std::lock_guard lock(state_->mu);
  state_->process_wide = true;
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

Error Go(TaskGroup& group, std::string_view name, std::function<void()> fn) {
  auto st = group.state_;
  bool process_wide;
  {
    std::lock_guard lock(st->mu);
    if (st->closed) return ErrTaskGroupClosed;
    ++st->running;
    process_wide = st->process_wide;
  }
  const uint64_t seq = process_wide ? 0 : Register(name);
  auto finish = [st, seq] {
    Unregister(seq);
    std::lock_guard lock(st->mu);
    // Every count change wakes the waiters: a task waiting for its own
    // group waits for the count to reach one.
    --st->running;
    st->idle.notify_all();
  };
  auto* start = new Start{std::string(name), st.get(), std::move(fn), finish};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const size_t min_stack = PTHREAD_STACK_MIN;
  const size_t stack = group.stack_size_ < min_stack ? min_stack : group.stack_size_;
  pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, Run, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    finish();
    return SyscallErr("pthread_create", rc);
  }
  return Error();
}

uint64_t LastTaskStarted() {
  Registry& r = Tasks();
  std::lock_guard lock(r.mu);
  return r.last;
}

std::vector<std::string> AwaitTasksAfter(uint64_t seq, Duration grace) {
  Registry& r = Tasks();
  auto after = [&] { return r.running.upper_bound(seq); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(grace.Nanoseconds());
  std::unique_lock lock(r.mu);
  r.ended.wait_until(lock, deadline, [&] { return after() == r.running.end(); });
  std::vector<std::string> names;
  for (auto it = after(); it != r.running.end(); ++it) names.push_back(it->second);
  return names;
}

}  // namespace base
