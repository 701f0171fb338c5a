#include "server/internal/app/boot.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "server/internal/netadapter/http.h"

namespace corvanta::app {
namespace {

TEST(ServeProbe, AddressesForTheBoundListener) {
  struct Case {
    std::string bound;
    std::vector<std::string> probes;
  };
  const Case cases[] = {
      {"127.0.0.1:8022", {"127.0.0.1:8022"}},
      {"0.0.0.0:8022", {"127.0.0.1:8022"}},
      {"[::ffff:0.0.0.0]:8022", {"127.0.0.1:8022"}},
      {"[::]:8022", {"[::1]:8022", "127.0.0.1:8022"}},
      {":8022", {"127.0.0.1:8022", "[::1]:8022"}},
      {"localhost:8022", {"127.0.0.1:8022", "[::1]:8022"}},
      {"[fe80::1]:9", {"[fe80::1]:9"}},
      {"192.0.2.7:1", {"192.0.2.7:1"}},
      {"/run/corvanta.sock", {"/run/corvanta.sock"}},
  };
  for (const Case& c : cases) EXPECT_EQ(httpServeProbeAddrs(c.bound), c.probes) << c.bound;
}

// A listener answering /v3/healthz with `status`.
class healthServer {
 public:
  explicit healthServer(int status)
      : server_(std::make_shared<netadapter::HandlerFunc>([status](netadapter::ResponseWriter& w, netadapter::Request&) {
          w.WriteHeader(status);
        })) {
    auto bound = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(bound.ok());
    addr = bound ? *bound : "";
    EXPECT_FALSE(base::Go(tasks_, "health-serve", [this] { (void)server_.Serve(); }));
  }
  ~healthServer() {
    server_.Close();
    tasks_.Wait();
  }
  std::string addr;

 private:
  netadapter::Server server_;
  base::TaskGroup tasks_;
};

TEST(ServeProbe, StartDecisions) {
  healthServer ok(200);
  healthServer unavailable(503);
  struct Case {
    const char* name;
    std::string addr;
    bool signalled;         // an interrupt came during the probe window
    bool served;            // serving already ended ("server closed")
    std::string want;       // "" for success
  };
  const Case cases[] = {
      {"listener answers", ok.addr, false, false, ""},
      {"wrong status", unavailable.addr, false, false, "probe http serve start: health probe status 503"},
      {"serving ended first", ok.addr, false, true, "http: Server closed"},
      {"interrupted", unavailable.addr, true, true, "http: Server closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [signal_ctx, stop] = base::WithCancel(base::Background());
    if (c.signalled) stop();
    auto [probe_ctx, cancel] = base::WithTimeout(base::Background(), 30 * base::Second);
    base::Chan<base::Error> served(1);
    if (c.served) {
      ASSERT_TRUE(served.TrySend(netadapter::ErrServerClosed));
    }
    base::Chan<base::Error> probed(1);
    ASSERT_TRUE(probed.TrySend(probeHTTPServeListener(probe_ctx, c.addr)));
    base::Error got = waitForHTTPServeStartResult(signal_ctx, probe_ctx, served, probed);
    EXPECT_EQ(got ? got.Message() : "", c.want);
    cancel();
    stop();
  }
}

TEST(ServeProbe, AProbeThatNeverAnswersEndsWithTheProbeContext) {
  auto [probe_ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Chan<base::Error> served(1);
  base::Chan<base::Error> probed(1);
  base::Error got = waitForHTTPServeStartResult(base::Background(), probe_ctx, served, probed);
  ASSERT_TRUE(got);
  EXPECT_EQ(got.Message(), "probe http serve start: context canceled");
}

TEST(SignalContext, TheFirstSignalEndsItAndStopGivesTheSignalsBack) {
  auto caught = [](int sig) {
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler != SIG_DFL;
  };
  {
    signalContext sig(base::Background());
    EXPECT_TRUE(caught(SIGTERM));
    EXPECT_TRUE(caught(SIGINT));
    EXPECT_FALSE(sig.ctx().Err());
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(sig.ctx().Done().WaitFor(30 * base::Second));
    sig.Stop();
    EXPECT_FALSE(caught(SIGTERM));
    EXPECT_FALSE(caught(SIGINT));
  }
  signalContext sig(base::Background());
  sig.Stop();
  EXPECT_TRUE(sig.ctx().Err());
  EXPECT_FALSE(caught(SIGTERM));
}

}  // namespace
}  // namespace corvanta::app
