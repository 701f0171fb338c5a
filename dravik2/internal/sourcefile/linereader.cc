#include "dravik2/internal/sourcefile/linereader.h"

#include <cstring>

namespace dravik2::sourcefile {

LineReader::LineReader(ReadFunc read, size_t buffer) : read_(std::move(read)), buf_(buffer, '\0') {}

Line LineReader::Next(int64_t max) {
  Line out;
  acc_.clear();
  bool spans = false;  // the record is in acc_, not in the buffer
  for (;;) {
    if (pos_ == end_) {
      pos_ = end_ = 0;
      auto n = read_(buf_.data(), buf_.size());
      if (!n.ok() || *n == 0) {
        out.Err = n.error();
        if (!out.Oversized) out.Bytes = acc_;
        return out;
      }
      end_ = *n;
    }
    const char* start = buf_.data() + pos_;
    const size_t avail = end_ - pos_;
    const void* nl = std::memchr(start, '\n', avail);
    const size_t chunk = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    pos_ += chunk;
    out.Consumed += static_cast<int64_t>(chunk);
    if (!out.Oversized && out.Consumed > max) {
      out.Oversized = true;
      acc_.clear();
      spans = false;
    }
    if (nl) {
      out.Newline = true;
      if (out.Oversized) return out;
      if (!spans) {
        out.Bytes = std::string_view(start, chunk - 1);
      } else {
        acc_.append(start, chunk - 1);
        out.Bytes = acc_;
      }
      return out;
    }
    if (!out.Oversized) {
      acc_.append(start, chunk);
      spans = true;
    }
  }
}

}  // namespace dravik2::sourcefile
