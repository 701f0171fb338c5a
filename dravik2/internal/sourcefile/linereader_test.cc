#include "dravik2/internal/sourcefile/linereader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace dravik2::sourcefile {
namespace {

// Serves `data` in reads of at most `step` bytes, then `err` (or the end).
ReadFunc Serve(std::string data, size_t step, base::Error err = {}) {
  return [data = std::move(data), step, err, off = size_t{0}](char* buf, size_t n) mutable -> base::Result<size_t> {
    if (off == data.size()) {
      if (err) return err;
      return size_t{0};
    }
    const size_t k = std::min({n, step, data.size() - off});
    std::memcpy(buf, data.data() + off, k);
    off += k;
    return k;
  };
}

std::string Show(const Line& l) {
  std::string s = l.Oversized ? "<over>" : std::string(l.Bytes);
  s += "|" + std::to_string(l.Consumed) + (l.Newline ? "" : "|no-newline") + (l.Err ? "|" + l.Err.Message() : "");
  return s;
}

TEST(LineReaderTest, RecordsAcrossBufferFills) {
  for (size_t buffer : {size_t{4}, size_t{64}}) {
    for (size_t step : {size_t{1}, size_t{3}, size_t{100}}) {
      LineReader r(Serve("abcdefgh\n\nx\n0123456789\nyz", step), buffer);
      std::vector<std::string> got;
      for (int i = 0; i < 6; ++i) got.push_back(Show(r.Next(9)));
      EXPECT_EQ(got, (std::vector<std::string>{"abcdefgh|9", "|1", "x|2", "<over>|11", "yz|2|no-newline",
                                               "|0|no-newline"}))
          << buffer << "/" << step;
    }
  }
}

TEST(LineReaderTest, ReadErrorEndsTheRecord) {
  LineReader r(Serve("ab\ncd", 2, base::New("boom")), 4);
  EXPECT_EQ(Show(r.Next(10)), "ab|3");
  EXPECT_EQ(Show(r.Next(10)), "cd|2|no-newline|boom");
}

}  // namespace
}  // namespace dravik2::sourcefile
