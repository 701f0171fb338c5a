// A synchronous in-memory pipe between one writing and one reading thread:
// a write returns only when the reader has taken all of its bytes (nothing is
// buffered), and either end may close the pipe with an error the other end
// then sees.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/error/io.h"

namespace base::io {

namespace detail {
struct pipeState;
}  // namespace detail

class PipeWriter;

class PipeReader {
 public:
  // Up to buf.size() bytes of the write in progress, waiting for one. Once
  // the writer closed: its error, or ErrEOF when it gave none. After Close
  // here: ErrClosedPipe.
  Result<size_t> Read(std::span<char> buf) const;
  // Later writes fail with ErrClosedPipe.
  void Close() const { CloseWithError(Error()); }
  // Later writes fail with `err` (ErrClosedPipe when null).
  void CloseWithError(const Error& err) const;

 private:
  friend std::pair<PipeReader, PipeWriter> Pipe();
  explicit PipeReader(std::shared_ptr<detail::pipeState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::pipeState> s_;
};

class PipeWriter {
 public:
  // Hands `data` to the reader and returns once it took all of it; stops
  // short, with the count handed over, when either end closes.
  Result<size_t> Write(std::string_view data) const;
  // Reads then end with ErrEOF.
  void Close() const { CloseWithError(Error()); }
  // Reads then fail with `err` (ErrEOF when null).
  void CloseWithError(const Error& err) const;

 private:
  friend std::pair<PipeReader, PipeWriter> Pipe();
  explicit PipeWriter(std::shared_ptr<detail::pipeState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::pipeState> s_;
};

std::pair<PipeReader, PipeWriter> Pipe();

}  // namespace base::io
