// Deadlines of stream operations on a fake clock, driven from the test
// thread so that the moment the deadline passes is exact.
#include "server/internal/netadapter/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "server/internal/netadapter/testutil.h"

namespace corvanta::netadapter::detail {
namespace {

struct Pair {
  std::shared_ptr<Stream> near, far;
};

// A socket pair's two ends, as descriptors or as Conns of unknown kind.
Pair MakePair(bool opaque) {
  auto conns = NewConnPair();
  EXPECT_TRUE(conns.ok());
  if (!conns.ok()) return {};
  auto [a, b] = std::move(*conns);
  if (opaque) a = std::make_unique<testutil::OpaqueConn>(std::move(a));
  return {StreamFromConn(std::move(a)), StreamFromConn(std::move(b))};
}

// More than any socket buffer holds.
const std::string kHuge(32 << 20, 'h');

TEST(StreamDeadline, PassingOnlyEndsAnOperationThatWaitsForThePeer) {
  struct Case {
    const char* name;
    bool opaque;               // a Conn that does not report its waits
    bool advance_before;       // the deadline passes before the write starts
    const std::string* write;  // what the operation writes
    bool closed;               // the deadline closed the stream
  };
  const std::string small = "hello";
  const Case cases[] = {
      // The thread that wrote may be preempted right after the write, with
      // the clock moved meanwhile: the write stands and so does the stream.
      {"passes after the write completed", false, false, &small, false},
      {"passes before a write that need not wait", false, true, &small, false},
      {"passes before a write that must wait", false, true, &kHuge, true},
      {"passes after a write on a stream that reports no waits", true, false, &small, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::FakeClock clock;
    Pair p = MakePair(tc.opaque);
    ASSERT_TRUE(p.near && p.far);
    Deadline dl(clock);
    dl.Set(clock.Now().Add(base::Second));
    const std::string_view parts[] = {*tc.write};
    OpResult r = RunWithDeadline(&dl, p.near, [&](error_code& ec) {
      if (tc.advance_before) clock.Advance(2 * base::Second);
      ec = p.near->Write(parts);
      if (!tc.advance_before) clock.Advance(2 * base::Second);
      return size_t{0};
    });
    EXPECT_EQ(p.near->closed(), tc.closed);
    if (tc.closed) {
      if (tc.write == &kHuge) {
        EXPECT_TRUE(r.timed_out);
        EXPECT_TRUE(base::Is(NetError("write", r, *p.near), ErrTimeout)) << NetError("write", r, *p.near).Message();
      }
      continue;
    }
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_FALSE(r.timed_out);
    // The stream goes on: the next operation, under a renewed deadline, works.
    dl.Set(clock.Now().Add(base::Second));
    const std::string_view more[] = {"!"};
    r = RunWithDeadline(&dl, p.near, [&](error_code& ec) {
      ec = p.near->Write(more);
      return size_t{0};
    });
    EXPECT_FALSE(r.ec) << r.ec.message();
    std::string got;
    char buf[64];
    while (got.size() < small.size() + 1) {
      error_code ec;
      size_t n = p.far->ReadSome(buf, ec);
      ASSERT_FALSE(ec) << ec.message();
      got.append(buf, n);
    }
    EXPECT_EQ(got, small + "!");
  }
}

}  // namespace
}  // namespace corvanta::netadapter::detail
