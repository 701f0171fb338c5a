#include "server/internal/app/readiness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/process/process.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

// A datagram socket bound to `name` ("@..." for the abstract namespace).
struct datagramSink {
  explicit datagramSink(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto addr = systemdNotifyUnixAddr(name);
    EXPECT_TRUE(addr.ok());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len), 0) << std::strerror(errno);
    sockaddr_un bound{};
    socklen_t len = sizeof bound;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    boundName.assign(bound.sun_path, len - offsetof(sockaddr_un, sun_path));
  }
  ~datagramSink() { ::close(fd); }
  // Every datagram waiting now.
  std::vector<std::string> drain() const {
    std::vector<std::string> out;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }
  int fd;
  std::string boundName;
};

bool notifySocketSet() { return base::process::Env::Current().Get("NOTIFY_SOCKET").has_value(); }

TEST(Readiness, SendsOneReadyDatagramToTheAbstractSocketAndForgetsIt) {
  // Unique per process: parallel runs share the abstract namespace.
  const std::string name = "/org/x/notify/" + std::to_string(::getpid());
  datagramSink sink("@" + name);
  EXPECT_EQ(sink.boundName, std::string(1, '\0') + name);  // no trailing zero byte
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1), 0);

  EXPECT_FALSE(notifySystemdReady());
  EXPECT_EQ(sink.drain(), std::vector<std::string>{"READY=1"});
  EXPECT_FALSE(notifySocketSet());
  EXPECT_FALSE(notifySystemdReady());  // unset now: nothing sent, success
  EXPECT_TRUE(sink.drain().empty());
}

TEST(Readiness, PathSocketsAndFailures) {
  testing::TempDir dir;
  datagramSink sink(dir.Join("notify"));
  EXPECT_FALSE(writeSystemdNotify(dir.Join("notify"), "READY=1"));
  EXPECT_EQ(sink.drain(), std::vector<std::string>{"READY=1"});

  // Nobody listens: the send fails, and the variable is gone all the same.
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", dir.Join("absent").c_str(), 1), 0);
  base::Error err = notifySystemdReady();
  EXPECT_EQ(err.Message(), "systemd notify: connect: no such file or directory");
  EXPECT_FALSE(notifySocketSet());

  int unsets = 0;
  auto unset = [&](const std::string& n) {
    EXPECT_EQ(n, "NOTIFY_SOCKET");
    ++unsets;
  };
  EXPECT_EQ(notifySystemdState(dir.Join("notify"), "", unset).Message(), "systemd notify: empty state");
  EXPECT_EQ(unsets, 1);
  EXPECT_FALSE(notifySystemdState("", "READY=1", unset));
  EXPECT_EQ(unsets, 1);
  EXPECT_EQ(systemdNotifyUnixAddr("").error().Message(), "systemd notify: empty NOTIFY_SOCKET");
}

TEST(Readiness, AnEndedStartLeavesTheEnvironmentAlone) {
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "@/org/x/never", 1), 0);
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  int notifies = 0;
  auto notify = [&] {
    ++notifies;
    return notifySystemdReady();
  };
  EXPECT_TRUE(base::Is(signalHTTPReady(ended, base::Background(), notify), ErrStartupAborted));
  EXPECT_TRUE(base::Is(signalHTTPReady(base::Background(), ended, notify), ErrStartupAborted));
  EXPECT_EQ(signalHTTPReady(ended, base::Background(), notify).Message(), "startup aborted before systemd ready");
  EXPECT_EQ(notifies, 0);
  EXPECT_TRUE(notifySocketSet());
  EXPECT_FALSE(signalHTTPReady(base::Background(), base::Background(), nullptr));
}

}  // namespace
}  // namespace corvanta::app
