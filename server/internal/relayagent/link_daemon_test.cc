#include "server/internal/relayagent/link_daemon.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/sync/chan.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "server/internal/applog/writer.h"
#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/relayagent/agent.h"
#include "server/internal/relayagent/allowlist.h"
#include "server/internal/relayagent/e2egateway/fakeauth_for_test.h"
#include "server/internal/relayagent/notify_codec_for_test.h"
#include "server/internal/relayagent/relay_support_for_test.h"
#include "server/internal/wirepb/relay_admission.pb.h"
#include "testing/e2e_phone.h"
#include "testing/fakecloud.h"
#include "testing/tempdir.h"

namespace corvanta::relayagent::detail {
namespace {

using corvanta::testing::FakeCloud;
using corvanta::testing::FakeRelayLink;
using testsupport::Eventually;
using testsupport::ListSource;

constexpr base::Duration kS = base::Second;

// Log lines, with a wait for the one that shows an event.
class LinkLogSink final : public applog::Sink {
 public:
  applog::WriteResult Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(data);
    }
    changed_.Notify();
    return {data.size(), base::Error()};
  }
  // Lines holding every one of `parts`.
  std::vector<std::string> Matching(const std::vector<std::string>& parts) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      bool all = true;
      for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  // Waits until `n` lines hold every one of `parts`; false after a minute.
  bool WaitLines(const std::vector<std::string>& parts, size_t n = 1) const {
    const base::Time until = base::RealClock().Now().Add(base::Minute);
    for (;;) {
      base::Notifier::Observation obs = changed_.Observe();
      if (Matching(parts).size() >= n) return true;
      if (!obs.changed.WaitUntil(until)) return Matching(parts).size() >= n;
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  mutable base::Notifier changed_;
};

const std::string kControlHeader = std::string("\x00\x00\x00\x02\x08\x01", 6);

class LinkDaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hang.Fire();
    for (auto& d : daemons) (void)d->stop(base::Background());
  }

  Config LeaseConfig(base::Duration since_configured = base::Duration(0)) {
    Config c;
    c.Site = "global";
    c.AccountAPIURL = cloud.AccountURL();
    c.ConfiguredAt = clock.Now().Add(-since_configured).UTC();
    return c;
  }

  daemonParams Params(Config cfg) {
    return daemonParams{dir.path() + "/relay.json",
                        routes,
                        box,
                        e2eidentity::NewStore(dir.path() + "/e2e_identity.json"),
                        registrationidentity::Store{dir.path() + "/relay_registration_identity.json"},
                        std::move(cfg),
                        authn,
                        logger,
                        &clock};
  }

  // A started daemon whose main waits are recorded in `sleeps` before they
  // wait on the fake clock.
  std::shared_ptr<daemonInstance> Start(Config cfg) {
    auto d = std::make_shared<daemonInstance>(Params(std::move(cfg)));
    Prepare(*d);
    d->start(base::Background());
    daemons.push_back(d);
    return d;
  }
  void Prepare(daemonInstance& d) {
    d.sessions = sessions;
    d.allowlist = devices;
    d.sleep = [this](const base::Context& ctx, base::Duration dur) {
      if (hangSleeps.load()) {
        hanging.Fire();
        hang.Wait();
        return false;
      }
      const base::Timer t = base::NewTimer(clock, dur);  // armed before the test hears of it
      (void)sleeps.TrySend(dur);
      const int chosen = base::Select({t.C().RecvCase(), base::SignalCase(ctx.Done())});
      t.Stop();
      return chosen == 0;
    };
  }

  // The next recorded wait of the main loop; zero when none came within a minute.
  base::Duration NextSleep() {
    const base::Timer limit = base::NewTimer(base::RealClock(), base::Minute);
    std::optional<base::Duration> d;
    (void)base::Select({sleeps.RecvCase(&d), limit.C().RecvCase()});
    limit.Stop();
    return d.value_or(base::Duration(0));
  }
  // Waits for the next link and for its registration to be reported.
  std::shared_ptr<FakeRelayLink> Registered(size_t nth) {
    std::shared_ptr<FakeRelayLink> link = cloud.NextLink();
    EXPECT_TRUE(link);
    EXPECT_TRUE(sink.WaitLines({"relay agent registered"}, nth));
    return link;
  }

