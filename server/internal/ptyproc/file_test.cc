#include "server/internal/ptyproc/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace corvanta::ptyproc {
namespace {

// ReadAvailable over a packet socket, whose reads return one packet each,
// as a PTY's return a few KiB each: the packets already sent are joined up
// to the buffer's size, and the end comes after the last bytes.
TEST(FileTest, ReadAvailableJoinsReadyReads) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    size_t buffer;
    bool closeWriter;
    std::vector<size_t> reads;  // counts of successive calls; 0 is the end
    std::string later;          // sent after the first call, which drained the socket
  } cases[] = {
      {"joined", {"aaa", "bbbb", "cc"}, 64, false, {9}, ""},
      {"buffer full", {"aaa", "bbb", "ccc"}, 6, false, {6, 3}, ""},
      {"end after the bytes", {"aaa", "bbb"}, 64, true, {6, 0, 0}, ""},
      {"more after draining", {"aaa"}, 64, false, {3, 2}, "dd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    File f(sv[0], "packets");
    std::string sent;
    for (const std::string& p : c.packets) {
      ASSERT_EQ(::write(sv[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
      sent += p;
    }
    if (c.closeWriter) ::close(sv[1]);
    std::string got;
    for (size_t k = 0; k < c.reads.size(); ++k) {
      std::string buf(c.buffer, '\0');
      base::Result<size_t> n = f.ReadAvailable(buf.data(), buf.size());
      ASSERT_TRUE(n.ok()) << n.error().Message();
      EXPECT_EQ(*n, c.reads[k]);
      got.append(buf, 0, *n);
      if (k == 0 && !c.later.empty()) {
        ASSERT_EQ(::write(sv[1], c.later.data(), c.later.size()), static_cast<ssize_t>(c.later.size()));
        sent += c.later;
      }
    }
    EXPECT_EQ(got, sent);
    if (!c.closeWriter) ::close(sv[1]);
    EXPECT_TRUE(f.Close().ok());
  }
}

}  // namespace
}  // namespace corvanta::ptyproc
