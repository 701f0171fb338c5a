#include "server/internal/ptyproc/history.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvanta::ptyproc {
namespace {

std::vector<uint64_t> Seqs(const ReadResult& r) {
  std::vector<uint64_t> out;
  for (const Chunk& c : r.Chunks) out.push_back(c.Seq);
  return out;
}

TEST(OutputHistoryTest, TrimKeepsNewestAndReportsResync) {
  OutputHistory h(8);
  h.Push("aaaaa");
  h.Push("bbbbb");
  h.Push("ccccc");
  HistoryStats st = h.Stats();
  EXPECT_EQ(st.OldestSeq, 3u);
  EXPECT_EQ(st.ChunkCount, 1u);
  EXPECT_EQ(st.Bytes, 5u);

  ReadResult r = h.ReadAfter(0, 1024);
  EXPECT_EQ(r.Mode, ReadModeResync);
  EXPECT_EQ(Seqs(r), std::vector<uint64_t>{3});
  EXPECT_EQ(r.Chunks[0].Data, "ccccc");
  EXPECT_EQ(r.Through, 3u);

  r = h.ReadAfter(2, 1024);
  EXPECT_EQ(r.Mode, ReadModeIncremental);
  EXPECT_EQ(Seqs(r), std::vector<uint64_t>{3});

  // A chunk larger than the limit stays whole.
  h.Push(std::string(20, 'x'));
  r = h.ReadAfter(3, 1024);
  ASSERT_EQ(r.Chunks.size(), 1u);
  EXPECT_EQ(r.Chunks[0].Data.size(), 20u);
  EXPECT_EQ(h.Stats().OldestSeq, 4u);
}

TEST(OutputHistoryTest, ReadPositionsAndBudgets) {
  OutputHistory h(1024);
  ReadResult r = h.ReadAfter(0, 10);
  EXPECT_EQ(r.Mode, ReadModeNone);
  EXPECT_EQ(r.Latest, 0u);
  EXPECT_EQ(r.Through, 0u);
  EXPECT_FALSE(h.WaitChan(0).Fired());

  EXPECT_EQ(h.Push("abc").first, 1u);
  EXPECT_TRUE(h.WaitChan(0).Fired());
  EXPECT_EQ(h.Push("").first, 2u);  // empty output still takes a number
  h.Push("de");
  h.Push("fg");

  struct Case {
    uint64_t after;
    int64_t budget;
    ReadMode mode;
    std::vector<uint64_t> seqs;
    uint64_t through;
  } cases[] = {
      {0, 1, ReadModeIncremental, {1}, 1},        // one chunk even over the budget
      {1, 1, ReadModeIncremental, {2, 3}, 3},     // an empty chunk counts 0 bytes
      {0, 1024, ReadModeIncremental, {1, 2, 3, 4}, 4},
      {4, 1024, ReadModeNone, {}, 4},             // up to date
      {9, 1024, ReadModeResync, {1, 2, 3, 4}, 4},  // a position from elsewhere
  };
  for (const Case& c : cases) {
    r = h.ReadAfter(c.after, c.budget);
    EXPECT_EQ(r.Mode, c.mode) << c.after;
    EXPECT_EQ(Seqs(r), c.seqs) << c.after;
    EXPECT_EQ(r.Through, c.through) << c.after;
    EXPECT_EQ(r.Latest, 4u) << c.after;
  }
}

TEST(OutputHistoryTest, AppendSplitAndReset) {
  OutputHistory h(1024);
  EXPECT_EQ(h.AppendSplit("0123456789", 4), 3u);
  auto [latest, chunks] = h.Snapshot();
  EXPECT_EQ(latest, 3u);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].Data, "0123");
  EXPECT_EQ(chunks[2].Data, "89");
  EXPECT_EQ(h.AppendSplit("", 4), 3u);

  for (int i = 0; i < 7; ++i) h.Push("x");  // next sequence is 11
  h.Reset();
  EXPECT_EQ(h.Stats().ChunkCount, 0u);
  EXPECT_EQ(h.Push("new").first, 11u);
  ReadResult r = h.ReadAfter(10, 1024);  // up to date before the reset
  EXPECT_EQ(r.Mode, ReadModeResync);
  EXPECT_EQ(Seqs(r), std::vector<uint64_t>{11});
  EXPECT_EQ(h.ReadAfter(11, 1024).Mode, ReadModeNone);
}

TEST(OutputHistoryTest, CloseWakesWaitersAndKeepsChunks) {
  OutputHistory h(1024);
  h.Push("left");
  base::Error waited;
  std::thread waiter([&] { waited = h.WaitAfter(base::Background(), 1); });
  h.Close();
  waiter.join();
  EXPECT_TRUE(base::Is(waited, ErrOutputHistoryClosed));
  EXPECT_EQ(waited.Message(), "output history closed");

  // Closed is reported before unread output, so readers drain with ReadAfter.
  EXPECT_TRUE(base::Is(h.WaitAfter(base::Background(), 0), ErrOutputHistoryClosed));
  ReadResult r = h.ReadAfter(0, 1024);
  EXPECT_TRUE(r.Closed);
  EXPECT_EQ(Seqs(r), std::vector<uint64_t>{1});
  EXPECT_EQ(h.Push("late").first, 0u);
  EXPECT_TRUE(h.WaitChan(1).Fired());
}

TEST(OutputHistoryTest, WaitAfterEndsWithContextAndOnOutput) {
  OutputHistory h(1024);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(h.WaitAfter(ctx, 0), base::ErrCanceled));

  base::Error waited = base::New("not returned");
  std::thread waiter([&] { waited = h.WaitAfter(base::Background(), 0); });
  h.Push("x");
  waiter.join();
  EXPECT_TRUE(waited.ok());
}

// A reader's wake-up signal fires on every kind of change, also when the
// writer changed the history before without anybody waiting.
TEST(OutputHistoryTest, EveryChangeWakesAWaitingReader) {
  struct Case {
    const char* name;
    void (*change)(OutputHistory&);
  } cases[] = {
      {"push", [](OutputHistory& h) { h.Push("x"); }},
      {"empty push", [](OutputHistory& h) { h.Push(""); }},
      {"split append", [](OutputHistory& h) { h.AppendSplit("xyz", 2); }},
      {"reset", [](OutputHistory& h) { h.Reset(); }},
      {"close", [](OutputHistory& h) { h.Close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputHistory h(1024);
    for (int i = 0; i < 3; ++i) h.Push("unwatched");
    base::Signal first = h.WaitChan(3);
    EXPECT_FALSE(first.Fired());
    EXPECT_TRUE(first == h.WaitChan(3));  // readers waiting together share it
    c.change(h);
    EXPECT_TRUE(first.Fired());

    // The next wait gets a new signal, and the next change fires it.
    const uint64_t latest = h.Stats().LatestSeq;
    base::Signal second = h.WaitChan(latest);
    if (h.Stats().Closed) {
      EXPECT_TRUE(second.Fired());
      continue;
    }
    EXPECT_FALSE(second.Fired());
    h.Push("more");
    EXPECT_TRUE(second.Fired());
  }
}

}  // namespace
}  // namespace corvanta::ptyproc