  base::FakeClock clock{base::Time::Unix(1'700'000'000)};
  corvanta::testing::TempDir dir;
  FakeCloud cloud{clock};
  LinkLogSink sink;
  applog::LineLogger line{sink, false, base::RealClock()};
  std::shared_ptr<applog::StructuredLogger> logger =
      std::make_shared<applog::StructuredLogger>(line, applog::SlogLevel::kDebug);
  std::shared_ptr<stateBox> box = std::make_shared<stateBox>("", clock);
  std::shared_ptr<E2ESessionCounter> sessions = std::make_shared<E2ESessionCounter>();
  std::shared_ptr<ListSource> devices = std::make_shared<ListSource>();
  std::shared_ptr<e2egateway::fakes::FakeAuthenticator> authn = std::make_shared<e2egateway::fakes::FakeAuthenticator>();
  base::Chan<std::string> routed{16};
  std::shared_ptr<netadapter::Handler> routes =
      std::make_shared<netadapter::HandlerFunc>([this](netadapter::ResponseWriter& w, netadapter::Request& r) {
        (void)routed.TrySend(std::string(r.Path()));
        (void)w.Write("route " + std::string(r.Path()));
      });
  base::Chan<base::Duration> sleeps{256};
  std::atomic<bool> hangSleeps{false};
  base::Signal hang, hanging;
  std::vector<std::shared_ptr<daemonInstance>> daemons;
};

TEST_F(LinkDaemonTest, RegistrationRefusalsBackOffAndALinkThatLastedStartsOver) {
  for (int i = 0; i < 3; ++i) cloud.PushRegistrationAnswer(FakeCloud::RelayRefusal(503, ""));
  auto d = Start(LeaseConfig());
  for (base::Duration want : {1 * kS, 2 * kS, 4 * kS}) {
    ASSERT_EQ(NextSleep(), want);
    EXPECT_EQ(box->snapshot().State, kStateReconnecting);
    EXPECT_EQ(box->snapshot().Reason, kReasonRelayUnreachable);
    clock.Advance(want);
  }

  std::shared_ptr<FakeRelayLink> first = Registered(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ControlHeader(), kControlHeader);
  const relayagent::Status s = box->snapshot();
  EXPECT_EQ(s.State, kStateRegistered);
  EXPECT_EQ(s.Reason, kReasonRegistered);
  EXPECT_EQ(s.RelayID, FakeCloud::RelayID());
  EXPECT_EQ(s.Endpoint, cloud.RelayURL());
  const std::vector<std::string> registered = sink.Matching({"relay agent registered"});
  ASSERT_EQ(registered.size(), 1u);
  for (const std::string& part : std::vector<std::string>{"relay_id=" + FakeCloud::RelayID(),
                                 "endpoint=" + cloud.RelayURL(), "lease_expires_at=2023-11-14T23:13:20Z",
                                 "relay_feature_level=1"}) {
    EXPECT_NE(registered[0].find(part), std::string::npos) << registered[0] << " lacks " << part;
  }

  // Up for 40 s: the delay starts over at 1 s.
  clock.Advance(40 * kS);
  first->Close();
  EXPECT_EQ(NextSleep(), 1 * kS);
  EXPECT_EQ(box->snapshot().State, kStateReconnecting);
  EXPECT_EQ(box->snapshot().Reason, kReasonRelayUnreachable);
  clock.Advance(1 * kS);

  // Up for 10 s: the current delay.
  std::shared_ptr<FakeRelayLink> second = Registered(2);
  ASSERT_TRUE(second);
  clock.Advance(10 * kS);
  second->Close();
  EXPECT_EQ(NextSleep(), 2 * kS);
  EXPECT_EQ(cloud.LeaseRequests(), 1) << "the lease is still good";
}

TEST_F(LinkDaemonTest, QuotaAndRateLimitRefusals) {
  for (int i = 0; i < 7; ++i) cloud.PushRegistrationAnswer(FakeCloud::RelayRefusal(403, "quota_exceeded"));
  auto d = Start(LeaseConfig());
  for (int secs : {60, 120, 240, 480, 960, 1800, 1800}) {
    ASSERT_EQ(NextSleep(), secs * kS);
    EXPECT_EQ(box->snapshot().State, kStateRejected);
    EXPECT_EQ(box->snapshot().Reason, kReasonQuotaExceeded);
    clock.Advance(secs * kS);
  }
  // A link resets the quota delay.
  std::shared_ptr<FakeRelayLink> link = cloud.NextLink();
  ASSERT_TRUE(link);
  cloud.PushRegistrationAnswer(FakeCloud::RelayRefusal(403, "quota_exceeded"));
  cloud.PushRegistrationAnswer(FakeCloud::RelayRefusal(429, "rate_limited", "90"));
  cloud.PushRegistrationAnswer(FakeCloud::RelayRefusal(429, ""));
  link->Close();
  const base::Duration after_link = NextSleep();  // the delay that seven failures left: 60 s
  EXPECT_EQ(after_link, 60 * kS);
  clock.Advance(after_link);
  ASSERT_EQ(NextSleep(), 60 * kS) << "quota delay back at its start";
  clock.Advance(60 * kS);
  // Rate limited: the larger of Retry-After and the current delay.
  ASSERT_EQ(NextSleep(), 90 * kS);
  EXPECT_EQ(box->snapshot().State, kStateReconnecting);
  EXPECT_EQ(box->snapshot().Reason, kReasonRateLimited);
  clock.Advance(90 * kS);
  ASSERT_EQ(NextSleep(), 60 * kS) << "no Retry-After: the current delay";
  EXPECT_EQ(box->snapshot().Reason, kReasonRateLimited);
}

TEST_F(LinkDaemonTest, RefusalsThatDropTheLease) {
  struct Case {
    const char* name;
    FakeCloud::Answer answer;
    const char* reason;
    base::Duration wait;
  };
  const std::vector<Case> cases = {
      {"suspended", FakeCloud::RelayRefusal(403, "host_suspended"), kReasonHostSuspended, 60 * kS},
      {"unauthorized", FakeCloud::RelayRefusal(401, ""), kReasonUnauthorized, 1 * kS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int leases = cloud.LeaseRequests();
    cloud.PushRegistrationAnswer(c.answer);
    auto d = Start(LeaseConfig());
    ASSERT_EQ(NextSleep(), c.wait);
    EXPECT_EQ(box->snapshot().State, kStateRejected);
    EXPECT_EQ(box->snapshot().Reason, c.reason);
    clock.Advance(c.wait);
    ASSERT_TRUE(cloud.NextLink());
    EXPECT_EQ(cloud.LeaseRequests(), leases + 2) << "a fresh lease for the next registration";
    EXPECT_FALSE(d->stop(base::Background()));
  }
}

TEST_F(LinkDaemonTest, AnUnusableIdentityIsRetriedEveryMinute) {
  ASSERT_EQ(::mkdir((dir.path() + "/e2e_identity.json").c_str(), 0700), 0);
  auto d = Start(LeaseConfig());
  ASSERT_EQ(NextSleep(), 60 * kS);
  EXPECT_EQ(box->snapshot().State, kStateInternalError);
  EXPECT_EQ(box->snapshot().Reason, kReasonIdentityError);
  EXPECT_FALSE(box->snapshot().LastIdentityError.empty());
  clock.Advance(60 * kS);
  ASSERT_EQ(NextSleep(), 60 * kS);
  EXPECT_EQ(cloud.LeaseRequests(), 0);
}

TEST_F(LinkDaemonTest, LeaseRefusals) {
  struct Case {
    const char* name;
    FakeCloud::Answer answer;
    base::Duration since_configured;
    const char* state;
    const char* reason;
    base::Duration wait;  // zero: no retry at all
  };
  const std::vector<Case> cases = {
      {"not bound yet", FakeCloud::LeaseRefusal(403, "host_not_bound"), 5 * base::Minute, kStateRejected,
       kReasonHostNotBound, 3 * kS},
      {"never bound", FakeCloud::LeaseRefusal(403, "host_not_bound"), 20 * base::Minute, kStateRejected,
       kReasonHostNotBound, base::Duration(0)},
      {"busy", FakeCloud::LeaseRefusal(429, "slow_down"), base::Duration(0), kStateReconnecting,
       kReasonAccountAPIUnreachable, 1 * kS},
      {"server error", FakeCloud::Answer{502, "<html>", {}}, base::Duration(0), kStateReconnecting,
       kReasonAccountAPIUnreachable, 1 * kS},
      {"account unavailable", FakeCloud::LeaseRefusal(403, "account_unavailable"), base::Duration(0), kStateRejected,
       kReasonAccountUnavailable, 60 * kS},
      {"other refusal", FakeCloud::LeaseRefusal(403, "nope"), base::Duration(0), kStateRejected, kReasonLeaseRejected,
       60 * kS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.PushLeaseAnswer(c.answer);
    auto d = Start(LeaseConfig(c.since_configured));
    if (c.wait == base::Duration(0)) {
      ASSERT_TRUE(sink.WaitLines({"relay lease rejected; not retrying until relay is turned on again or the server "
                                  "restarts",
                                  "reason=host_not_bound", "site=global"}));
    } else {
      ASSERT_EQ(NextSleep(), c.wait);
    }
    EXPECT_EQ(box->snapshot().State, c.state);
    EXPECT_EQ(box->snapshot().Reason, c.reason);
    EXPECT_FALSE(d->stop(base::Background()));
    EXPECT_EQ(sleeps.TryRecv(), std::nullopt);
  }

  // A site without an account service: final.
  Config unconfigured;
  unconfigured.Site = "cn";
  if (!BuiltinSites().AccountAPIURL("cn").ok()) {
    auto d = Start(unconfigured);
    ASSERT_TRUE(sink.WaitLines({"relay lease rejected", "reason=cloud_unconfigured"}));
    EXPECT_EQ(box->snapshot().Reason, kReasonCloudUnconfigured);
  }
}

TEST_F(LinkDaemonTest, AFailedRenewalRegistersWithTheCurrentLease) {
  auto d = Start(LeaseConfig());
  std::shared_ptr<FakeRelayLink> link = Registered(1);
  ASSERT_TRUE(link);
  for (int i = 0; i < 8; ++i) cloud.PushLeaseAnswer(FakeCloud::Answer{503, "", {}});
  // Past the renewal time (half of the hour), not past the expiry.
  clock.Advance(31 * base::Minute);
  ASSERT_TRUE(sink.WaitLines({"relay lease renewal failed", "retry_in=1s"}));
  link->Close();
  ASSERT_EQ(NextSleep(), 1 * kS);
  clock.Advance(1 * kS);
  ASSERT_TRUE(sink.WaitLines({"relay lease renewal failed; using the current lease"}));
  std::shared_ptr<FakeRelayLink> again = cloud.NextLink();
  ASSERT_TRUE(again) << "registered with the lease it had";
  EXPECT_EQ(cloud.Registrations(), 2);
}

TEST_F(LinkDaemonTest, ALinkThatDropsBeforeTheAcknowledgementIsNeverRegistered) {
  cloud.autoAck = false;
  auto d = Start(LeaseConfig());
  std::shared_ptr<FakeRelayLink> link = cloud.NextLink();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->NextControl().ok());
  EXPECT_EQ(box->snapshot().State, kStateConnecting);
  link->Close();
  ASSERT_EQ(NextSleep(), 1 * kS);
  EXPECT_EQ(box->snapshot().State, kStateReconnecting);
  EXPECT_TRUE(sink.Matching({"relay agent registered"}).empty());
}

TEST_F(LinkDaemonTest, AnAcknowledgementOfAVersionNeverSentClosesTheLink) {
  cloud.autoAck = false;
  auto d = Start(LeaseConfig());
  std::shared_ptr<FakeRelayLink> link = cloud.NextLink();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->NextControl().ok());
  wire::RelayControlDown ack;
  ack.mutable_allowlist_ack()->set_version(5);
  ASSERT_FALSE(link->SendControl(ack.SerializeAsString()));
  link->Closed().Wait();
  ASSERT_TRUE(sink.WaitLines(
      {"relay allowlist control stream failed; closing link", "relayagent: invalid control message: unexpected reply"}));
  EXPECT_EQ(NextSleep(), 1 * kS);
}

TEST_F(LinkDaemonTest, StopEndsAnIdleLinkAndTimesOutOnAHungMainTask) {
  auto idle = Start(LeaseConfig());
  std::shared_ptr<FakeRelayLink> link = Registered(1);
  ASSERT_TRUE(link);
  EXPECT_FALSE(idle->stop(base::Background()));
  link->Closed().Wait();

  // A main task that ignores its context.
  hangSleeps.store(true);
  cloud.PushRegistrationAnswer(FakeCloud::RelayRefusal(503, ""));
  auto hung = Start(LeaseConfig());
  hanging.Wait();
  EXPECT_EQ(box->snapshot().State, kStateReconnecting);
  base::Error stopped;
  std::thread stopper([&] { stopped = hung->stop(base::Background()); });
  clock.BlockUntil(1);
  clock.Advance(3 * kS);
  clock.BlockUntil(1);
  clock.Advance(1 * kS);
  stopper.join();
  EXPECT_EQ(stopped, ErrDaemonStopTimedOut);
  hang.Fire();
}

TEST_F(LinkDaemonTest, ADetachedDaemonWritesNoState) {
  base::Signal release, arrived;
  cloud.onRegistration = [&] {
    arrived.Fire();
    release.Wait();
  };
  cloud.PushRegistrationAnswer(FakeCloud::RelayRefusal(503, ""));
  auto d = Start(LeaseConfig());
  arrived.Wait();
  const relayagent::Status before = box->snapshot();
  EXPECT_EQ(before.State, kStateConnecting);
  d->detach();
  release.Fire();
  ASSERT_EQ(NextSleep(), 1 * kS);
  EXPECT_EQ(box->snapshot().State, kStateConnecting);
  EXPECT_EQ(box->snapshot().Reason, before.Reason);
}

// A phone's WebSocket to "/e2e" through a stream the relay opened.
std::shared_ptr<netadapter::WsConn> DialThroughRelay(FakeRelayLink& link) {
  base::Result<std::unique_ptr<yamux::Stream>> stream = link.OpenStream();
  EXPECT_TRUE(stream.ok());
  if (!stream.ok()) return nullptr;
  auto held = std::make_shared<std::unique_ptr<netadapter::Conn>>(std::move(*stream));
  netadapter::WsDialOptions o;
  o.dial.conn = [held]() -> base::Result<std::unique_ptr<netadapter::Conn>> { return std::move(*held); };
  base::Result<std::shared_ptr<netadapter::WsConn>> ws = netadapter::DialWebSocket("ws://relay/e2e", o);
  EXPECT_TRUE(ws.ok()) << ws.error().Message();
  return ws.ok() ? *ws : nullptr;
}

TEST_F(LinkDaemonTest, APhoneReachesTheRoutesThroughTheRelay) {
  auto d = Start(LeaseConfig());
  std::shared_ptr<FakeRelayLink> link = Registered(1);
  ASSERT_TRUE(link);

  std::shared_ptr<netadapter::WsConn> ws = DialThroughRelay(*link);
  ASSERT_TRUE(ws);
  base::Result<e2eidentity::Identity> id = e2eidentity::NewStore(dir.path() + "/e2e_identity.json").Load();
  ASSERT_TRUE(id.ok());
  corvanta::testing::E2EPhone phone(std::string(32, '\x07'), std::string(16, '\x01'));
  ASSERT_FALSE(ws->WriteMessage(netadapter::MessageType::kBinary,
                                phone.Hello(id->Fingerprint, {"auth_capability_v1", "terminal_ws_capability_v1"})));
  base::Result<netadapter::WsMessage> hello = ws->ReadMessage();
  ASSERT_TRUE(hello.ok());
  ASSERT_FALSE(phone.Finish(hello->data));
  auto send = [&](uint64_t stream_id, const e2eproto::LogicalFrame& f) {
    base::Result<std::string> c = e2eproto::EncodeLogicalFrame(f, e2eproto::kDirectionClientToServer);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(ws->WriteMessage(netadapter::MessageType::kBinary, phone.Seal(e2eproto::kKindLogical, stream_id, *c)));
  };
  auto next = [&]() -> base::Result<e2eproto::LogicalFrame> {
    for (;;) {
      base::Result<netadapter::WsMessage> m = ws->ReadMessage();
      if (!m.ok()) return m.error();
      base::Result<corvanta::testing::E2EPhone::Opened> o = phone.Open(m->data);
      if (!o.ok()) return o.error();
      if (o->kind != e2eproto::kKindLogical) continue;
      return e2eproto::DecodeLogicalFrame(o->plaintext, e2eproto::kDirectionServerToClient);
    }
  };
  send(1, testsupport::FakeDeviceAuth());
  base::Result<e2eproto::LogicalFrame> authed = next();
  ASSERT_TRUE(authed.ok()) << authed.error().Message();
  EXPECT_EQ(authed->Metadata.Status, 200);
  EXPECT_TRUE(Eventually([&] { return sessions->Active() == 1; }));

  e2eproto::LogicalFrame get;
  get.Metadata.Type = e2eproto::E2ELogicalType::kHTTPRequest;
  get.Metadata.Id = "r1";
  get.Metadata.Method = "GET";
  get.Metadata.Path = "/v3/api/sessions";
  send(3, get);
  base::Result<e2eproto::LogicalFrame> answer = next();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->Metadata.Type, e2eproto::E2ELogicalType::kHTTPResponse);
  EXPECT_EQ(answer->Metadata.Status, 200);
  EXPECT_EQ(routed.Recv(), "/v3/api/sessions");

  // Plain requests through the relay reach nothing but "/e2e".
  base::Result<std::unique_ptr<yamux::Stream>> plain = link->OpenStream();
  ASSERT_TRUE(plain.ok());
  auto held = std::make_shared<std::unique_ptr<netadapter::Conn>>(std::move(*plain));
  netadapter::ClientOptions co;
  co.dial.conn = [held]() -> base::Result<std::unique_ptr<netadapter::Conn>> { return std::move(*held); };
  netadapter::HttpClient client(co);
  netadapter::ClientRequest req;
  req.url = "http://relay/v3/api/sessions";
  base::Result<netadapter::ClientResponse> resp = client.Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 404);

