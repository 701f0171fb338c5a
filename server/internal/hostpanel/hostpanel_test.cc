#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/context/context.h"
#include "base/format/format.h"
#include "server/internal/deviceauth/lease.h"
#include "server/internal/deviceauth/testdevice.h"
#include "server/internal/hostpanel/hostpanel.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/pairingproto/capability.h"
#include "server/internal/pairingqr/pairingqr.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"
#include "testing/tempdir.h"

namespace corvanta::hostpanel {
namespace {

using ::testing::HasSubstr;

std::string capabilityJSON(std::string_view fingerprint, int64_t ttl = 900) {
  pairingproto::PairingServerCapability c =
      pairingproto::FillServerCapability("1.0", fingerprint, "ws", "127.0.0.1");
  c.PairingCodeTTLSeconds = ttl;
  return pairingproto::EncodeServerCapability(c);
}

// A loopback server whose capability answer the test sets.
struct CapabilityServer {
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;
  };
  CapabilityServer()
      : server(std::make_shared<netadapter::HandlerFunc>([this](netadapter::ResponseWriter& w, netadapter::Request&) {
          requests.fetch_add(1);
          std::lock_guard lock(mu);
          if (!answer.location.empty()) w.header().Set("Location", answer.location);
          w.WriteHeader(answer.status);
          (void)w.Write(answer.body);
        })) {}
  void Set(Answer a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  std::string base() const { return "http://" + server.addr; }
  std::mutex mu;
  Answer answer;
  std::atomic<int> requests{0};
  netadapter::testutil::LoopbackServer server;
};

// A bound, never listening TCP port on 127.0.0.1: connecting is refused.
struct RefusingPort {
  RefusingPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(LocalHTTPBaseURLs, ByListenHost) {
  struct Case {
    std::string addr;
    std::vector<std::string> want;
  } cases[] = {
      {":9000", {"http://127.0.0.1:9000", "http://[::1]:9000"}},
      {"LocalHost:9000", {"http://127.0.0.1:9000", "http://[::1]:9000"}},
      {"0.0.0.0:8022", {"http://127.0.0.1:8022"}},
      {"[::ffff:0.0.0.0]:8022", {"http://127.0.0.1:8022"}},
      {"[::]:9000", {"http://[::1]:9000", "http://127.0.0.1:9000"}},
      {"192.168.1.5:8022", {"http://192.168.1.5:8022"}},
      {"[2001:db8:0::1]:8022", {"http://[2001:db8::1]:8022"}},
      {"box.lan:8022", {"http://box.lan:8022"}},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<std::string>> got = LocalHTTPBaseURLs(c.addr);
    ASSERT_TRUE(got.ok()) << c.addr << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.addr;
  }
  EXPECT_THAT(LocalHTTPBaseURLs("nohostport").error().Message(),
              HasSubstr("invalid listen address for pairing probe: "));
}

TEST(ProbeCapability, AcceptsOnlyThisGenerationAndIdentity) {
  const std::string fp(64, 'a');
  CapabilityServer srv;
  std::string exact = capabilityJSON(fp);
  exact.insert(exact.size() - 1, 65536 - exact.size(), ' ');
  struct Case {
    std::string name;
    CapabilityServer::Answer answer;
    std::string want_error;  // empty: accepted
    const base::Error* want_is = nullptr;
  } cases[] = {
      {"matching", {200, capabilityJSON(fp), ""}, ""},
      {"exactly the size limit", {200, exact, ""}, ""},
      {"one byte over", {200, exact + " ", ""}, "pairing capability response too large"},
      {"foreign identity", {200, capabilityJSON(std::string(64, 'b')), ""},
       "running server identity does not match local identity", &ErrIdentityMismatch},
      {"other code lifetime", {200, capabilityJSON(fp, 600), ""},
       "incompatible server: server does not support pairing authentication (e2e protocol \"corvanta.e2e.v2\")",
       &ErrIncompatibleServer},
      {"not found", {404, "", ""}, "incompatible server: pairing capability status 404", &ErrIncompatibleServer},
      {"redirect", {301, "", "http://127.0.0.1:1/"}, "pairing capability redirect refused"},
      {"not JSON", {200, "<html>", ""}, "decode pairing capability: "},
  };
  for (const Case& c : cases) {
    srv.Set(c.answer);
    auto got = ProbeCapability(base::Background(), localProbeHTTPClient(), srv.base(), fp);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->IdentityFingerprint, fp);
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want_error)) << c.name;
    if (c.want_is) {
      EXPECT_TRUE(base::Is(got.error(), *c.want_is)) << c.name;
    }
  }
  for (std::string bad : {"ftp://127.0.0.1:1", "http://u:p@127.0.0.1:1", "http://127.0.0.1:1/?q", "http://"}) {
    auto got = ProbeCapability(base::Background(), localProbeHTTPClient(), bad, fp);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(), "invalid pairing server URL") << bad;
  }
}

