#include "base/io/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace base::io {

namespace detail {

struct pipeState {
  std::mutex write_mu;  // one write at a time
  std::mutex mu;
  std::condition_variable cv;
  std::string_view pending;  // guarded by mu: what the current write still has to hand over
  bool read_closed = false;  // guarded by mu
  bool write_closed = false;
  Error read_err;   // what writes see once the reader closed
  Error write_err;  // what reads see once the writer closed
};

}  // namespace detail

std::pair<PipeReader, PipeWriter> Pipe() {
  auto s = std::make_shared<detail::pipeState>();
  return {PipeReader(s), PipeWriter(s)};
}

Result<size_t> PipeReader::Read(std::span<char> buf) const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return !s_->pending.empty() || s_->read_closed || s_->write_closed; });
  if (s_->read_closed) return ErrClosedPipe;
  if (s_->pending.empty()) return s_->write_err ? s_->write_err : ErrEOF;
  const size_t n = std::min(buf.size(), s_->pending.size());
  std::memcpy(buf.data(), s_->pending.data(), n);
  s_->pending.remove_prefix(n);
  if (s_->pending.empty()) s_->cv.notify_all();
  return n;
}

void PipeReader::CloseWithError(const Error& err) const {
  std::lock_guard lock(s_->mu);
  if (s_->read_closed) return;
  s_->read_closed = true;
  s_->read_err = err ? err : ErrClosedPipe;
  s_->cv.notify_all();
}

Result<size_t> PipeWriter::Write(std::string_view data) const {
  std::lock_guard serial(s_->write_mu);
  std::unique_lock lock(s_->mu);
  if (s_->write_closed) return ErrClosedPipe;
  if (s_->read_closed) return s_->read_err;
  if (data.empty()) return size_t{0};
  s_->pending = data;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->read_closed || s_->write_closed; });
  const size_t n = data.size() - s_->pending.size();
  if (s_->pending.empty()) return n;
  s_->pending = std::string_view();
  return s_->read_closed ? s_->read_err : ErrClosedPipe;
}

void PipeWriter::CloseWithError(const Error& err) const {
  std::lock_guard lock(s_->mu);
  if (s_->write_closed) return;
  s_->write_closed = true;
  s_->write_err = err ? err : ErrEOF;
  s_->cv.notify_all();
}

}  // namespace base::io
