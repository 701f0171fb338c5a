// Runs a callable when the enclosing scope ends, however it ends.
#pragma once

namespace base {

template <class F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
template <class F>
Defer(F) -> Defer<F>;

}  // namespace base
