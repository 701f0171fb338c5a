#include <gtest/gtest.h>

#include <map>

#include "base/net/net.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/netadapter/testtls.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/netadapter/websocket.h"
#include "testing/connectproxy.h"

namespace corvanta::netadapter {
namespace {

using corvanta::testing::ConnectProxy;

// "Basic " + base64("user:p@ss").
const std::string kProxyAuth = "Basic dXNlcjpwQHNz";

ProxyConfig Proxies(std::string http, std::string https, std::string no_proxy = "") {
  ProxyConfig c;
  c.http_proxy = std::move(http);
  c.https_proxy = std::move(https);
  c.no_proxy = std::move(no_proxy);
  return c;
}

ClientRequest Req(std::string url, std::string method = "GET", std::string body = "") {
  ClientRequest r;
  r.url = std::move(url);
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

WsDialOptions WsDial(const DialOptions& dial) {
  WsDialOptions o;
  o.dial = dial;
  o.handshake_timeout = 60 * base::Second;
  return o;
}

TEST(Proxy, RulesChooseTheProxyOrTheDirectRoute) {
  struct Case {
    std::string url;
    std::string no_proxy;
    std::string want;  // the proxy, "" for direct, or "error: <part of the text>"
  };
  ProxyConfig base;
  base.http_proxy = "plain.proxy:3128";
  base.https_proxy = "http://user:p%40ss@secure.proxy";
  const std::vector<Case> cases = {
      {"http://example.com/a", "", "http://plain.proxy:3128"},
      {"ws://example.com/a", "", "http://plain.proxy:3128"},
      {"https://example.com/a", "", "http://user:p%40ss@secure.proxy:80"},
      {"wss://example.com:8443/a", "", "http://user:p%40ss@secure.proxy:80"},
      // This machine's loopback is never proxied.
      {"http://localhost:8080/", "", ""},
      {"http://LocalHost/", "", ""},
      {"https://127.0.0.1/", "", ""},
      {"http://127.9.9.9/", "", ""},
      {"http://[::1]:80/", "", ""},
      {"http://localhost.example.com/", "", "http://plain.proxy:3128"},
      // Host names cover their subdomains; a leading "." or "*." only the
      // subdomains.
      {"http://example.com/", "example.com", ""},
      {"http://api.example.com/", " other.org , EXAMPLE.com ", ""},
      {"http://notexample.com/", "example.com", "http://plain.proxy:3128"},
      {"http://example.com/", ".example.com", "http://plain.proxy:3128"},
      {"http://api.example.com/", ".example.com", ""},
      {"http://example.com/", "*.example.com", "http://plain.proxy:3128"},
      {"http://a.b.example.com/", "*.example.com", ""},
      {"http://anything.org/", "a.com,*", ""},
      // Ports.
      {"https://example.com:8443/", "example.com:8443", ""},
      {"https://example.com/", "example.com:8443", "http://user:p%40ss@secure.proxy:80"},
      {"http://example.com/", "example.com:80", ""},
      // Addresses and ranges match address literals only.
      {"http://10.1.2.3/", "10.0.0.0/8", ""},
      {"http://ten.example/", "10.0.0.0/8", "http://plain.proxy:3128"},
      {"http://192.0.2.7:81/", "192.0.2.7", ""},
      {"http://192.0.2.8/", "192.0.2.7", "http://plain.proxy:3128"},
      {"https://[2001:db8::1]/", "[2001:db8::1]:443", ""},
      {"https://[2001:db8::1]:444/", "[2001:db8::1]:443", "http://user:p%40ss@secure.proxy:80"},
      {"http://[2001:db8::5]/", "2001:db8::/32", ""},
      {"http://example.com/", ":80", "http://plain.proxy:3128"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url + " no_proxy=" + tc.no_proxy);
    ProxyConfig c = base;
    c.no_proxy = tc.no_proxy;
    auto u = ParseURL(tc.url);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    auto got = c.ProxyFor(*u);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, tc.want);
  }

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"https://user:secret@tls.proxy", "proxy scheme \"https\" is not supported"},
      {"socks5://user:secret@socks.proxy:1080", "proxy scheme \"socks5\" is not supported"},
      {"http://user:secret@", "missing host"},
      {"http://user:secret%zz@proxy", "invalid escape"},
  };
  for (const auto& [value, why] : refused) {
    SCOPED_TRACE(value);
    ProxyConfig c;
    c.http_proxy = value;
    auto got = c.ProxyFor(*ParseURL("http://example.com/"));
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find(why), std::string::npos) << got.error().Message();
    EXPECT_EQ(got.error().Message().find("secret"), std::string::npos) << got.error().Message();
  }
}