TEST(ProbeRunningServer, TriesLocalURLsInOrder) {
  const std::string fp(64, 'a');
  testing::TempDir dir;
  const std::string cfg = dir.Join("config.toml");
  CapabilityServer srv;
  const std::string port = srv.server.addr.substr(srv.server.addr.rfind(':') + 1);

  // "localhost" probes 127.0.0.1 first: a foreign identity there ends the
  // tries, so [::1] is never asked.
  writeFile(cfg, "addr = \"localhost:" + port + "\"\n");
  srv.Set({200, capabilityJSON(std::string(64, 'b')), ""});
  auto got = ProbeRunningServer(base::Background(), localProbeHTTPClient(), cfg, "", fp);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrIdentityMismatch);
  EXPECT_EQ(srv.requests.load(), 1);

  srv.Set({200, capabilityJSON(fp), ""});
  EXPECT_TRUE(ProbeRunningServer(base::Background(), localProbeHTTPClient(), cfg, "", fp).ok());

  // The override wins over the file's address; nothing answers there.
  RefusingPort refused;
  const std::string addr = base::Sprintf("127.0.0.1:%d", refused.port);
  got = ProbeRunningServer(base::Background(), localProbeHTTPClient(), cfg, addr, fp);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(),
              HasSubstr("local server not reachable at " + addr + " (tried http://" + addr +
                        "): probe pairing capability: "));
  EXPECT_THAT(got.error().Message(),
              HasSubstr("\nIs corvanta-server running with this --config? It may be listening on a different port"));

  writeFile(cfg, "addr = \"nonsense\"\n");
  EXPECT_THAT(ProbeRunningServer(base::Background(), localProbeHTTPClient(), cfg, "", fp).error().Message(),
              HasSubstr("invalid CORVANTA_ADDR in config " + cfg + ": "));
}

TEST(ResolveServerURL, AddressesByInput) {
  testing::TempDir dir;
  const std::string cfg = dir.Join("config.toml");
  writeFile(cfg, "addr = \"0.0.0.0:9100\"\n");
  const std::string missing = dir.Join("missing.toml");
  auto detector = []() -> base::Result<std::vector<qrconnect::HostCandidate>> {
    std::vector<qrconnect::HostCandidate> out;
    for (std::string h : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}) {
      out.push_back({"eth0", h, "lan"});
    }
    return out;
  };
  std::string env_addr;
  config::Getter getenv = [&env_addr](const std::string& name) {
    return name == "CORVANTA_ADDR" ? env_addr : std::string();
  };
  const std::vector<std::string> four = {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
  struct Case {
    std::string name;
    std::string path, public_url, env, running;
    std::vector<std::string> chosen;  // a chooser answers these when not empty
    std::string want_url;
    std::vector<std::string> want_alts;
    std::string want_error;
  } cases[] = {
      {"defaults", missing, "", "", "", {}, "http://10.0.0.1:8022", four, ""},
      {"settings file", cfg, "", "", "", {}, "http://10.0.0.1:9100", four, ""},
      {"running address over the file", cfg, "", "", "127.0.0.1:9200", {}, "http://127.0.0.1:9200", {}, ""},
      {"environment over the running address", cfg, "", "0.0.0.0:9300", "127.0.0.1:9200", {},
       "http://10.0.0.1:9300", four, ""},
      {"explicit https URL", cfg, "https://box.example", "", "", {}, "https://box.example:443", {}, ""},
      {"explicit wildcard", cfg, "0.0.0.0:9000", "", "", {}, "", {},
       "public URL must contain a concrete host, not an unspecified address"},
      {"link-local", cfg, "[fe80::1]:9000", "", "", {}, "", {},
       "pairing does not support link-local, scoped or multicast addresses"},
      {"multicast", cfg, "224.0.0.9:9000", "", "", {}, "", {},
       "pairing does not support link-local, scoped or multicast addresses"},
      {"six chosen", cfg, "", "", "", {"a:1", "b:2", "c:3", "d:4", "e:5", "f:6"}, "http://a:1",
       {"b", "c", "d", "e"}, ""},
      {"chosen entry without port", cfg, "", "", "", {"a:1", "b"}, "", {}, "invalid address \"b\": "},
  };
  for (const Case& c : cases) {
    env_addr = c.env;
    AddrChooser chooser;
    if (!c.chosen.empty()) chooser = [&c] { return base::Result<std::vector<std::string>>(c.chosen); };
    auto got = ResolveServerURL(c.path, c.public_url, chooser, detector, c.running, getenv);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want_error)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->url, c.want_url) << c.name;
    EXPECT_EQ(got->alt_hosts, c.want_alts) << c.name;
  }
  auto none = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); };
  EXPECT_EQ(ResolveServerURL(cfg, "", none, detector, "", getenv).error().Message(), "no address selected");
}