  ws->Close();
  EXPECT_FALSE(d->stop(base::Background()));
}

TEST_F(LinkDaemonTest, TheAllowListFollowsTheRegistry) {
  const std::string a(32, 'a'), b(32, 'b');
  devices->Set({a});
  auto d = Start(LeaseConfig());
  std::shared_ptr<FakeRelayLink> link = Registered(1);
  ASSERT_TRUE(link);
  wire::RelayControlUp up;
  ASSERT_TRUE(up.ParseFromString(*link->NextControl()));
  ASSERT_TRUE(up.has_allowlist_full());
  EXPECT_EQ(up.allowlist_full().version(), 1u);
  EXPECT_EQ(std::vector<std::string>(up.allowlist_full().device_ids().begin(), up.allowlist_full().device_ids().end()),
            std::vector<std::string>{a});

  devices->Set({a, b});
  ASSERT_TRUE(up.ParseFromString(*link->NextControl()));
  ASSERT_TRUE(up.has_allowlist_delta());
  EXPECT_EQ(up.allowlist_delta().base_version(), 1u);
  EXPECT_EQ(up.allowlist_delta().version(), 2u);
  ASSERT_EQ(up.allowlist_delta().added_device_ids_size(), 1);
  EXPECT_EQ(up.allowlist_delta().added_device_ids(0), b);
  EXPECT_EQ(up.allowlist_delta().removed_device_ids_size(), 0);

  devices->Set({b});
  ASSERT_TRUE(up.ParseFromString(*link->NextControl()));
  ASSERT_TRUE(up.has_allowlist_delta());
  EXPECT_EQ(up.allowlist_delta().version(), 3u);
  ASSERT_EQ(up.allowlist_delta().removed_device_ids_size(), 1);
  EXPECT_EQ(up.allowlist_delta().removed_device_ids(0), a);
}

