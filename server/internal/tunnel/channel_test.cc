// A tunnel opened by a phone through the end-to-end channel: the session's
// WebSocket bridge hands the route its request, and the phone's messages
// reach a loopback program.
#include <gtest/gtest.h>

#include <string>

#include "server/internal/relayagent/e2egateway/fakeauth_for_test.h"
#include "server/internal/relayagent/e2egateway/session.h"
#include "server/internal/tunnel/tunnel.h"
#include "server/internal/tunnel/tunnel_fixture_for_test.h"
#include "testing/e2e_session.h"

namespace corvanta::tunnel {
namespace {

using e2eproto::E2ELogicalMetadata;
using e2eproto::E2ELogicalType;
using e2eproto::LogicalFrame;

TEST(TunnelThroughChannel, PhoneReachesALoopbackProgram) {
  testing::loopbackTarget target;
  auto limiter = std::make_shared<testing::recordingLimiter>();
  relayagent::e2egateway::SessionConfig cfg;
  cfg.Authenticator = std::make_shared<relayagent::e2egateway::fakes::FakeAuthenticator>();
  Deps deps;
  deps.limiter = limiter;
  cfg.Handler = std::make_shared<Handler>(std::move(deps));
  corvanta::testing::E2ESessionHarness h(std::move(cfg));
  ASSERT_FALSE(h.HandshakeAndAuthenticate(relayagent::e2egateway::fakes::kDeviceID));

  LogicalFrame open;
  open.Metadata.Type = E2ELogicalType::kWSOpen;
  open.Metadata.Id = "tun";
  open.Metadata.Path = "/v3/tunnel?port=" + std::to_string(target.Port()) + "&host=127.0.0.1";
  open.Metadata.Headers = {{"Sec-WebSocket-Protocol", {"bearer.tok, corvanta.v3"}}};
  open.Body = "GET / HTTP/1.0\r\n\r\n";  // the first message, handed on as it is
  open.Metadata.MessageType = 2;
  ASSERT_FALSE(h.SendLogical(3, open));
  target.Accept();
  ASSERT_GE(target.conn_fd, 0);
  EXPECT_EQ(target.Read(18), "GET / HTTP/1.0\r\n\r\n");

  auto next = [&h](int32_t type, std::optional<std::string> body) {
    base::Result<corvanta::testing::E2EReceived> r = h.NextMessage();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const E2ELogicalMetadata& md = r->logical->Metadata;
    EXPECT_EQ(r->stream_id, 3u);
    EXPECT_EQ(md.Type, E2ELogicalType::kWSMessage) << md.CloseCode << " " << md.CloseReason;
    EXPECT_EQ(md.Id, "tun");
    EXPECT_EQ(md.MessageType, type);
    EXPECT_EQ(r->logical->Body, body);
  };
  // The program answers and ends its output: the phone gets the bytes, then
  // the end as an empty text message.
  target.Write("HTTP/1.0 200 OK\r\n\r\nhi");
  ASSERT_EQ(::shutdown(target.conn_fd, SHUT_WR), 0);
  next(2, "HTTP/1.0 200 OK\r\n\r\nhi");
  next(1, "");

  // The phone's own end closes the tunnel; the stream ends normally.
  LogicalFrame end;
  end.Metadata.Type = E2ELogicalType::kWSMessage;
  end.Metadata.Id = "tun";
  end.Metadata.MessageType = 1;
  end.Body = "";
  ASSERT_FALSE(h.SendLogical(3, end));
  EXPECT_TRUE(target.ReadsEOF());
  base::Result<corvanta::testing::E2EReceived> closed = h.NextMessage();
  ASSERT_TRUE(closed.ok()) << closed.error().Message();
  EXPECT_EQ(closed->logical->Metadata.Type, E2ELogicalType::kWSClose);
  EXPECT_EQ(closed->logical->Metadata.CloseCode, 1000);
  ASSERT_TRUE(limiter->WaitReleased());
  EXPECT_EQ(h.CloseAndCount(), corvanta::testing::E2ESessionHarness::Counts{});
}

}  // namespace
}  // namespace corvanta::tunnel
