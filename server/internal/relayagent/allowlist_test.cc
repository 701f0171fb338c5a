#include "server/internal/relayagent/allowlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "server/internal/applog/capture_for_test.h"
#include "server/internal/relayagent/link_daemon.h"
#include "server/internal/relayagent/relay_support_for_test.h"
#include "server/internal/wirepb/relay_admission.pb.h"

namespace corvanta::relayagent::detail {
namespace {

std::string Device(char c) { return std::string(32, c); }

// A pusher on one end of an in-process connection; the test is the relay on
// the other.
class AllowlistPusherTest : public ::testing::Test {
 protected:
  void Run() {
    auto pair = netadapter::NewConnPair();
    ASSERT_TRUE(pair.ok());
    stream = std::move(pair->first);
    relay = std::move(pair->second);
    pusher = std::make_unique<allowlistPusher>(
        source, *stream, logger, [this] { (void)acks.TrySend(true); }, clock);
    auto [c, cancel_fn] = base::WithCancel(base::Background());
    cancel = cancel_fn;
    runner = std::thread([this, c = c] {
      result = pusher->run(c, 2 * base::Second);
      ended.Fire();
    });
  }
  void TearDown() override {
    if (cancel) cancel();
    if (runner.joinable()) runner.join();
    if (stream) (void)stream->Close();
    pusher.reset();
  }
  // The stream header and then each message, as the relay reads them.
  std::string ReadBytes(size_t n) {
    std::string out(n, '\0');
    size_t have = 0;
    while (have < n) {
      base::Result<size_t> got = relay->Read(std::span<char>(out.data() + have, n - have));
      if (!got.ok()) return {};
      have += *got;
    }
    return out;
  }
  wire::RelayControlUp ReadUp() {
    const std::string head = ReadBytes(4);
    EXPECT_EQ(head.size(), 4u);
    const size_t n = (static_cast<size_t>(static_cast<unsigned char>(head[2])) << 8) |
                     static_cast<unsigned char>(head[3]);
    wire::RelayControlUp up;
    EXPECT_TRUE(up.ParseFromString(ReadBytes(n)));
    return up;
  }
  void Down(const wire::RelayControlDown& m) { ASSERT_FALSE(relay->Write(lengthPrefixed(m.SerializeAsString()))); }
  void Ack(uint64_t version) {
    wire::RelayControlDown m;
    m.mutable_allowlist_ack()->set_version(version);
    Down(m);
  }
  // The error that ended run.
  base::Error Ended() {
    ended.Wait();
    return result;
  }
  std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& l : sink.Writes()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  base::FakeClock clock;
  applog::testing::CaptureSink sink;
  applog::LineLogger line{sink, false, base::RealClock()};
  std::shared_ptr<applog::StructuredLogger> logger =
      std::make_shared<applog::StructuredLogger>(line, applog::SlogLevel::kDebug);
  std::shared_ptr<testsupport::ListSource> source = std::make_shared<testsupport::ListSource>();
  std::unique_ptr<netadapter::Conn> stream, relay;
  std::unique_ptr<allowlistPusher> pusher;
  base::Chan<bool> acks{16};
  base::CancelFunc cancel;
  std::thread runner;
  base::Error result;
  base::Signal ended;
};

TEST_F(AllowlistPusherTest, FullListThenDeltasAcknowledgementsAndResync) {
  source->Set({Device('a')});
  Run();
  EXPECT_EQ(ReadBytes(6), std::string("\x00\x00\x00\x02\x08\x01", 6));
  wire::RelayControlUp up = ReadUp();
  ASSERT_TRUE(up.has_allowlist_full());
  EXPECT_EQ(up.allowlist_full().version(), 1u);
  ASSERT_EQ(up.allowlist_full().device_ids_size(), 1);
  Ack(1);
  ASSERT_TRUE(acks.Recv());

  source->Set({Device('a'), Device('b')});
  up = ReadUp();
  ASSERT_TRUE(up.has_allowlist_delta());
  EXPECT_EQ(up.allowlist_delta().base_version(), 1u);
  EXPECT_EQ(up.allowlist_delta().version(), 2u);
  ASSERT_EQ(up.allowlist_delta().added_device_ids_size(), 1);
  EXPECT_EQ(up.allowlist_delta().added_device_ids(0), Device('b'));

  // A poll that finds no change sends nothing: the next message is the resend.
  clock.Advance(2 * base::Second);
  Ack(1);  // an older version is fine
  ASSERT_TRUE(acks.Recv());
  wire::RelayControlDown resync;
  resync.mutable_allowlist_resync()->set_current_version(7);
  Down(resync);
  up = ReadUp();
  ASSERT_TRUE(up.has_allowlist_full());
  EXPECT_EQ(up.allowlist_full().version(), 3u);
  EXPECT_EQ(up.allowlist_full().device_ids_size(), 2);
  ASSERT_EQ(Lines("relay asked for a complete allowlist").size(), 1u);
  EXPECT_NE(Lines("relay asked")[0].find("relay_version=7 version=2"), std::string::npos) << Lines("relay asked")[0];

  source->Set({Device('b')});
  up = ReadUp();
  ASSERT_TRUE(up.has_allowlist_delta());
  EXPECT_EQ(up.allowlist_delta().base_version(), 3u);
  ASSERT_EQ(up.allowlist_delta().removed_device_ids_size(), 1);
  EXPECT_EQ(up.allowlist_delta().removed_device_ids(0), Device('a'));
  EXPECT_EQ(up.allowlist_delta().added_device_ids_size(), 0);

  // A failing read during polling is skipped.
  source->Fail(base::New("store down"));
  ASSERT_TRUE(source->changes.TrySend(deviceauth::Change{}));
  ASSERT_TRUE(testsupport::Eventually([&] { return source->changes.Len() == 0; }));  // taken: the loop is on it
  Ack(4);
  ASSERT_TRUE(acks.Recv());
  // The stream went on; a poll of the earlier tick may have failed too.
  EXPECT_GE(Lines("read paired devices for the relay allowlist failed").size(), 1u);
  Ack(6);
  base::Error err = Ended();
  EXPECT_TRUE(base::Is(err, ErrInvalidControlMessage));
  EXPECT_TRUE(err.Message().starts_with("relayagent: invalid control message: unexpected reply ")) << err.Message();
}

TEST_F(AllowlistPusherTest, MalformedMessagesEndTheStream) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;  // the error text's start
  };
  const std::vector<Case> cases = {
      {"length over the limit", std::string("\x00\x01\x00\x01", 4), "relayagent: invalid control message"},
      {"first byte not zero", std::string("\x01\x00\x00\x00", 4), "relayagent: invalid control message"},
      {"undecodable", std::string("\x00\x00\x00\x01\xff", 5), "relayagent: invalid control message"},
      {"empty message", std::string("\x00\x00\x00\x00", 4), "relayagent: invalid control message: unexpected reply"},
      {"known field, wrong wire type", std::string("\x00\x00\x00\x02\x08\x01", 6),
       "relayagent: invalid control message: unexpected reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run();
    (void)ReadBytes(6);
    (void)ReadUp();
    ASSERT_FALSE(relay->Write(c.bytes));
    base::Error err = Ended();
    EXPECT_TRUE(base::Is(err, ErrInvalidControlMessage));
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    TearDown();
    ended = base::Signal();
  }
}

TEST_F(AllowlistPusherTest, UnknownMessagesAreIgnoredWithARateLimitedLine) {
  Run();
  (void)ReadBytes(6);
  (void)ReadUp();
  const std::string field9 = std::string("\x00\x00\x00\x03\x4a\x01x", 7);  // field 9, bytes "x"
  ASSERT_FALSE(relay->Write(field9));
  ASSERT_FALSE(relay->Write(field9));
  Ack(1);
  ASSERT_TRUE(acks.Recv());
  std::vector<std::string> lines = Lines("ignored unknown relay control message");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("unknown_bytes=3 suppressed=0"), std::string::npos) << lines[0];

