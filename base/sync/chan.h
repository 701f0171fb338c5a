// Bounded FIFO channels between threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/sync/select.h"
#include "base/sync/signal.h"

namespace base {

// Anything with a Done() signal, such as a Context.
template <class C>
concept HasDone = requires(const C& c) {
  { c.Done() } -> std::convertible_to<Signal>;
};

// A bounded FIFO queue. Capacity 0 is a rendezvous: a send completes only
// when a receiver takes the item. Copies are cheap and share the channel; a
// null channel (constructed from nullptr) never becomes ready.
template <class T>
class Chan {
 public:
  Chan() : Chan(0) {}
  // A template so that a literal Chan<T>(0) is not taken for a null channel.
  template <std::integral I>
  explicit Chan(I cap) : core_(std::make_shared<Core>(static_cast<size_t>(cap))) {}
  Chan(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)

  // Blocks until `v` is handed over; false when `cancel` fires first or the
  // channel is (or becomes) closed. The value is dropped when not sent.
  bool Send(T v, const Signal& cancel = nullptr) const {
    auto r = detail::DoSelect(std::initializer_list<SelectCase>{sendFrom(&v), SignalCase(cancel)}, true);
    return r.index == 0 && r.ok;
  }
  template <HasDone C>
  bool Send(T v, const C& ctx) const {
    return Send(std::move(v), Signal(ctx.Done()));
  }
  // Sends only when that needs no waiting.
  bool TrySend(T v) const {
    auto r = detail::DoSelect(std::initializer_list<SelectCase>{sendFrom(&v)}, false);
    return r.index == 0 && r.ok;
  }

  // Blocks for the next item; empty once the channel is closed and drained.
  std::optional<T> Recv() const { return RecvUntil(nullptr); }
  // Like Recv, but also empty when `stop` fires first.
  std::optional<T> RecvUntil(const Signal& stop) const {
    std::optional<T> out;
    detail::DoSelect(std::initializer_list<SelectCase>{RecvCase(&out), SignalCase(stop)}, true);
    return out;
  }
  template <HasDone C>
  std::optional<T> RecvUntil(const C& ctx) const {
    return RecvUntil(Signal(ctx.Done()));
  }
  // An item that is ready now, if any.
  std::optional<T> TryRecv() const {
    std::optional<T> out;
    detail::DoSelect(std::initializer_list<SelectCase>{RecvCase(&out)}, false);
    return out;
  }

  // Refuses further sends; receivers drain what is buffered. Idempotent.
  void Close() const {
    if (core_) core_->Close();
  }
  size_t Len() const { return core_ ? core_->Len() : 0; }
  size_t Cap() const { return core_ ? core_->Cap() : 0; }

  // Select cases. A receive stores the item in *out (when out is not null);
  // *out is left empty when the channel is closed.
  SelectCase RecvCase(std::optional<T>* out = nullptr) const { return makeCase(SelectCase::Kind::kRecv, out); }
  SelectCase SendCase(T v) const {
    if (!core_) return SelectCase();
    auto owned = std::make_shared<T>(std::move(v));
    SelectCase c = makeCase(SelectCase::Kind::kSend, owned.get());
    c.owned_ = std::move(owned);
    return c;
  }

  explicit operator bool() const { return core_ != nullptr; }
  friend bool operator==(const Chan& a, const Chan& b) { return a.core_ == b.core_; }

 private:
  // A case on this channel with `slot` (absent for a null channel). A send
  // case moves from the slot, which must outlive the Select.
  SelectCase makeCase(SelectCase::Kind kind, void* slot) const {
    SelectCase c;
    if (!core_) return c;
    c.kind_ = kind;
    c.chan_ = core_;
    c.slot_ = slot;
    return c;
  }
  SelectCase sendFrom(T* v) const { return makeCase(SelectCase::Kind::kSend, v); }

  class Core final : public detail::ChanBase {
   public:
    explicit Core(size_t cap) : ChanBase(cap) {}

   private:
    size_t BufSize() const override { return buf_.size(); }
    void BufPush(void* src) override { buf_.push_back(std::move(*static_cast<T*>(src))); }
    void BufPop(void* dst) override {
      if (dst) static_cast<std::optional<T>*>(dst)->emplace(std::move(buf_.front()));
      buf_.pop_front();
    }
    void Move(void* src, void* dst) override {
      if (dst) static_cast<std::optional<T>*>(dst)->emplace(std::move(*static_cast<T*>(src)));
    }
    void Clear(void* dst) override {
      if (dst) static_cast<std::optional<T>*>(dst)->reset();
    }

    std::deque<T> buf_;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace base