TEST(Proxy, EnvironmentPrefersUpperCaseAndDistrustsHttpProxyUnderCGI) {
  struct Case {
    std::map<std::string, std::string> env;
    ProxyConfig want;
  };
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", "a:1"}, {"https_proxy", "b:1"}, {"HTTP_PROXY", "c:1"}, {"NO_PROXY", "x"}, {"no_proxy", "y"}},
       {"c:1", "a:1", "x"}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "b:1"}, {"http_proxy", "d:1"}, {"no_proxy", "y"}}, {"d:1", "b:1", "y"}},
      // A request's "Proxy:" header reaches a CGI program as HTTP_PROXY.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil:1"}}, {"", "", ""}},
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil:1"}, {"http_proxy", "d:1"}}, {"d:1", "", ""}},
      {{}, {"", "", ""}},
  };
  for (const Case& tc : cases) {
    ProxyConfig got = ProxyConfigFromEnv([&](const char* name) -> const char* {
      auto it = tc.env.find(name);
      return it == tc.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.http_proxy, tc.want.http_proxy);
    EXPECT_EQ(got.https_proxy, tc.want.https_proxy);
    EXPECT_EQ(got.no_proxy, tc.want.no_proxy);
  }
}

// A server that answers each request with its target, Host and whether a
// Proxy-Authorization reached it.
std::shared_ptr<Handler> EchoTarget() {
  return std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) {
    (void)w.Write(r.method + " " + r.target + " host=" + r.host +
                  (r.header.Has("Proxy-Authorization") ? " proxy-auth" : ""));
  });
}