// The notification transport, through an agent whose daemon is this test's.
class NotifyTransportTest : public LinkDaemonTest {
 protected:
  void SetUp() override {
    Config cfg = LeaseConfig();
    ASSERT_FALSE(SaveConfig(dir.path() + "/relay.json", cfg));
    AgentOptions o;
    o.ConfigPath = dir.path() + "/relay.json";
    o.IdentityPath = dir.path() + "/e2e_identity.json";
    o.RegistrationIdentityPath = dir.path() + "/relay_registration_identity.json";
    o.Authenticator = authn;
    o.Logger = logger;
    o.Sessions = sessions;
    agentSeams seams;
    seams.clock = &clock;
    seams.newDaemon = [this](daemonParams p) {
      auto d = std::make_shared<daemonInstance>(std::move(p));
      Prepare(*d);
      return d;
    };
    agent = std::make_unique<Agent>(o, seams);
    cloud.notify = [this](const std::string& request) -> std::optional<std::string> {
      (void)requests.TrySend(request);
      std::optional<std::string> answer;
      {
        std::lock_guard lock(mu);
        if (!answers.empty()) {
          answer = answers.front();
          answers.pop_front();
        }
      }
      if (answer && *answer == "hold") {
        release.Wait();
        return std::nullopt;
      }
      return answer;
    };
  }
  void TearDown() override {
    release.Fire();
    agent.reset();
    LinkDaemonTest::TearDown();
  }
  void Answer(std::string json) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(json));
  }
  // Starts the agent and waits for the probe of the first link.
  std::shared_ptr<FakeRelayLink> Linked() {
    EXPECT_FALSE(agent->Start(base::Background(), routes));
    std::shared_ptr<FakeRelayLink> link = Registered(1);
    EXPECT_TRUE(Eventually([&] { return agent->RelayPushProviders().has_value(); }));
    return link;
  }
  std::shared_ptr<testcodec::Request> Request(std::string_view schema, std::string id = "req-1") {
    auto r = std::make_shared<testcodec::Request>();
    r->schema = std::string(schema);
    r->id = std::move(id);
    return r;
  }

  std::unique_ptr<Agent> agent;
  std::mutex mu;
  std::deque<std::string> answers;
  base::Chan<std::string> requests{64};
  base::Signal release;
};

