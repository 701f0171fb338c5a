// Private to this package's .cc files: the Asio runtime (used to dial and for
// TLS), blocking waits for asynchronous operations, and a Stream as Beast's
// synchronous stream. Never include it from a public header.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "server/internal/netadapter/stream.h"

namespace corvanta::netadapter::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// The process's I/O threads. Only short completion work runs there.
asio::io_context& IoContext();
Strand NewStrand();

namespace internal {
// The meeting point of a blocked caller and the completion of its operation:
// an atomic flag waited on directly (one futex call each side).
struct OpState {
  std::atomic<bool> done{false};
  error_code ec;
  size_t n = 0;
};
struct OpHandler {
  std::shared_ptr<OpState> s;
  void operator()(error_code ec, size_t n = 0) const {
    s->ec = ec;
    s->n = n;
    s->done.store(true, std::memory_order_release);
    s->done.notify_one();
  }
};
}  // namespace internal

// Runs `start(handler)` on `strand` and waits until the handler is called.
template <class Start>
OpResult RunOp(const Strand& strand, Start&& start) {
  auto state = std::make_shared<internal::OpState>();
  asio::post(strand, [start = std::forward<Start>(start), h = internal::OpHandler{state}]() mutable {
    start(std::move(h));
  });
  state->done.wait(false, std::memory_order_acquire);
  return OpResult{state->ec, state->n, false};
}

// A Stream as Beast's synchronous read stream.
class BeastStream {
 public:
  explicit BeastStream(Stream& s) : s_(s) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return s_.ReadSome(std::span<char>(static_cast<char*>(b.data()), b.size()), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Stream& s_;
};

}  // namespace corvanta::netadapter::detail
