// Interoperability with an independent WebSocket implementation (Node's ws).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <thread>

#include "base/context/context.h"
#include "base/process/process.h"
#include "server/internal/netadapter/testutil.h"
#include "testing/sourcedir.h"

namespace corvanta::netadapter {
namespace {

using base::process::Process;

// A node script from testing/netpeer, with its standard output read by line.
class NodePeer {
 public:
  explicit NodePeer(std::vector<std::string> args) {
    std::string dir = ::corvanta::testing::SourceDir() + "/testing";
    if (access((dir + "/node_modules/ws/package.json").c_str(), R_OK) != 0) {
      ADD_FAILURE() << "Node's ws is not installed in " << dir << " (run scripts/setup)";
      return;
    }
    base::process::Options o;
    o.argv = {"node", dir + "/netpeer/" + args[0]};
    o.argv.insert(o.argv.end(), args.begin() + 1, args.end());
    o.env = base::process::Env::Current();
    o.out = base::process::Stdio::Pipe();
    o.err = base::process::Stdio::Stdout();
    auto p = base::process::Start(std::move(o));
    if (!p.ok()) {
      ADD_FAILURE() << "starting node: " << p.error().Message();
      return;
    }
    proc_.emplace(std::move(*p));
  }
  ~NodePeer() {
    if (proc_) (void)proc_->Wait(base::Background(), 10 * base::Second);
  }
  bool ok() const { return proc_.has_value(); }