TEST(Proxy, RequestsGoThroughTheProxyWithItsCredentials) {
  testutil::LoopbackServer origin(EchoTarget());
  testutil::LoopbackServer ws_origin(testutil::WsHandler({}, [](WsConn& c) {
    if (auto m = c.ReadMessage(); m.ok()) (void)c.WriteMessage(m->type, "echo " + m->data);
  }));
  using namespace testtls;
  KeyPtr ca_key = NewKey(), leaf_key = NewKey();
  CertPtr ca = MakeCert(ca_key.get(), "Test Root", nullptr, nullptr, nullptr);
  CertPtr leaf = MakeCert(leaf_key.get(), "secure.test", ca.get(), ca_key.get(), "DNS:secure.test");
  TlsServer tls_origin(leaf.get(), leaf_key.get(), 1);

  // The names exist only in the proxy's table: a client that resolved them
  // itself would fail.
  ConnectProxy::Options routes;
  routes.routes = {{"origin.test:80", origin.addr},
                   {"ws.test:80", ws_origin.addr},
                   {"secure.test:443", "127.0.0.1:" + std::to_string(tls_origin.port())}};
  ConnectProxy proxy(routes);
  DialOptions dial;
  dial.proxy = Proxies(proxy.URL("user:p%40ss"), proxy.URL("user:p%40ss"));
  dial.tls.root_ca_pem = Pem(ca.get());
  ClientOptions o;
  o.dial = dial;
  HttpClient client(o);

  // Plain http is forwarded: the proxy gets the absolute URL, the origin
  // the path, and the credentials stop at the proxy.
  auto resp = client.Do(Req("http://origin.test/hello?x=1", "POST", "b"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->body, "POST /hello?x=1 host=origin.test");

  // https goes through a tunnel, with the certificate checked for the
  // origin's name.
  resp = client.Do(Req("https://secure.test/"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->body, "ok");

  // So does a WebSocket.
  auto ws = DialWebSocket("ws://ws.test/echo", WsDial(dial));
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  ASSERT_FALSE((*ws)->WriteMessage(MessageType::kText, "hi"));
  auto echo = (*ws)->ReadMessage();
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ(echo->data, "echo hi");
  (*ws)->Close();

  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST http://origin.test/hello?x=1");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "CONNECT secure.test:443");
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "CONNECT ws.test:80");
  for (const auto& r : seen) EXPECT_EQ(r.authorization, kProxyAuth) << r.target;
}

TEST(Proxy, ExemptHostsGoDirect) {
  testutil::LoopbackServer origin(EchoTarget());
  ConnectProxy proxy(ConnectProxy::Options{});  // reaches nothing: a proxied request gets 502
  const std::string port = base::net::SplitHostPort(origin.addr)->second;
  struct Case {
    std::string url;
    std::string no_proxy;
    bool proxied;
  };
  // 0.0.0.0 reaches this machine's listeners (on Linux) without being a
  // loopback address, so only the exemption keeps it from the proxy.
  const std::vector<Case> cases = {
      {"http://0.0.0.0:" + port + "/a", "", true},
      {"http://0.0.0.0:" + port + "/b", "example.com,0.0.0.0", false},
      {"http://0.0.0.0:" + port + "/c", "0.0.0.0:" + port, false},
      {"http://0.0.0.0:" + port + "/d", "*", false},
      {"http://127.0.0.1:" + port + "/e", "", false},
      {"http://localhost:" + port + "/f", "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url + " no_proxy=" + tc.no_proxy);
    const size_t before = proxy.Requests().size();
    ClientOptions o;
    o.dial.proxy = Proxies(proxy.URL(), "", tc.no_proxy);
    auto resp = HttpClient(o).Do(Req(tc.url));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(proxy.Requests().size(), before + (tc.proxied ? 1 : 0));
    EXPECT_EQ(resp->status, tc.proxied ? 502 : 200) << resp->body;
  }
}

TEST(Proxy, RefusedOrUnreachableProxyGivesAClearError) {
  ConnectProxy::Options refuse;
  refuse.refuse_status = 407;
  refuse.refuse_reason = "Proxy Authentication Required";
  ConnectProxy refusing(refuse);
  std::string closed_port;
  {
    auto fd = base::net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd.ok());
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
    closed_port = std::to_string(ntohs(sa.sin_port));
    close(*fd);
  }
  struct Case {
    std::string proxy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {refusing.URL("user:secret"), "proxy " + refusing.Addr() +
                                        " refused CONNECT to secure.test:443: 407 Proxy Authentication Required"},
      {"http://user:secret@127.0.0.1:" + closed_port, "proxyconnect tcp: dial tcp 127.0.0.1:" + closed_port},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    DialOptions dial;
    dial.proxy = Proxies("", tc.proxy);
    ClientOptions o;
    o.dial = dial;
    auto resp = HttpClient(o).Do(Req("https://secure.test/"));
    ASSERT_FALSE(resp.ok());
    EXPECT_NE(resp.error().Message().find(tc.want), std::string::npos) << resp.error().Message();
    EXPECT_EQ(resp.error().Message().find("secret"), std::string::npos) << resp.error().Message();

    // A WebSocket dial reports it as a dial failure, not as the server's
    // answer.
    auto ws = DialWebSocket("wss://secure.test/", WsDial(dial));
    ASSERT_FALSE(ws.ok());
    const auto* hs = base::As<HandshakeError>(ws.error());
    ASSERT_NE(hs, nullptr);
    EXPECT_EQ(hs->status(), 0);
    EXPECT_NE(ws.error().Message().find(tc.want), std::string::npos) << ws.error().Message();
  }
  EXPECT_EQ(refusing.Requests().size(), 2u);
}

}  // namespace
}  // namespace corvanta::netadapter
