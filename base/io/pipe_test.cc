#include "base/io/pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace base::io {
namespace {

TEST(Pipe, WriteReturnsWhenTheReaderTookEverything) {
  auto [r, w] = Pipe();
  std::string got;
  std::thread reader([&, r = r] {
    char buf[3];
    for (;;) {
      Result<size_t> n = r.Read(buf);
      if (!n) {
        EXPECT_EQ(n.error(), ErrEOF);
        return;
      }
      got.append(buf, *n);
    }
  });
  Result<size_t> n = w.Write("hello world");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 11u);
  w.Close();
  reader.join();
  EXPECT_EQ(got, "hello world");
}

TEST(Pipe, ClosingEitherEnd) {
  {
    auto [r, w] = Pipe();
    const Error boom = New("boom");
    w.CloseWithError(boom);
    char buf[4];
    EXPECT_EQ(r.Read(buf).error(), boom);
    EXPECT_EQ(w.Write("x").error(), ErrClosedPipe);
  }
  {
    auto [r, w] = Pipe();
    std::thread writer([w = w] { EXPECT_EQ(w.Write("blocked").error(), ErrClosedPipe); });
    char buf[2];
    ASSERT_TRUE(r.Read(buf).ok());  // the writer is under way
    r.Close();
    writer.join();
    EXPECT_EQ(r.Read(buf).error(), ErrClosedPipe);
  }
  {
    auto [r, w] = Pipe();
    const Error gone = New("gone");
    r.CloseWithError(gone);
    EXPECT_EQ(w.Write("x").error(), gone);
  }
}

}  // namespace
}  // namespace base::io
