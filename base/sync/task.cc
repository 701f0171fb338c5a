#include "base/sync/task.h"

#include <cxxabi.h>
#include <limits.h>
#include <pthread.h>

#include <cstdio>
#include <exception>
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

struct Start {
  std::string name;
  std::function<void()> fn;
  std::function<void()> done;  // holds the group's state
};

void* Run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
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
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

void TaskGroup::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

Error Go(TaskGroup& group, std::string_view name, std::function<void()> fn) {
  auto st = group.state_;
  {
    std::lock_guard lock(st->mu);
    if (st->closed) return ErrTaskGroupClosed;
    ++st->running;
  }
  auto finish = [st] {
    std::lock_guard lock(st->mu);
    if (--st->running == 0) st->idle.notify_all();
  };
  auto* start = new Start{std::string(name), std::move(fn), finish};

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

}  // namespace base
