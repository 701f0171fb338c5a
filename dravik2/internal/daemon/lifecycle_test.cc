#include "dravik2/internal/daemon/lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravik2::daemon {
namespace {

std::unique_ptr<Lifecycle> NewAt(const std::vector<std::string_view>& path, bool open_gates = true) {
  std::unique_ptr<Lifecycle> lc = Lifecycle::New(kModeProduction).value();
  if (open_gates) {
    for (std::string_view g : {kGateStorage, kGateSecurity, kGatePrivacy}) EXPECT_TRUE(lc->SetGate(g, true).ok());
  }
  for (std::string_view s : path) EXPECT_TRUE(lc->Transition(s).ok()) << s;
  return lc;
}

TEST(Lifecycle, NewSnapshotIsAValidHealthRecord) {
  EXPECT_EQ(Lifecycle::New("staging").error().Message(), "invalid daemon health state: unknown mode \"staging\"");
  EXPECT_TRUE(base::Is(Lifecycle::New("").error(), ErrInvalidHealthState));

  for (std::string_view mode : {kModeProduction, kModeDisposable}) {
    HealthSnapshot s = (*Lifecycle::New(mode))->Snapshot();
    EXPECT_EQ(s.Revision, 1u);
    EXPECT_EQ(s.State, "new");
    EXPECT_FALSE(s.Ready);
    EXPECT_TRUE(s.Sealed);
    EXPECT_FALSE(s.Gates.Storage || s.Gates.Security || s.Gates.Privacy);
    EXPECT_TRUE(s.ReasonCodes.empty());
    api::v1::Health h = s.Record();
    EXPECT_TRUE(h.Validate().ok()) << h.Validate().Message();
    EXPECT_TRUE(h.MarshalJSON()->ends_with(R"("reason_codes":[]})")) << *h.MarshalJSON();
  }
  HealthSnapshot zero = SnapshotOf(nullptr);
  EXPECT_EQ(zero.Revision, 0u);
  EXPECT_EQ(zero.State, "");
}

TEST(Lifecycle, TransitionTable) {
  const std::vector<std::string_view> states = {kStateNew,       kStateLocked,      kStateSealed,
                                                kStateRecovered, kStateReconciling, kStateReady,
                                                kStateDegraded,  kStateDraining,    kStateStopped};
  // How to reach each state, gates open and (for "degraded") a reason set.
  auto reach = [](std::string_view s) {
    std::vector<std::string_view> path;
    for (std::string_view step : {kStateLocked, kStateSealed, kStateRecovered, kStateReconciling}) {
      if (s == kStateNew) break;
      path.push_back(step);
      if (step == s) break;
    }
    if (s == kStateReady || s == kStateDegraded || s == kStateDraining || s == kStateStopped) {
      path.push_back(s == kStateDegraded ? kStateDegraded : kStateReady);
    }
    if (s == kStateDraining || s == kStateStopped) path.push_back(kStateDraining);
    if (s == kStateStopped) path.push_back(kStateStopped);
    return path;
  };
  const std::vector<std::pair<std::string_view, std::string_view>> allowed = {
      {"new", "locked"},           {"locked", "sealed"},         {"locked", "draining"},    {"sealed", "recovered"},
      {"sealed", "draining"},      {"recovered", "reconciling"}, {"recovered", "draining"}, {"reconciling", "ready"},
      {"reconciling", "degraded"}, {"reconciling", "draining"},  {"ready", "draining"},     {"degraded", "draining"},
      {"draining", "stopped"},
  };
  for (std::string_view from : states) {
    for (std::string_view to : states) {
      SCOPED_TRACE(std::string(from) + " -> " + std::string(to));
      std::unique_ptr<Lifecycle> lc = Lifecycle::New(kModeDisposable).value();
      for (std::string_view g : {kGateStorage, kGateSecurity, kGatePrivacy}) ASSERT_TRUE(lc->SetGate(g, true).ok());
      const bool degraded_path = from == kStateDegraded;
      if (degraded_path) {
        ASSERT_TRUE(lc->SetReason("index_rebuild", true).ok());
      }
      for (std::string_view s : reach(from)) ASSERT_TRUE(lc->Transition(s).ok()) << s;
      ASSERT_EQ(lc->Snapshot().State, from);
      // Guards aside: a reason only for "degraded", none for "ready".
      if (to == kStateDegraded && !degraded_path) {
        ASSERT_TRUE(lc->SetReason("late", true).ok());
      }
      if (to == kStateReady && degraded_path) {
        ASSERT_TRUE(lc->SetReason("index_rebuild", false).ok());
      }
      const uint64_t revision = lc->Snapshot().Revision;
      base::Error err = lc->Transition(to);
      bool ok = std::find(allowed.begin(), allowed.end(), std::make_pair(from, to)) != allowed.end();
      if (ok) {
        EXPECT_TRUE(err.ok()) << err.Message();
        EXPECT_EQ(lc->Snapshot().State, to);
        EXPECT_EQ(lc->Snapshot().Revision, revision + 1);
      } else {
        EXPECT_EQ(err.Message(),
                  "invalid daemon lifecycle transition: " + std::string(from) + " -> " + std::string(to));
        EXPECT_TRUE(base::Is(err, ErrInvalidTransition));
        EXPECT_EQ(lc->Snapshot().State, from);
        EXPECT_EQ(lc->Snapshot().Revision, revision);
      }
    }
  }
}

TEST(Lifecycle, GateAndReasonGuards) {
  std::unique_ptr<Lifecycle> lc = NewAt({kStateLocked, kStateSealed}, false);
  ASSERT_TRUE(lc->SetGate(kGateStorage, true).ok());
  ASSERT_TRUE(lc->SetGate(kGatePrivacy, true).ok());
  uint64_t revision = lc->Snapshot().Revision;
  base::Error err = lc->Transition(kStateRecovered);
  EXPECT_EQ(err.Message(), "daemon restore gate is closed: storage=true security=false privacy=true");
  EXPECT_TRUE(base::Is(err, ErrRestoreGateClosed));
  EXPECT_EQ(lc->Snapshot().State, "sealed");
  EXPECT_EQ(lc->Snapshot().Revision, revision);

  EXPECT_EQ(lc->SetGate("network", true).Message(), "invalid daemon health state: unknown gate \"network\"");
  EXPECT_EQ(lc->SetReason("", true).Message(), "invalid daemon health state: empty reason code");
  EXPECT_EQ(lc->Snapshot().Revision, revision);

  ASSERT_TRUE(lc->SetGate(kGateSecurity, true).ok());
  ASSERT_TRUE(lc->Transition(kStateRecovered).ok());
  ASSERT_TRUE(lc->Transition(kStateReconciling).ok());
  ASSERT_TRUE(lc->SetReason("schema_upgrade", true).ok());
  EXPECT_EQ(lc->Transition(kStateReady).Message(), "invalid daemon health state: ready state has active reason codes");
  ASSERT_TRUE(lc->Transition(kStateDegraded).ok());
  HealthSnapshot s = lc->Snapshot();
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.ReasonCodes, std::vector<std::string>{"schema_upgrade"});
  EXPECT_TRUE(s.Record().Validate().ok());