TEST_F(NotifyTransportTest, SendsOnTheLinkAndFallsBackFromVersionTwoToOne) {
  EXPECT_EQ(agent->SendNotification(base::Background(), Request(kNotifySchemaV2)).error(), ErrNotifyUnavailable);
  std::shared_ptr<FakeRelayLink> link = Linked();
  ASSERT_TRUE(link);
  EXPECT_EQ(agent->RelayPushProviders(), (std::vector<std::string>{"apns", "fcm"}));
  EXPECT_TRUE(agent->SupportsNotifySchema(kNotifySchemaV4));
  EXPECT_FALSE(agent->SupportsNotifySchema("corvanta.server-relay-notify.v5"));

  Answer(testcodec::ResponseJSON(kNotifySchemaV2, "req-1", "delivered"));
  base::Result<NotifyResponse> r = agent->SendNotification(base::Background(), Request(kNotifySchemaV2));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, "delivered");
  EXPECT_EQ(link->NotifyStreams(), 1);
  EXPECT_NE(requests.Recv()->find(R"("schema_version":"corvanta.server-relay-notify.v2")"), std::string::npos);

  // Version 2 refused for its schema: sent once more as version 1.
  Answer(testcodec::ResponseJSON(kNotifySchemaV2, "req-1", "rejected", "schema_version_unsupported"));
  Answer(testcodec::ResponseJSON(kNotifySchemaV1, "req-1", "delivered"));
  r = agent->SendNotification(base::Background(), Request(kNotifySchemaV2));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->SchemaVersion, kNotifySchemaV1);
  (void)requests.Recv();
  EXPECT_NE(requests.Recv()->find(R"("schema_version":"corvanta.server-relay-notify.v1")"), std::string::npos);

  // Version 3 refused the same way: the refusal is the answer.
  auto v3 = Request(kNotifySchemaV3);
  v3->badge = 2;
  Answer(testcodec::ResponseJSON(kNotifySchemaV2, "req-1", "rejected", "schema_version_rejected"));
  r = agent->SendNotification(base::Background(), v3);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, "rejected");
  EXPECT_EQ(link->NotifyStreams(), 4);
}

