#include "server/internal/relayagent/e2egateway/memconn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync/signal.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/relayagent/e2egateway/errors.h"
#include "server/internal/relayagent/e2egateway/resource_scheduler.h"

namespace corvanta::relayagent::e2egateway::detail {
namespace {

using base::Duration;

// Records every charge and refund; refuses reservations from the given call on.
struct Ledger {
  std::mutex mu;
  std::vector<int64_t> reserved, released;
  int refuse_from = -1;  // index of the first refused reserve call

  reserveFunc Reserve() {
    return [this](int64_t n) {
      std::lock_guard<std::mutex> lock(mu);
      if (refuse_from >= 0 && static_cast<int>(reserved.size()) >= refuse_from) return false;
      reserved.push_back(n);
      return true;
    };
  }
  releaseFunc Release() {
    return [this](int64_t n) {
      std::lock_guard<std::mutex> lock(mu);
      released.push_back(n);
    };
  }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class MemStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<memStream> NewStream() {
    return std::make_shared<memStream>(clock_, ledger_.Reserve(), ledger_.Release());
  }
  ioResult Read(memStream& s, size_t n, std::string* out = nullptr) {
    std::string buf(n, '\0');
    ioResult r = s.read(buf);
    if (out) out->append(buf.data(), r.n);
    return r;
  }
  base::FakeClock clock_;
  Ledger ledger_;
};

TEST_F(MemStreamTest, FullStreamTakesOneMebibyteThenWaitsForAWholeChunk) {
  auto s = NewStream();
  const std::string data = Pattern(1'048'576);
  ioResult w = s->write(data);
  EXPECT_EQ(w.n, data.size());
  EXPECT_FALSE(w.err);
  EXPECT_EQ(ledger_.reserved, std::vector<int64_t>(64, 16'448));
  EXPECT_EQ(s->allocated(), 1'048'576);

  base::Signal wrote;
  std::thread writer([&] {
    EXPECT_EQ(s->write(std::string_view("!")).n, 1u);
    wrote.Fire();
  });
  std::string got;
  EXPECT_EQ(Read(*s, 16'383, &got).n, 16'383u);
  EXPECT_FALSE(wrote.Fired());  // a part of a chunk gives no room back
  EXPECT_EQ(s->allocated(), 1'048'576);
  EXPECT_EQ(Read(*s, 65'536, &got).n, 1u);  // the rest of the first chunk
  wrote.Wait();
  writer.join();
  EXPECT_EQ(ledger_.released, std::vector<int64_t>{16'448});
  while (s->buffered() > 0) ASSERT_GT(Read(*s, 65'536, &got).n, 0u);
  EXPECT_TRUE(got == data + "!");
}

TEST_F(MemStreamTest, ReadsNeverSpanChunks) {
  auto s = NewStream();
  const std::string data = Pattern(40'000);
  ASSERT_EQ(s->write(data).n, 40'000u);
  EXPECT_EQ(s->allocated(), 3 * 16'384);
  std::string got;
  for (size_t want : {16'384u, 16'384u, 7'232u}) EXPECT_EQ(Read(*s, 65'536, &got).n, want);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(s->allocated(), 0);
  EXPECT_EQ(ledger_.released, std::vector<int64_t>(3, 16'448));
  EXPECT_EQ(s->write(std::string_view("")).n, 0u);
  EXPECT_EQ(Read(*s, 0).n, 0u);
}

TEST_F(MemStreamTest, RefusedChunkStopsTheWriteWithBackpressure) {
  auto s = NewStream();
  ledger_.refuse_from = 1;
  const std::string data = Pattern(20'000);
  ioResult w = s->write(data);
  EXPECT_EQ(w.n, 16'384u);
  EXPECT_EQ(w.err, ErrBackpressure);
  std::string got;
  EXPECT_EQ(Read(*s, 65'536, &got).n, 16'384u);
  EXPECT_TRUE(got == data.substr(0, 16'384));
}

TEST_F(MemStreamTest, DiscardReturnsEveryChargeWithoutClosing) {
  auto s = NewStream();
  ASSERT_EQ(s->write(Pattern(40'000)).n, 40'000u);
  s->discard();
  EXPECT_EQ(ledger_.released, std::vector<int64_t>(3, 16'448));
  EXPECT_EQ(s->buffered(), 0);
  EXPECT_EQ(s->allocated(), 0);
  EXPECT_TRUE(s->waitDrained(Duration(0)));
  EXPECT_EQ(s->write(std::string_view("more")).n, 4u);  // still open
}

TEST_F(MemStreamTest, DeadlinesFailEvenWithDataAndWakeWaiters) {
  auto s = NewStream();
  ASSERT_EQ(s->write(std::string_view("data")).n, 4u);
  s->setReadDeadline(clock_.Now().Add(Duration(-1)));
  EXPECT_EQ(Read(*s, 10).err, netadapter::ErrTimeout);
  EXPECT_EQ(netadapter::ErrTimeout.Message(), "i/o timeout");
  s->setReadDeadline(base::Time());
  std::string got;
  EXPECT_EQ(Read(*s, 10, &got).n, 4u);
  EXPECT_EQ(got, "data");

  // A reader waiting on an empty stream fails when the clock reaches its deadline.
  s->setReadDeadline(clock_.Now().Add(base::Second));
  ioResult blocked;
  std::thread reader([&] { blocked = Read(*s, 10); });
  clock_.BlockUntil(1);
  clock_.Advance(base::Second);
  reader.join();
  EXPECT_EQ(blocked.err, netadapter::ErrTimeout);

  // Likewise a writer waiting on a full stream.
  ASSERT_EQ(s->write(Pattern(1'048'576)).n, 1'048'576u);
  s->setWriteDeadline(clock_.Now().Add(base::Second));
  ioResult stuck;
  std::thread writer([&] { stuck = s->write(std::string_view("x")); });
  clock_.BlockUntil(1);
  clock_.Advance(base::Second);
  writer.join();
  EXPECT_EQ(stuck.n, 0u);
  EXPECT_EQ(stuck.err, netadapter::ErrTimeout);
}

TEST_F(MemStreamTest, WaitDrainedOnTheFakeClock) {
  auto s = NewStream();
  ASSERT_EQ(s->write(std::string_view("abc")).n, 3u);
  bool drained = true;
  std::thread waiter([&] { drained = s->waitDrained(100 * base::Millisecond); });
  clock_.BlockUntil(1);
  clock_.Advance(100 * base::Millisecond);
  waiter.join();
  EXPECT_FALSE(drained);

  std::thread reader_waiter([&] { drained = s->waitDrained(100 * base::Millisecond); });
  clock_.BlockUntil(1);
  EXPECT_EQ(Read(*s, 10).n, 3u);
  reader_waiter.join();
  EXPECT_TRUE(drained);
  EXPECT_TRUE(s->waitDrained(100 * base::Millisecond));  // nothing buffered: at once
}

class MemConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler_ = std::make_shared<resourceScheduler>(nullptr, &budget_);
    auto pair = newBudgetedMemConnPairWithRemote(
        "203.0.113.9:443", [s = scheduler_](int64_t n) { return s->reserveBytes(n); },
        [s = scheduler_](int64_t n) { s->releaseBytes(n); }, clock_);
    served_ = std::move(pair.first);
    dialled_ = std::move(pair.second);
  }
  std::string ReadAll(netadapter::Conn& c, base::Error* end) {
    std::string out;
    char buf[4096];
    for (;;) {
      base::Result<size_t> n = c.Read(buf);
      if (!n) {
        *end = n.error();
        return out;
      }
      out.append(buf, *n);
    }
  }
  base::FakeClock clock_;
  ProcessBudget budget_;
  std::shared_ptr<resourceScheduler> scheduler_;
  std::unique_ptr<memConn> served_, dialled_;
};

TEST_F(MemConnTest, AddressesAndBudget) {
  EXPECT_EQ(served_->LocalAddr(), "127.0.0.1:0");
  EXPECT_EQ(served_->RemoteAddr(), "203.0.113.9:443");
  EXPECT_EQ(dialled_->LocalAddr(), "203.0.113.9:443");
  EXPECT_EQ(dialled_->RemoteAddr(), "127.0.0.1:0");

  ASSERT_FALSE(dialled_->Write(Pattern(20'000)));
  EXPECT_EQ(scheduler_->snapshot().bufferedBytes, 2 * 16'448);
  EXPECT_EQ(budget_.BufferedBytes(), 2 * 16'448);
  served_->discardBuffers();
  EXPECT_EQ(scheduler_->snapshot().bufferedBytes, 0);
  EXPECT_EQ(budget_.BufferedBytes(), 0);
}

TEST_F(MemConnTest, CloseDeliversWhatIsBufferedThenEnds) {
  ASSERT_FALSE(served_->Write(std::string("to dialled")));
  ASSERT_FALSE(dialled_->Write(std::string("to served")));
  ASSERT_FALSE(served_->Close());
  ASSERT_FALSE(served_->Close());

  base::Error end;
  EXPECT_EQ(ReadAll(*dialled_, &end), "to dialled");
  EXPECT_EQ(end, netadapter::ErrEOF);
  EXPECT_EQ(end, base::ErrEOF);
  // The closed end still reads what was buffered towards it, then the closed pipe.
  EXPECT_EQ(ReadAll(*served_, &end), "to served");
  EXPECT_EQ(end, base::ErrClosedPipe);
  EXPECT_EQ(end.Message(), "io: read/write on closed pipe");

  EXPECT_EQ(dialled_->Write(std::string("x")), base::ErrClosedPipe);
  EXPECT_EQ(served_->Write(std::string("x")), base::ErrClosedPipe);
}

TEST_F(MemConnTest, WaitWriteDrained) {
  ASSERT_FALSE(dialled_->Write(std::string("request")));
  char buf[64];
  ASSERT_EQ(*served_->Read(buf), 7u);
  EXPECT_TRUE(dialled_->waitWriteDrained(100 * base::Millisecond));
}

TEST_F(MemConnTest, ListenerHandsOutOneConnectionUntilClosed) {
  memListener listener(std::move(served_));
  EXPECT_EQ(listener.Addr(), "127.0.0.1:0");
  base::Result<std::unique_ptr<netadapter::Conn>> first = listener.Accept();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->RemoteAddr(), "203.0.113.9:443");

  base::Error after;
  std::thread acceptor([&] { after = listener.Accept().error(); });
  ASSERT_FALSE(listener.Close());
  acceptor.join();
  EXPECT_EQ(after, netadapter::ErrClosedConn);
  EXPECT_EQ(listener.Accept().error(), netadapter::ErrClosedConn);
}

// The HTTP server of the internal routes runs over one end as over a socket.
TEST_F(MemConnTest, ServesHTTP) {
  auto handler = std::make_shared<netadapter::HandlerFunc>([](netadapter::ResponseWriter& w, netadapter::Request& r) {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write("hello " + r.remote_addr);
  });
  netadapter::Server server(handler);
  std::thread serving([&] { (void)server.ServeConn(std::move(served_), base::Background(), "203.0.113.9:443"); });
  ASSERT_FALSE(dialled_->Write(std::string("GET /x HTTP/1.1\r\nHost: local\r\nConnection: close\r\n\r\n")));
  base::Error end;
  const std::string response = ReadAll(*dialled_, &end);
  serving.join();
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("\r\n\r\nhello 203.0.113.9:443"), std::string::npos) << response;
  dialled_.reset();
  EXPECT_EQ(budget_.BufferedBytes(), scheduler_->snapshot().bufferedBytes);
}

}  // namespace
}  // namespace corvanta::relayagent::e2egateway::detail
