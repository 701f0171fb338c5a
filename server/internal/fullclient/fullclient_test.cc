#include "server/internal/fullclient/fullclient.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/process/process.h"

namespace corvanta::fullclient {
namespace {

const std::string kBegin(SyncBegin), kEnd(SyncEnd);

TEST(StartupTest, StagesUntilFirstFrame) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    int64_t limit;
    std::string staged, rest;
    bool complete;
  } cases[] = {
      {"end without begin", {kEnd + "x"}, 100, "", "", false},
      {"whole frame", {"pre" + kBegin + "draw" + kEnd}, 100, "pre" + kBegin + "draw" + kEnd, "", true},
      {"begin split over appends, rest returned",
       {"\x1b[?20", "26hdraw" + kEnd + "after"},
       100,
       kBegin + "draw" + kEnd,
       "after",
       true},
  };
  for (const Case& c : cases) {
    Startup s;
    StartupAppend got;
    for (const std::string& a : c.appends) got = s.Append(a, c.limit);
    EXPECT_TRUE(got.Err.ok()) << c.name;
    EXPECT_EQ(got.Complete, c.complete) << c.name;
    EXPECT_EQ(got.Staged, c.staged) << c.name;
    EXPECT_EQ(got.Rest, c.rest) << c.name;
  }

  Startup s;
  StartupAppend got = s.Append("0123456789ab", 10);
  EXPECT_TRUE(base::Is(got.Err, ErrStartupExceedsLimit));
  EXPECT_EQ(got.Err.Message(), "startup output exceeds limit (10 bytes)");
}

// Accepts at most `per_call` bytes per write.
class TrickleProcess : public Process {
 public:
  explicit TrickleProcess(size_t per_call) : perCall(per_call) {}
  base::Error Close() override { return {}; }
  base::Error Kill() override { return {}; }
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  base::Error Resize(uint16_t, uint16_t) override { return {}; }
  base::Error Wait() override { return {}; }
  base::Error Write(std::string_view data, size_t* written) override {
    *written = std::min(perCall, data.size());
    got.append(data.substr(0, *written));
    return {};
  }
  size_t perCall;
  std::string got;
};

TEST(WriteTest, WritesEverythingOrFails) {
  TrickleProcess partial(3);
  EXPECT_TRUE(Write(base::Background(), partial, "hello world", base::Second).ok());
  EXPECT_EQ(partial.got, "hello world");

  TrickleProcess stuck(0);
  EXPECT_TRUE(base::Is(Write(base::Background(), stuck, "x", base::Second), ErrShortWrite));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  TrickleProcess unused(3);
  EXPECT_TRUE(base::Is(Write(ctx, unused, "x", base::Second), base::ErrCanceled));
  EXPECT_EQ(unused.got, "");
}

TEST(WaitForSynchronizedFrameTest, EndsWithFrameGapOrExit) {
  ptyproc::OutputHistory h(1024);
  h.Push(kBegin + "old");  // a begin before the position does not count
  h.Push(kEnd);
  h.Push("x" + kBegin.substr(0, 4));
  h.Push(kBegin.substr(4) + "new" + kEnd);
  EXPECT_TRUE(WaitForSynchronizedFrame(base::Background(), h, 2).ok());

  ptyproc::OutputHistory small(8);
  small.Push("12345");
  small.Push("67890");
  EXPECT_EQ(WaitForSynchronizedFrame(base::Background(), small, 0).Message(), "synchronized frame history gap");

  ptyproc::OutputHistory closing(1024);
  std::thread writer([&] {
    closing.Push(kBegin);
    closing.Close();
  });
  EXPECT_TRUE(base::Is(WaitForSynchronizedFrame(base::Background(), closing, 0), ErrClientExited));
  writer.join();
}

TEST(StartTest, ClientInRealPty) {
  Spec bad{{}, {}, 0, 24};
  EXPECT_TRUE(base::Is(Start(base::Background(), "/bin/sh", bad).error(), ErrColsRows));

  Spec spec{{"-c", "stty size; printf '\\033[?2026hX\\033[?2026l'; read x; echo \"got $x\"; exec sleep 1000"},
            {"PATH=/usr/bin:/bin"},
            100,
            30};
  base::Result<std::shared_ptr<Process>> started = Start(base::Background(), "/bin/sh", spec);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::shared_ptr<Process> p = *started;

  ptyproc::OutputHistory history(1 << 20);
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      base::Result<size_t> n = p->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      history.Push(std::string_view(buf, *n));
    }
    history.Close();
  });
  EXPECT_TRUE(WaitForSynchronizedFrame(base::Background(), history, 0).ok());
  EXPECT_TRUE(Write(base::Background(), *p, "hi\n", 5 * base::Second).ok());
  std::string text;
  for (uint64_t pos = 0; text.find("got hi") == std::string::npos;) {
    ASSERT_TRUE(history.WaitAfter(base::Background(), pos).ok()) << text;
    ptyproc::ReadResult r = history.ReadAfter(pos, 1 << 20);
    for (const ptyproc::Chunk& c : r.Chunks) text += c.Data;
    pos = r.Through;
  }
  EXPECT_EQ(text.rfind("30 100", 0), 0u) << text;

  EXPECT_TRUE(base::Is(p->Resize(0, 10), ErrColsRows));
  EXPECT_TRUE(p->Resize(90, 20).ok());
  auto* winch = dynamic_cast<WindowChangeSignaler*>(p.get());
  ASSERT_NE(winch, nullptr);
  EXPECT_TRUE(winch->SignalWindowChange().ok());

  EXPECT_TRUE(p->Kill().ok());
  base::Error waited = p->Wait();
  const auto* exit = base::As<base::process::ExitError>(waited);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->signal(), SIGKILL);
  EXPECT_TRUE(p->Kill().ok());  // already finished
  EXPECT_TRUE(base::Is(winch->SignalWindowChange(), base::process::ErrProcessDone));
  EXPECT_TRUE(p->Close().ok());
  EXPECT_TRUE(p->Close().ok());
  reader.join();
}

TEST(StartTest, EndOfContextKillsClient) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Spec spec{{"1000"}, {"PATH=/usr/bin:/bin"}, 80, 24};
  base::Result<std::shared_ptr<Process>> p = Start(ctx, "/bin/sleep", spec);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  cancel();
  base::Error waited = (*p)->Wait();
  const auto* exit = base::As<base::process::ExitError>(waited);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->signal(), SIGKILL);
  (*p)->Close();
}

}  // namespace
}  // namespace corvanta::fullclient