TEST_F(NotifyTransportTest, MismatchedAnswersAreRetriedOnce) {
  std::shared_ptr<FakeRelayLink> link = Linked();
  ASSERT_TRUE(link);
  Answer(testcodec::ResponseJSON(kNotifySchemaV2, "other", "delivered"));
  Answer(testcodec::ResponseJSON(kNotifySchemaV2, "req-1", "delivered"));
  base::Result<NotifyResponse> r = agent->SendNotification(base::Background(), Request(kNotifySchemaV2));
  ASSERT_TRUE(r.ok()) << r.error().Message();

  Answer(testcodec::ResponseJSON(kNotifySchemaV2, "other", "delivered"));
  Answer(testcodec::ResponseJSON(kNotifySchemaV2, "other", "delivered"));
  r = agent->SendNotification(base::Background(), Request(kNotifySchemaV2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "send relay notification: relay notify response request id mismatch");
  EXPECT_TRUE(base::Is(r.error(), ErrNotifyRequestIDMismatch));

  Answer(testcodec::ResponseJSON(kNotifySchemaV1, "req-1", "delivered"));
  Answer(testcodec::ResponseJSON(kNotifySchemaV3, "req-1", "retryable"));
  r = agent->SendNotification(base::Background(), Request(kNotifySchemaV2));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrNotifySchemaMismatch)) << r.error().Message();

  // An empty frame: a framing failure, tried twice.
  Answer("");
  Answer("");
  r = agent->SendNotification(base::Background(), Request(kNotifySchemaV2));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("send relay notification: ")) << r.error().Message();
  EXPECT_EQ(link->NotifyStreams(), 8);

  // A caller that gives up during the first attempt gets no second one.
  Answer("hold");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<NotifyResponse> held = ErrNotifyUnavailable;
  std::thread sender([&, c = ctx] { held = agent->SendNotification(c, Request(kNotifySchemaV2)); });
  ASSERT_TRUE(cloud.WaitUntil([&] { return link->NotifyStreams() == 9; }));
  cancel();
  sender.join();
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(link->NotifyStreams(), 9);
}