  clock.Advance(60 * base::Second);
  ASSERT_FALSE(relay->Write(field9));
  Ack(1);
  ASSERT_TRUE(acks.Recv());
  lines = Lines("ignored unknown relay control message");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("suppressed=1"), std::string::npos) << lines[1];
}

TEST_F(AllowlistPusherTest, OnlyTheSmallestIdsWithinTheLimitAreSent) {
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(std::string(30, '\0') + static_cast<char>(i / 256) + static_cast<char>(i % 256));
  source->Set(ids);
  (void)source->changes.TryRecv();  // one read: the one the stream starts with
  Run();
  (void)ReadBytes(6);
  wire::RelayControlUp up = ReadUp();
  ASSERT_TRUE(up.has_allowlist_full());
  ASSERT_EQ(up.allowlist_full().device_ids_size(), 256);
  EXPECT_EQ(up.allowlist_full().device_ids(255), ids[255]);
  const std::vector<std::string> warned =
      Lines("paired devices exceed the relay allowlist limit; extra devices cannot use the relay");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("devices=300 limit=256"), std::string::npos) << warned[0];
}

TEST_F(AllowlistPusherTest, AnUnreadableRegistryAtTheStartEndsTheStream) {
  source->Fail(base::New("store down"));
  Run();
  EXPECT_EQ(ReadBytes(6), std::string("\x00\x00\x00\x02\x08\x01", 6));
  EXPECT_EQ(Ended().Message(), "store down");
}

TEST(AllowlistControlMessages, OversizedMessagesAreNotWritten) {
  auto pair = netadapter::NewConnPair();
  ASSERT_TRUE(pair.ok());
  wire::RelayControlUp up;
  for (int i = 0; i < 2000; ++i) up.mutable_allowlist_full()->add_device_ids(std::string(32, 'x'));
  base::Error err = writeControlMessage(*pair->first, up);
  EXPECT_TRUE(base::Is(err, ErrInvalidControlMessage));
  EXPECT_TRUE(err.Message().ends_with(" bytes")) << err.Message();
}

}  // namespace
}  // namespace corvanta::relayagent::detail
