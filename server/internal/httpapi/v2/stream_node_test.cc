// A delimited stream sent from eight threads at once, read back by the
// independent Node client: only whole frames, each decodable on its own.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "server/internal/httpapi/stream.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "testing/sourcedir.h"

namespace corvanta::httpapi::v2 {
namespace {


TEST(DelimitedStreamNode, ConcurrentSendsReachAnIndependentReaderWhole) {
  REQUIRE_NODE_PEER(::corvanta::testing::SourceDir());
  netadapter::testutil::LoopbackServer server(
      std::make_shared<netadapter::HandlerFunc>([](netadapter::ResponseWriter& w, netadapter::Request&) {
        ASSERT_TRUE(SupportsFlush(w));
        DelimitedStream stream(w);
        std::vector<std::thread> senders;
        for (int t = 0; t < 8; ++t) {
          senders.emplace_back([&stream, t] {
            for (int i = 0; i < 1000; ++i) {
              wire::ErrorResponse msg;
              msg.set_error(std::string(static_cast<size_t>(1 + (i * 53 + t) % 300), static_cast<char>('a' + t)));
              EXPECT_FALSE(stream.Send(msg));
            }
          });
        }
        for (auto& s : senders) s.join();
      }));
  auto seen = testing::RunNodeClient(::corvanta::testing::SourceDir(), {server.URL("http", ""), "stream", "/stream"});
  EXPECT_EQ(seen["status"], 200);
  EXPECT_EQ(seen["type"], "application/x-protobuf-delimited");
  EXPECT_EQ(seen["frames"], 8000);
  for (char c = 'a'; c < 'a' + 8; ++c) EXPECT_EQ(seen["counts"][std::string(1, c)], 1000) << c;
}

}  // namespace
}  // namespace corvanta::httpapi::v2