TEST_F(NotifyTransportTest, TheCapabilityBelongsToItsLink) {
  cloud.PushHealthAnswer({200, R"({"status":"ok","notify_schema_versions":["corvanta.server-relay-notify.v2"],)"
                               R"("notify_providers":[]})",
                          {}});
  std::shared_ptr<FakeRelayLink> first = Linked();
  ASSERT_TRUE(first);
  EXPECT_EQ(agent->RelayPushProviders(), std::vector<std::string>{}) << "an empty list is known";
  EXPECT_TRUE(agent->SupportsNotifySchema(kNotifySchemaV2));

  // The next link's relay is down for its three probes.
  for (int i = 0; i < 3; ++i) cloud.PushHealthAnswer({503, "", {}});
  first->Close();
  const base::Duration wait = NextSleep();
  clock.Advance(wait);
  std::shared_ptr<FakeRelayLink> second = cloud.NextLink();
  ASSERT_TRUE(second);
  ASSERT_TRUE(sink.WaitLines({"relay notify capability probe failed", "attempt=1", "relay health returned HTTP 503"}));
  EXPECT_FALSE(agent->SupportsNotifySchema(kNotifySchemaV2));
  EXPECT_EQ(agent->RelayPushProviders(), std::nullopt);
  ASSERT_EQ(NextSleep(), kNotifyProbePause);
  clock.Advance(kNotifyProbePause);
  ASSERT_TRUE(sink.WaitLines({"relay notify capability probe failed", "attempt=2"}));
  ASSERT_EQ(NextSleep(), kNotifyProbePause);
  clock.Advance(kNotifyProbePause);
  ASSERT_TRUE(sink.WaitLines({"relay notify capability probe failed", "attempt=3"}));
  EXPECT_EQ(cloud.HealthRequests(), 4);
  EXPECT_FALSE(agent->SupportsNotifySchema(kNotifySchemaV2));
}

TEST(NotifyTransport, HealthDocumentsAndStreamDeadlines) {
  base::Result<notifyHealth> h = parseNotifyHealth(R"({"status":"ok","notify_schema_versions":["a","b"]})");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->versions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h->providers, std::nullopt);
  h = parseNotifyHealth(R"({"notify_providers":[]})");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->providers, std::vector<std::string>{});
  EXPECT_FALSE(parseNotifyHealth(R"({"notify_providers":[1]})").ok());
  EXPECT_FALSE(parseNotifyHealth(R"({"notify_schema_versions":["a")").ok()) << "a document cut short";

  base::FakeClock clock;
  const base::Time now = clock.Now();
  EXPECT_TRUE(notifyStreamDeadline(now, base::Background()).Equal(now.Add(20 * kS)));
  auto [soon, cancel] = base::WithDeadline(base::WithClock(base::Background(), clock), now.Add(3 * kS));
  EXPECT_TRUE(notifyStreamDeadline(now, soon).Equal(now.Add(3 * kS)));
  cancel();
}

}  // namespace
}  // namespace corvanta::relayagent::detail
