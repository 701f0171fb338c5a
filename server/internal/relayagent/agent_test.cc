// The relay agent with a fake link daemon: which binding runs when, what the
// state shows, and when old daemons are stopped.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/format/format.h"
#include "base/sync/signal.h"
#include "server/internal/applog/writer.h"
#include "server/internal/applog/slog.h"
#include "server/internal/httpcommon/httpcommon.h"
#include "server/internal/relayagent/agent.h"
#include "testing/tempdir.h"

namespace corvanta::relayagent {
namespace agent_test {

constexpr base::Duration kTick = 2 * base::Second;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs nothing; records what the agent does with it. Its stop waits for
// `release` when that is set up.
class FakeDaemon final : public detail::linkDaemon {
 public:
  explicit FakeDaemon(detail::daemonParams p) : linkDaemon(p.cfg), params(std::move(p)) {}

  void start(const base::Context& parent) override {
    startedWith = parent;
    started.Fire();
  }
  base::Error stop(const base::Context&) override {
    stopCalled.Fire();
    if (holdStop) release.Wait();
    ended.Fire();
    return {};
  }
  base::Signal stopped() const override { return ended; }

  detail::daemonParams params;
  base::Context startedWith;
  base::Signal started, stopCalled, ended, release;
  bool holdStop = false;
};

// Keeps the log's lines and announces each.
class WatchedSink final : public applog::Sink {
 public:
  applog::WriteResult Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(data);
    }
    written_.Notify();
    return {data.size(), base::Error()};
  }
  // Lines that contain `text`.
  size_t Count(std::string_view text) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits until `n` lines contain `text`.
  bool AwaitCount(std::string_view text, size_t n) {
    for (;;) {
      const base::Notifier::Observation seen = written_.Observe();
      if (Count(text) >= n) return true;
      if (!seen.changed.WaitFor(30 * base::Second)) return false;
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  base::Notifier written_;
};

class NullHandler final : public netadapter::Handler {
 public:
  void ServeHTTP(netadapter::ResponseWriter&, netadapter::Request&) override {}
};

class RelayAgentTest : public ::testing::Test {
 protected:
  RelayAgentTest() { MakeAgent(); }

  void MakeAgent() {
    AgentOptions o;
    o.ConfigPath = configPath_;
    o.IdentityPath = dir_.Join("state/e2e_identity.json");
    o.RegistrationIdentityPath = dir_.Join("state/relay_registration_identity.json");
    o.Logger = logger_;
    o.PersistStatus = true;
    o.Sessions = sessions_;
    detail::agentSeams seams;
    seams.clock = &clock_;
    seams.newDaemon = [this](detail::daemonParams p) {
      auto d = std::make_shared<FakeDaemon>(std::move(p));
      {
        std::lock_guard lock(mu_);
        daemons_.push_back(d);
      }
      created_.Notify();
      return d;
    };
    agent_ = std::make_unique<Agent>(o, seams);
  }

  base::Error Start() { return agent_->Start(base::Background(), std::make_shared<NullHandler>()); }

  size_t Count() {
    std::lock_guard lock(mu_);
    return daemons_.size();
  }
  // The i-th daemon made, waiting for it when the watcher is still at work.
  std::shared_ptr<FakeDaemon> Daemon(size_t i) {
    for (;;) {
      const base::Notifier::Observation seen = created_.Observe();
      {
        std::lock_guard lock(mu_);
        if (daemons_.size() > i) return daemons_[i];
      }
      if (!seen.changed.WaitFor(30 * base::Second)) return nullptr;
    }
  }
  // Lines of the log that contain `text`.
  size_t LogCount(std::string_view text) { return sink_.Count(text); }
  Config LeaseBinding(std::string site = "global") {
    Config c;
    c.Site = std::move(site);
    c.AccountAPIURL = "https://accounts.example";
    return c;
  }
  // A tick of the watcher, then the outcome it must bring.
  static bool Within(const base::Signal& s) { return s.WaitFor(30 * base::Second); }

  corvanta::testing::TempDir dir_;
  std::string configPath_ = dir_.Join("state/relay.json");
  std::string statusPath_ = dir_.Join("state/relay_status.json");
  base::FakeClock clock_{*base::ParseRFC3339Nano("2026-07-01T10:00:00.25Z")};
  WatchedSink sink_;
  applog::LineLogger line_{sink_, false, clock_};
  std::shared_ptr<applog::StructuredLogger> logger_ = std::make_shared<applog::StructuredLogger>(line_);
  std::shared_ptr<E2ESessionCounter> sessions_ = std::make_shared<E2ESessionCounter>();
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeDaemon>> daemons_;  // guarded by mu_
  base::Notifier created_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(RelayAgentTest, CallsBeforeStartAndStartTwice) {
  EXPECT_EQ(agent_->Configure(base::Background(), LeaseBinding()), ErrAgentNotStarted);
  EXPECT_EQ(agent_->Disable(base::Background()), ErrAgentNotStarted);
  EXPECT_EQ(agent_->Configure(base::Background(), Config{}), ErrRelayIDPattern) << "validation comes first";
  EXPECT_EQ(agent_->Start(base::Background(), nullptr), ErrMuxRequired);
  agent_->Stop();  // not started: nothing

  ASSERT_FALSE(Start());
  EXPECT_EQ(clock_.Pending(), 1u) << "the watcher's ticker";
  ASSERT_FALSE(Start());
  EXPECT_EQ(clock_.Pending(), 1u) << "still one watcher";
  EXPECT_EQ(LogCount("INFO relay agent disabled; no config on disk"), 1u);
  EXPECT_EQ(agent_->Status().State, "disabled");
  EXPECT_EQ(Count(), 0u);
  struct ::stat st {};
  EXPECT_NE(::stat(statusPath_.c_str(), &st), 0) << "no change, no status file";

  agent_->Stop();
  EXPECT_EQ(clock_.Pending(), 0u);
  EXPECT_EQ(agent_->Disable(base::Background()), ErrAgentNotStarted);
}

TEST_F(RelayAgentTest, StartServesTheBindingOnDiskUntilStop) {
  Config binding = LeaseBinding("cn");
  binding.ConfiguredAt = base::Time::Unix(1'700'000'000);
  ASSERT_FALSE(SaveConfig(configPath_, binding));
  ASSERT_FALSE(Start());
  std::shared_ptr<FakeDaemon> d = Daemon(0);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->cfg().sameBinding(binding));
  EXPECT_TRUE(d->started.Fired());
  EXPECT_EQ(d->params.configPath, configPath_);
  EXPECT_EQ(d->params.state->statusPath(), statusPath_);
  EXPECT_EQ(d->params.identity.Path, dir_.Join("state/e2e_identity.json"));
  EXPECT_EQ(d->params.registrationIdentity.Path, dir_.Join("state/relay_registration_identity.json"));
  EXPECT_TRUE(d->params.mux && d->params.auth);
  EXPECT_EQ(d->sessions, sessions_);
  EXPECT_TRUE(d->configChanged);
  d->params.log->Info("probe");
  EXPECT_EQ(LogCount("INFO probe component=relayagent.daemon"), 1u);
  EXPECT_EQ(ReadText(statusPath_), R"({"configured":true,"daemon_state":"connecting"})");

  // A tick with the same binding changes nothing.
  clock_.Advance(kTick);
  clock_.Advance(kTick);
  agent_->Stop();
  EXPECT_EQ(Count(), 1u);
  EXPECT_TRUE(d->detached());
  EXPECT_TRUE(d->stopCalled.Fired());
  EXPECT_TRUE(d->startedWith.Err()) << "the daemon's context ended";
}

TEST_F(RelayAgentTest, ConfigureKeepsARegisteredTargetAndReplacesAnyOther) {
  ASSERT_FALSE(Start());
  ASSERT_FALSE(agent_->Configure(base::Background(), LeaseBinding()));
  std::shared_ptr<FakeDaemon> first = Daemon(0);
  ASSERT_TRUE(first);
  const std::string written = ReadText(configPath_);
  EXPECT_EQ(written, R"({"site":"global","accountapi_url":"https://accounts.example","configured_at":"2026-07-01T10:00:00.25Z"})"
                     "\n");
  EXPECT_EQ(agent_->Status().State, "connecting");

  first->params.state->setWithReason(kStateRegistered, "", kReasonRegistered);
  clock_.Advance(500 * base::Millisecond);
  ASSERT_FALSE(agent_->Configure(base::Background(), LeaseBinding()));
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(ReadText(configPath_), written) << "nothing written";
  EXPECT_FALSE(first->detached());

  first->params.state->setWithReason(kStateReconnecting, "relay gone", kReasonRelayUnreachable);
  ASSERT_FALSE(agent_->Configure(base::Background(), LeaseBinding()));
  std::shared_ptr<FakeDaemon> second = Daemon(1);
  ASSERT_TRUE(second);
  EXPECT_NE(ReadText(configPath_), written);
  EXPECT_TRUE(second->cfg().ConfiguredAt.Equal(clock_.Now()));
  EXPECT_TRUE(first->detached());
  EXPECT_TRUE(Within(first->stopCalled));
  EXPECT_FALSE(second->detached());
  const relayagent::Status s = agent_->Status();
  EXPECT_EQ(s.State, "connecting");
  EXPECT_TRUE(s.Configured);
  EXPECT_EQ(s.Reason, "relay_unreachable") << "kept for the record";
  EXPECT_TRUE(s.LastError.empty());

  // Another target replaces even a registered daemon.
  second->params.state->setWithReason(kStateRegistered, "", kReasonRegistered);
  ASSERT_FALSE(agent_->Configure(base::Background(), LeaseBinding("cn")));
  ASSERT_TRUE(Daemon(2));
  EXPECT_TRUE(Within(second->stopCalled));
}

TEST_F(RelayAgentTest, TheWatcherFollowsTheFileWithinOneTick) {
  Config binding = LeaseBinding();
  binding.ConfiguredAt = base::Time::Unix(1'700'000'000);
  ASSERT_FALSE(SaveConfig(configPath_, binding));
  ASSERT_FALSE(Start());
  std::shared_ptr<FakeDaemon> first = Daemon(0);
  ASSERT_TRUE(first);

  // Another process writes the same target at a new time.
  binding.ConfiguredAt = base::Time::Unix(1'700'000'100);
  ASSERT_FALSE(SaveConfig(configPath_, binding));
  clock_.Advance(kTick);
  std::shared_ptr<FakeDaemon> second = Daemon(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cfg().sameBinding(binding));
  EXPECT_TRUE(Within(first->stopCalled));

  // A daemon whose run ended is replaced by the next tick.
  second->ended.Fire();
  clock_.Advance(kTick);
  std::shared_ptr<FakeDaemon> third = Daemon(2);
  ASSERT_TRUE(third);
  EXPECT_TRUE(Within(second->stopCalled));

  // A daemon that rewrote the file asks for a reload at once.
  binding.Site = "cn";
  ASSERT_FALSE(SaveConfig(configPath_, binding));
  third->configChanged();
  std::shared_ptr<FakeDaemon> fourth = Daemon(3);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->cfg().Site, "cn");
  EXPECT_TRUE(Within(third->stopCalled));
  EXPECT_GE(LogCount("INFO relay config reloaded from disk site=cn"), 1u);

  // The file deleted: disabled, daemon stopped.
  ASSERT_EQ(::unlink(configPath_.c_str()), 0);
  clock_.Advance(kTick);
  ASSERT_TRUE(Within(fourth->stopCalled));
  EXPECT_TRUE(fourth->detached());
  EXPECT_EQ(agent_->Status().State, "disabled");
  EXPECT_FALSE(agent_->Status().Configured);
  EXPECT_EQ(ReadText(statusPath_), R"({"configured":false,"daemon_state":"disabled"})");
  EXPECT_EQ(LogCount("INFO relay config removed; stopping relay daemon"), 1u);
  agent_->Stop();
  EXPECT_EQ(Count(), 4u);
}

TEST_F(RelayAgentTest, AnUnreadableFileAtStartShowsUntilAGoodOneAppears) {
  ASSERT_EQ(::mkdir(dir_.Join("state").c_str(), 0700), 0);
  std::ofstream(configPath_) << "{}";
  ASSERT_FALSE(Start());
  relayagent::Status s = agent_->Status();
  EXPECT_EQ(s.State, "internal_error");
  EXPECT_EQ(s.LastError, "invalid relay config: relay_id must match cvrid_<32 lowercase base32>");
  EXPECT_EQ(LogCount("WARN relay agent config load failed err=\"invalid relay config"), 1u);
  EXPECT_EQ(Count(), 0u);

  // Each failing reload logs again and changes nothing.
  for (int i = 1; i <= 2; ++i) {
    clock_.Advance(kTick);
    ASSERT_TRUE(sink_.AwaitCount("WARN relay agent config reload failed", i));
  }
  EXPECT_EQ(agent_->Status().State, "internal_error");

  ASSERT_FALSE(SaveConfig(configPath_, LeaseBinding()));
  clock_.Advance(kTick);
  ASSERT_TRUE(Daemon(0));
  EXPECT_EQ(agent_->Status().State, "connecting");
  EXPECT_TRUE(agent_->Status().LastError.empty());
}

TEST_F(RelayAgentTest, DisableThroughTheEndToEndChannelWaitsForItsResponse) {
  ASSERT_FALSE(SaveConfig(configPath_, LeaseBinding()));
  ASSERT_FALSE(Start());
  std::shared_ptr<FakeDaemon> first = Daemon(0);
  ASSERT_TRUE(first);

  const base::Context request = httpcommon::WithE2EResponseTracking(base::Background());
  ASSERT_FALSE(agent_->Disable(request));
  EXPECT_NE(::access(configPath_.c_str(), F_OK), 0) << "the file is gone";
  EXPECT_EQ(agent_->Status().State, "disabled");
  EXPECT_TRUE(first->detached());
  EXPECT_FALSE(first->stopCalled.Fired()) << "the link carries the response still";
  EXPECT_EQ(LogCount("INFO relay agent disabled by request"), 1u);
  httpcommon::E2EResponseCompletion(request)();
  EXPECT_TRUE(Within(first->stopCalled));

  // Stop begins a deferred stop at once and waits for it.
  ASSERT_FALSE(agent_->Configure(base::Background(), LeaseBinding()));
  std::shared_ptr<FakeDaemon> second = Daemon(1);
  ASSERT_TRUE(second);
  const base::Context other = httpcommon::WithE2EResponseTracking(base::Background());
  ASSERT_FALSE(agent_->Disable(other));
  EXPECT_FALSE(second->stopCalled.Fired());
  agent_->Stop();
  EXPECT_TRUE(second->ended.Fired());
  httpcommon::E2EResponseCompletion(other)();  // a late response begins nothing new
}

TEST_F(RelayAgentTest, StopWaitsForSlowDaemonStops) {
  ASSERT_FALSE(Start());
  ASSERT_FALSE(agent_->Configure(base::Background(), LeaseBinding()));
  std::shared_ptr<FakeDaemon> first = Daemon(0);
  ASSERT_TRUE(first);
  first->holdStop = true;
  ASSERT_FALSE(agent_->Configure(base::Background(), LeaseBinding("cn")));
  ASSERT_TRUE(Within(first->stopCalled));
  std::thread stopper([&] { agent_->Stop(); });
  EXPECT_FALSE(first->ended.WaitFor(50 * base::Millisecond));
  first->release.Fire();
  stopper.join();
  EXPECT_TRUE(first->ended.Fired());
  EXPECT_TRUE(Daemon(1)->ended.Fired());
}

TEST_F(RelayAgentTest, FailedSaveAndDeleteLeaveTheDaemonRunning) {
  ASSERT_FALSE(Start());
  ASSERT_FALSE(agent_->Configure(base::Background(), LeaseBinding()));
  std::shared_ptr<FakeDaemon> first = Daemon(0);
  ASSERT_TRUE(first);

  // relay.json replaced by a non-empty directory: neither write nor delete works.
  ASSERT_EQ(::unlink(configPath_.c_str()), 0);
  ASSERT_EQ(::mkdir(configPath_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((configPath_ + "/x").c_str(), 0700), 0);
  const base::Error save = agent_->Configure(base::Background(), LeaseBinding("cn"));
  EXPECT_TRUE(save.Message().starts_with("save config: rename: rename ")) << save.Message();
  const relayagent::Status s = agent_->Status();
  EXPECT_EQ(s.State, "internal_error");
  EXPECT_EQ("save config: " + s.LastError, save.Message());
  const base::Error del = agent_->Disable(base::Background());
  EXPECT_TRUE(del.Message().starts_with("delete config: remove " + configPath_ + ": ")) << del.Message();
  EXPECT_EQ(Count(), 1u);
  EXPECT_FALSE(first->detached());
  EXPECT_FALSE(first->stopCalled.Fired());
}

TEST_F(RelayAgentTest, E2EIdentityIsRecordedInTheState) {
  base::Result<e2eidentity::Identity> id = agent_->E2EIdentity(base::Background());
  ASSERT_TRUE(id.ok()) << id.error().Message();
  std::string hex;
  for (unsigned char c : id->Fingerprint) hex += base::Sprintf("%02x", static_cast<int>(c));
  EXPECT_EQ(agent_->Status().E2EIdentityFingerprint, hex);
  EXPECT_EQ(agent_->E2EIdentityStore().Path, dir_.Join("state/e2e_identity.json"));
  EXPECT_EQ(E2EIdentityStoreOf(agent_.get()).Path, agent_->E2EIdentityStore().Path);
  EXPECT_EQ(E2EIdentityStoreOf(nullptr).Path, e2eidentity::DefaultIdentityPath());

  std::ofstream(dir_.Join("state/e2e_identity.json"), std::ios::trunc) << "not an identity";
  base::Result<e2eidentity::Identity> bad = agent_->E2EIdentity(base::Background());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(agent_->Status().E2EIdentityFingerprint.empty());
  EXPECT_EQ(agent_->Status().LastIdentityError, bad.error().Message());
}

}  // namespace agent_test
}  // namespace corvanta::relayagent
