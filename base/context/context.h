// Contexts: cancellation, deadlines and request-scoped values handed down a
// call tree.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/time/time.h"

namespace base {

// Err() of a context cancelled by its cancel function.
inline const Error& ErrCanceled = Sentinel("context canceled");
// Err() of a context whose deadline passed.
inline const Error& ErrDeadlineExceeded = Sentinel("context deadline exceeded");

// Identifies one context value. Each key is its own object, normally private
// to the package that stores the value; keys compare by address.
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace detail {
struct ContextNode;
}

// An immutable handle; copies are cheap. The default context is Background.
class Context {
 public:
  Context() = default;

  // Fires when the context is cancelled; null when it never can be.
  Signal Done() const;
  // Null until Done fires; then ErrCanceled or ErrDeadlineExceeded (or the
  // parent's error when cancelled through the parent).
  Error Err() const;
  // The nearest deadline of this context and its ancestors.
  std::optional<Time> Deadline() const;
  // The value stored under `key`; null when absent or of another type.
  template <class T>
  const T* Value(const ContextKey& key) const {
    return std::any_cast<T>(Lookup(key));
  }
  // The clock that deadlines are armed on (RealClock unless set).
  const Clock& clock() const;

 private:
  friend struct detail::ContextNode;
  friend Error Cause(const Context& ctx);
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  const std::any* Lookup(const ContextKey& key) const;

  std::shared_ptr<const detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

// The empty root context: never cancelled, no values, the real clock.
Context Background();

// A child cancelled by `cancel` or when the parent is. Call `cancel` once
// the work is done: until then the child stays registered with its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel; the cause given to `cancel` (ErrCanceled when null) is
// what Cause reports.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child also cancelled with ErrDeadlineExceeded when the context's clock
// reaches `deadline`. A later deadline than the parent's changes nothing.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A child carrying `value` under `key`.
Context WithValue(const Context& parent, const ContextKey& key, std::any value);
// A child with the parent's values but none of its cancellation or deadline.
Context WithoutCancel(const Context& parent);
// A child whose deadlines run on `clock`, which must outlive the context.
Context WithClock(const Context& parent, const Clock& clock);

// Runs `fn` once when `ctx` is done: in the thread that cancels it (or at
// once, here, when it already is). The returned function unregisters `fn`
// and reports whether that kept it from running.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

// Why `ctx` was cancelled: the cause given to a CancelCauseFunc, else Err().
// Null while not cancelled.
Error Cause(const Context& ctx);

}  // namespace base
