#include "server/internal/httpapi/v2/idle_body.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync/chan.h"
#include "server/internal/netadapter/conn.h"
#include "server/internal/netadapter/testutil.h"
#include "testing/clockdriver.h"

namespace corvanta::httpapi::v2::detail {
namespace {

const base::Error& ErrIdle = base::Sentinel("file update request body idle timeout");

// A server on a fake clock whose handler reads its body through the guard,
// reporting every read on `reads`.
struct GuardedServer {
  explicit GuardedServer(base::Context base) {
    netadapter::ServerOptions o;
    o.clock = &clock;
    o.base_context = base::WithClock(base, clock);
    server = std::make_unique<netadapter::Server>(
        std::make_shared<netadapter::HandlerFunc>([this](netadapter::ResponseWriter& w, netadapter::Request& r) {
          auto guard = newIdleRequestBody(r.ctx, r.body, w, 30 * base::Second, ErrIdle);
          r.body = guard;
          char buf[16];
          for (;;) {
            auto n = r.ReadBody(buf);
            if (!n.ok()) {
              // Every later read gives the same error and no bytes.
              auto again = r.ReadBody(buf);
              sameAfter = !again.ok() && again.error() == n.error();
              secondClose = guard->Close();
              reads.Send(n.error().Message());
              return;
            }
            reads.Send(*n == 0 ? "eof" : std::string(buf, *n));
            if (*n == 0) break;
          }
          (void)guard->Close();
        }),
        o);
    auto pair = netadapter::NewConnPair();
    EXPECT_TRUE(pair.ok());
    peer = std::move(pair->second);
    EXPECT_FALSE(server->ServeConn(std::move(pair->first), o.base_context, "192.0.2.1:1234"));
  }
  ~GuardedServer() {
    (void)peer->Close();
    corvanta::testing::ClockDriver driver(clock, base::Second);
    server.reset();
  }
  void Send(std::string_view s) { ASSERT_FALSE(peer->Write(s)); }
  std::string NextRead() { return reads.Recv().value_or("closed"); }

  base::FakeClock clock;
  std::unique_ptr<netadapter::Server> server;
  std::unique_ptr<netadapter::Conn> peer;
  base::Chan<std::string> reads{16};
  bool sameAfter = false;
  base::Error secondClose = base::New("unset");
};

constexpr std::string_view kHead = "POST /v3/api/files/update HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";

TEST(IdleRequestBody, SteadyBytesNeverTripIt) {
  GuardedServer s(base::Background());
  s.Send(kHead);
  for (std::string_view b : {"a", "b", "c"}) {
    s.Send(b);
    EXPECT_EQ(s.NextRead(), b);
    s.clock.Advance(20 * base::Second);
  }
  EXPECT_EQ(s.NextRead(), "eof");
}

TEST(IdleRequestBody, AStallFailsTheBlockedReadWithTheGuardsError) {
  GuardedServer s(base::Background());
  s.Send(kHead);
  s.Send("a");
  EXPECT_EQ(s.NextRead(), "a");
  s.clock.Advance(30 * base::Second);
  EXPECT_EQ(s.NextRead(), ErrIdle.Message());
  EXPECT_TRUE(s.sameAfter);
  EXPECT_FALSE(s.secondClose);
}

TEST(IdleRequestBody, ACancelledRequestGivesTheContextsError) {
  auto [base, cancel] = base::WithCancel(base::Background());
  GuardedServer s(base);
  s.Send(kHead);
  s.Send("a");
  EXPECT_EQ(s.NextRead(), "a");
  cancel();
  // The read deadline was moved to now; its alarm runs on the next tick.
  s.clock.Advance(base::Millisecond);
  EXPECT_EQ(s.NextRead(), "context canceled");
  EXPECT_TRUE(s.sameAfter);
}

// A body that counts its closes.
class CountingBody : public netadapter::Body {
 public:
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  base::Error Close() override {
    closes.fetch_add(1);
    return {};
  }
  std::atomic<int> closes{0};
};

class BareWriter : public netadapter::ResponseWriter {
 public:
  netadapter::Header& header() override { return h_; }
  void WriteHeader(int) override {}
  base::Error Write(std::string_view) override { return {}; }

 private:
  netadapter::Header h_;
};

TEST(IdleRequestBody, ExpiryCancellationAndCloseCloseTheBodyOnce) {
  for (int round = 0; round < 50; ++round) {
    base::FakeClock clock;
    auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Background(), clock));
    auto body = std::make_shared<CountingBody>();
    BareWriter w;
    auto guard = newIdleRequestBody(ctx, body, w, base::Duration(0), ErrIdle);
    std::thread a([&] { (void)guard->Close(); });
    std::thread b([&] { cancel(); });
    std::thread c([&] { clock.Advance(30 * base::Second); });
    a.join();
    b.join();
    c.join();
    EXPECT_FALSE(guard->Close());
    EXPECT_EQ(body->closes.load(), 1);
  }
}

}  // namespace
}  // namespace corvanta::httpapi::v2::detail
