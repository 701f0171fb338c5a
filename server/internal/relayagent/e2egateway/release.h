// Bytes a session hands out, each with the one-shot release that returns
// their share of the byte budget.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <utility>

#include "base/error/error.h"

namespace corvanta::relayagent::e2egateway {

// Runs its action once: when called, or at destruction if never called, so a
// forgotten release still returns the budget.
class Release {
 public:
  Release() = default;
  explicit Release(std::function<void()> fn) : fn_(std::move(fn)) {}
  Release(Release&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  Release& operator=(Release&& o) noexcept {
    if (this != &o) {
      Run();
      fn_ = std::exchange(o.fn_, nullptr);
    }
    return *this;
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { Run(); }

  void operator()() { Run(); }

 private:
  void Run() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }
  std::function<void()> fn_;
};

// A message, frame or sealed frame and its release. The bytes must not be
// used after the release ran.
struct HeldBytes {
  std::string Bytes;
  e2egateway::Release Release;
};

// One message of the connection, read in pieces: ErrEOF (with no bytes) at
// the end of the message. WebSocket message readers and test readers
// implement it.
class MessageReader {
 public:
  virtual ~MessageReader() = default;
  // At least one byte, or an error.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // How many more bytes the message announced, as a hint for sizing a buffer
  // (it may be more or fewer than follow); 0 when unknown.
  virtual uint64_t SizeHint() const { return 0; }
};

}  // namespace corvanta::relayagent::e2egateway