  // The revision moves even when the set does not change.
  revision = lc->Snapshot().Revision;
  ASSERT_TRUE(lc->SetReason("absent", false).ok());
  EXPECT_EQ(lc->Snapshot().Revision, revision + 1);

  std::unique_ptr<Lifecycle> empty = NewAt({kStateLocked, kStateSealed, kStateRecovered, kStateReconciling});
  EXPECT_EQ(empty->Transition(kStateDegraded).Message(),
            "invalid daemon health state: degraded state requires a reason code");

  // Closing a gate while ready leaves the state but seals the snapshot.
  std::unique_ptr<Lifecycle> ready =
      NewAt({kStateLocked, kStateSealed, kStateRecovered, kStateReconciling, kStateReady});
  ASSERT_TRUE(ready->Snapshot().Ready);
  ASSERT_TRUE(ready->SetGate(kGatePrivacy, false).ok());
  EXPECT_EQ(ready->Snapshot().State, "ready");
  EXPECT_FALSE(ready->Snapshot().Ready);
  EXPECT_TRUE(ready->Snapshot().Sealed);
  EXPECT_TRUE(ready->Snapshot().Record().Validate().ok());
}

TEST(RunShutdown, RunsEveryStepInOrderAndJoinsFailures) {
  std::vector<std::string> ran;
  auto step = [&](std::string name, base::Error result = {}) {
    return [&ran, name, result](const base::Context&) {
      ran.push_back(name);
      return result;
    };
  };
  ShutdownSteps steps;
  steps.StopScheduling = step("stop");
  steps.InvalidateIngress = step("ingress");
  steps.DrainCommittedWork = step("drain");
  steps.Checkpoint = step("checkpoint", base::New("wal busy"));
  steps.CloseDatabase = step("close");
  steps.ReleaseStateLock = step("state lock", base::New("unlock failed"));
  steps.ReleaseLifecycleLease = step("lease");

  std::unique_ptr<Lifecycle> fresh = Lifecycle::New(kModeProduction).value();
  EXPECT_EQ(RunShutdown(base::Context(), fresh.get(), steps).Message(),
            "shutdown daemon: invalid daemon lifecycle transition: new -> draining");
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(RunShutdown(base::Context(), nullptr, steps).Message(),
            "shutdown daemon: invalid daemon lifecycle transition: nil lifecycle");

  std::unique_ptr<Lifecycle> lc = NewAt({kStateLocked, kStateSealed});
  base::Error err = RunShutdown(base::Context(), lc.get(), steps);
  EXPECT_EQ(err.Message(), "checkpoint: wal busy\nrelease state lock: unlock failed");
  EXPECT_EQ(ran, (std::vector<std::string>{"stop", "ingress", "drain", "checkpoint", "close", "state lock", "lease"}));
  EXPECT_EQ(lc->Snapshot().State, "stopped");

  ran.clear();
  base::Error again = RunShutdown(base::Context(), lc.get(), steps);
  EXPECT_EQ(again.Message(), "shutdown daemon: invalid daemon lifecycle transition: stopped -> draining");
  EXPECT_TRUE(base::Is(again, ErrInvalidTransition));
  EXPECT_TRUE(ran.empty());

  // Absent steps are skipped; nothing failing gives no error.
  std::unique_ptr<Lifecycle> quiet = NewAt({kStateLocked});
  ShutdownSteps only_close;
  only_close.CloseDatabase = step("close");
  EXPECT_TRUE(RunShutdown(base::Context(), quiet.get(), only_close).ok());
  EXPECT_EQ(ran, std::vector<std::string>{"close"});
}

}  // namespace
}  // namespace dravik2::daemon
