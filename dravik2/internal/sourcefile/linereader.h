// Forward reading of newline-terminated records through one buffer, with a
// bound on the longest record kept: a longer one is read to its end, dropped
// and marked, so no record costs more memory than the bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace dravik2::sourcefile {

// Fills `buf` with up to `n` bytes; 0 at the end of input.
using ReadFunc = std::function<base::Result<size_t>(char* buf, size_t n)>;

// One record read by LineReader::Next.
struct Line {
  // The record without its newline; empty for an oversized record. Valid
  // until the next call.
  std::string_view Bytes;
  int64_t Consumed = 0;    // bytes taken from the input, newline included
  bool Newline = false;    // false: the input ended inside the record
  bool Oversized = false;  // longer than the bound, newline included
  base::Error Err;         // a read failure other than the end of input
};

class LineReader {
 public:
  static constexpr size_t kDefaultBuffer = 64 * 1024;

  explicit LineReader(ReadFunc read, size_t buffer = kDefaultBuffer);

  // The next record, kept when it has at most `max` bytes newline included.
  Line Next(int64_t max);
  // Bytes read ahead into the buffer and not yet returned.
  size_t Buffered() const { return end_ - pos_; }

 private:
  ReadFunc read_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::string acc_;  // a record that spans buffer fills
};

}  // namespace dravik2::sourcefile