  // The next output line as JSON (null at end of output).
  nlohmann::json ReadJSON() {
    while (buf_.find('\n') == std::string::npos) {
      char chunk[4096];
      ssize_t n = read(proc_->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    std::string line = buf_.substr(0, buf_.find('\n'));
    buf_.erase(0, line.size() + 1);
    return nlohmann::json::parse(line, nullptr, false);
  }

 private:
  std::optional<Process> proc_;
  std::string buf_;
};

TEST(NodePeer, NodeClientTalksToTheServer) {
  base::Signal done;
  base::Error read_err;
  std::string pong;
  UpgradeOptions uo;
  uo.subprotocol = "corvanta.v3";
  testutil::LoopbackServer s(testutil::WsHandler(uo, [&](WsConn& c) {
    c.SetPongHandler([&](std::string_view p) { pong = std::string(p); });
    EXPECT_FALSE(c.WriteControl(MessageType::kPing, "server-ping", base::Time::Now().Add(10 * base::Second)));
    for (;;) {
      auto m = c.ReadMessage();
      if (!m.ok()) {
        read_err = m.error();
        break;
      }
      EXPECT_EQ(m->type, MessageType::kBinary);
      (void)c.WriteMessage(m->type, m->data);
    }
    done.Fire();
  }));
  NodePeer node({"ws_client.js", s.URL("ws", "/v3/ws"), "corvanta.v3"});
  ASSERT_TRUE(node.ok());
  nlohmann::json seen = node.ReadJSON();
  done.Wait();
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  EXPECT_EQ(seen["protocol"], "corvanta.v3");
  ASSERT_EQ(seen["echoes"].size(), 3u) << seen.dump();
  for (const auto& e : seen["echoes"]) {
    EXPECT_TRUE(e["binary"].get<bool>() && e["same"].get<bool>()) << e.dump();
  }
  EXPECT_EQ(seen["serverPing"], "server-ping");
  EXPECT_EQ(seen["pong"], "node-ping");
  EXPECT_EQ(pong, "server-ping");
  // The server sees the client's close exactly; the client sees the echo,
  // which repeats the code only.
  const auto* ce = base::As<CloseError>(read_err);
  ASSERT_NE(ce, nullptr) << read_err.Message();
  EXPECT_EQ(ce->code(), 4000);
  EXPECT_EQ(ce->text(), "node done");
  EXPECT_EQ(seen["close"]["code"], 4000);
  EXPECT_EQ(seen["close"]["reason"], "");
}

TEST(NodePeer, ClientTalksToANodeServer) {
  NodePeer node({"ws_server.js"});
  ASSERT_TRUE(node.ok());
  nlohmann::json hello = node.ReadJSON();
  ASSERT_TRUE(hello.contains("port")) << hello.dump();
  WsDialOptions o;
  o.subprotocols = {"corvanta.v3"};
  auto dialled = DialWebSocket("ws://127.0.0.1:" + std::to_string(hello["port"].get<int>()) + "/v3/ws", o);
  ASSERT_TRUE(dialled.ok()) << dialled.error().Message();
  WsConn& c = **dialled;
  EXPECT_EQ(c.Subprotocol(), "corvanta.v3");

  std::string pong;
  c.SetPongHandler([&](std::string_view p) { pong = std::string(p); });
  ASSERT_FALSE(c.WriteControl(MessageType::kPing, "client-ping", base::Time::Now().Add(10 * base::Second)));
  for (size_t size : {1u, 1000u, 70000u}) {
    std::string data(size, static_cast<char>('a' + size % 26));
    ASSERT_FALSE(c.WriteMessage(MessageType::kBinary, data));
    auto m = c.ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->type, MessageType::kBinary);
    EXPECT_EQ(m->data, data);
  }
  EXPECT_EQ(pong, "client-ping");

  // A reader is pending while the close goes out; it receives the echo.
  base::Error read_err;
  std::thread reader([&] { read_err = c.ReadMessage().error(); });
  EXPECT_FALSE(c.WriteClose(4001, "cpp done", base::Time::Now().Add(10 * base::Second)));
  reader.join();
  const auto* ce = base::As<CloseError>(read_err);
  ASSERT_NE(ce, nullptr) << read_err.Message();
  EXPECT_EQ(ce->code(), 4001);
  EXPECT_EQ(ce->text(), "cpp done");

  nlohmann::json seen = node.ReadJSON();
  EXPECT_EQ(seen["protocol"], "corvanta.v3");
  EXPECT_EQ(seen["code"], 4001);
  EXPECT_EQ(seen["reason"], "cpp done");
  EXPECT_EQ(seen["pings"], nlohmann::json::array({"client-ping"}));
  EXPECT_EQ(seen["pong"], "node-ping");  // answered by the client while reading
}

// A message's first fragments are readable before its last one is sent: the
// server holds it back until the client answers what it read.
TEST(NodePeer, ClientStreamsAFragmentedMessageFromANodeServer) {
  NodePeer node({"ws_fragments.js"});
  ASSERT_TRUE(node.ok());
  nlohmann::json hello = node.ReadJSON();
  ASSERT_TRUE(hello.contains("port")) << hello.dump();
  auto dialled = DialWebSocket("ws://127.0.0.1:" + std::to_string(hello["port"].get<int>()) + "/", {});
  ASSERT_TRUE(dialled.ok()) << dialled.error().Message();
  WsConn& c = **dialled;

  // Reads until `want` bytes are in, or to the end of the message.
  auto read = [](WsMessageReader& r, size_t want) {
    std::string got;
    char buf[4096];
    while (got.size() < want) {
      base::Result<size_t> n = r.Read(std::span<char>(buf, std::min(sizeof buf, want - got.size())));
      if (!n.ok()) {
        EXPECT_EQ(n.error(), ErrEOF) << n.error().Message();
        break;
      }
      got.append(buf, *n);
    }
    return got;
  };
  base::Result<WsMessageReader> text = c.NextReader();
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(text->type(), MessageType::kText);
  EXPECT_EQ(read(*text, 24), "first fragment, second, ");
  ASSERT_FALSE(c.WriteMessage(MessageType::kText, "more"));
  EXPECT_EQ(read(*text, 100), "last");

  base::Result<WsMessageReader> binary = c.NextReader();
  ASSERT_TRUE(binary.ok()) << binary.error().Message();
  EXPECT_EQ(binary->type(), MessageType::kBinary);
  EXPECT_EQ(read(*binary, 1 << 20), std::string(70000, '\1') + std::string(5, '\2'));

  ASSERT_FALSE(c.WriteClose(kCloseNormal, "", base::Time::Now().Add(10 * base::Second)));
  EXPECT_EQ(node.ReadJSON()["code"], kCloseNormal);
}

}  // namespace
}  // namespace corvanta::netadapter