// A state directory with an identity, its registry and a server that serves
// the identity's capability document on the configured address.
struct PairingState {
  PairingState() {
    identity = *relayagent::e2eidentity::NewStore(dir.Join("e2e_identity.json")).LoadOrCreate();
    writeFile(cfg, "addr = \"" + server.addr + "\"\n");
  }
  std::string fingerprint() const { return pairingproto::IdentityFingerprintHex(identity); }
  testing::TempDir dir;
  std::string cfg = dir.Join("config.toml");
  relayagent::e2eidentity::Identity identity;
  netadapter::testutil::LoopbackServer server{pairingproto::NewCapabilityHandler("1.0", [this] {
    return relayagent::e2eidentity::NewStore(dir.Join("e2e_identity.json")).Load();
  })};
};

TEST(IdentityRuntime, DevicesAreRenamedAndRevokedUnderTheSharedLock) {
  testing::TempDir empty;
  auto missing = OpenIdentityRuntime(empty.Join("config.toml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("load server identity: "));
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // The failed open left the lifecycle lock free.
  EXPECT_TRUE(deviceauth::AcquireRotationLease(empty.Join(kPairingLifecycleLockName)).ok());

  PairingState st;
  deviceauth::testing::TestDevice phone;
  ASSERT_FALSE(withManager(st.cfg, [&](deviceauth::Manager& m) {
    auto [code, expires, err] = m.IssuePairingCode(base::Background());
    if (err) return err;
    return m.Pair(base::Background(), phone.public_key(), code, "Phone").second;
  }));
  {
    auto runtime = OpenIdentityRuntime(st.cfg);
    ASSERT_TRUE(runtime.ok()) << runtime.error().Message();
    EXPECT_EQ((*runtime)->Fingerprint(), st.fingerprint());
    EXPECT_TRUE(base::Is(deviceauth::AcquireRotationLease(st.dir.Join(kPairingLifecycleLockName)).error(),
                         deviceauth::ErrServerDaemonRunning));
  }

  ASSERT_FALSE(RenameDevice(base::Background(), st.cfg, phone.device_id(), "  Work phone "));
  EXPECT_EQ(RenameDevice(base::Background(), st.cfg, phone.device_id(), ""), deviceauth::ErrInvalidDeviceLabel);
  std::vector<deviceauth::Device> devices;
  ASSERT_FALSE(withManager(st.cfg, [&](deviceauth::Manager& m) {
    auto list = m.List(base::Background());
    if (!list.ok()) return list.error();
    devices = *list;
    return base::Error();
  }));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Label, "Work phone");

  ASSERT_FALSE(RevokeDevice(base::Background(), st.cfg, phone.device_id()));
  EXPECT_TRUE(base::Is(RevokeDevice(base::Background(), st.cfg, phone.device_id()), ErrDeviceNotFound));
  EXPECT_TRUE(base::Is(RevokeDevice(base::Background(), st.cfg, "not an id"), deviceauth::ErrInvalidDeviceID));
  EXPECT_TRUE(deviceauth::AcquireRotationLease(st.dir.Join(kPairingLifecycleLockName)).ok());
}

TEST(IssuePairingOffer, IssuesOnlyWhenThisIdentityAnswers) {
  PairingState st;
  auto offer = IssuePairingOffer(base::Background(), st.cfg, "", "http://192.0.2.7:8022", {"192.0.2.8"});
  ASSERT_TRUE(offer.ok()) << offer.error().Message();
  EXPECT_EQ(offer->Fingerprint, st.fingerprint());
  EXPECT_EQ(offer->ServerURL, "http://192.0.2.7:8022");
  EXPECT_EQ(offer->Payload, "{\"server_url\":\"http://192.0.2.7:8022\",\"pairing_code\":\"" + offer->Code +
                                "\",\"server_fingerprint\":\"" + st.fingerprint() +
                                "\",\"alt_hosts\":[\"192.0.2.8\"]}");
  EXPECT_EQ(offer->Text, pairingqr::PairingText(offer->Payload));
  ASSERT_FALSE(withManager(st.cfg, [&](deviceauth::Manager& m) {
    auto pending = m.PairingCodePending(base::Background(), offer->Code);
    if (!pending.ok()) return pending.error();
    EXPECT_TRUE(*pending);
    return base::Error();
  }));

  // Another instance's server owns the address: no code is issued.
  PairingState other;
  writeFile(st.cfg, "addr = \"" + other.server.addr + "\"\n");
  auto refused = IssuePairingOffer(base::Background(), st.cfg, "", "http://192.0.2.7:8022", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ErrIdentityMismatch);
}

}  // namespace
}  // namespace corvanta::hostpanel
