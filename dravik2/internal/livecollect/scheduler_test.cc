#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/sync/chan.h"
#include "base/sync/timer.h"
#include "dravik2/internal/livecollect/livecollect.h"

namespace dravik2::livecollect {
namespace {

using ScanFn = std::function<base::Result<Result>(const base::Context&, base::Time)>;

// A source whose scans run a function of the test; counts its completions
// and its Close.
class FakeSource : public Source, public ScanCompleter, public Closer {
 public:
  FakeSource(std::string name, ScanFn scan) : name_(std::move(name)), scan_(std::move(scan)) {}
  std::string Name() const override { return name_; }
  base::Result<Result> Scan(const base::Context& ctx, base::Time at) override {
    ++scans;
    return scan_(ctx, at);
  }
  void CompleteScan(const base::Error&) override { ++completed; }
  base::Error Close() override {
    ++closed;
    return base::New("ignored");
  }

  std::atomic<int> scans{0}, completed{0}, closed{0};

 private:
  std::string name_;
  ScanFn scan_;
};

struct Recorded {
  std::string source;
  base::Time at;
  bool partial = false;
  bool snapshot_applied = false;
  base::Error err;
};

struct Applied {
  base::Time at;
  Result result;
};

// Waits in real time for what a scheduler task delivers; the fake clock alone
// decides when scans happen.
template <class T>
T Next(const base::Chan<T>& c) {
  base::Signal gave_up;
  base::Timer t = base::AfterFunc(base::RealClock(), base::Second * 20, [gave_up] { gave_up.Fire(); });
  std::optional<T> v = c.RecvUntil(gave_up);
  t.Stop();
  if (!v) throw std::runtime_error("nothing delivered within 20 s");
  return std::move(*v);
}

ScanFn Returns(Result r) {
  return [r](const base::Context&, base::Time) -> base::Result<Result> { return r; };
}

api::v1::Observation Obs(std::string sid, std::string runtime, std::string kind) {
  api::v1::Observation o;
  o.AgentKind = "claude";
  o.AgentSessionID = std::move(sid);
  o.RuntimeID = std::move(runtime);
  o.EventKind = std::move(kind);
  return o;
}

RuntimeRef Runtime(std::string sid, std::string rid) { return RuntimeRef{std::move(sid), std::move(rid), "", "", ""}; }

// A scheduler over the test's sources with recording apply and record
// functions. The apply function reports a snapshot applied exactly when the
// result has one, unless `apply_flag` says otherwise.
class Harness {
 public:
  explicit Harness(base::Time start = base::Time::Unix(1'700'000'000)) : clock(start) {}
  ~Harness() { Close(); }

  base::Error Run(std::vector<std::shared_ptr<Source>> sources) {
    auto s = Start(
        std::move(sources),
        [this](const base::Context&, const std::string&, base::Time at, const Result& r) {
          (void)applied.TrySend({at, r});
          return std::pair<bool, base::Error>(apply_flag ? *apply_flag : r.RuntimeSnapshot.has_value(), nullptr);
        },
        [this](const base::Context&, const std::string& source, base::Time at, bool partial, bool snap,
               const base::Error& err) {
          (void)recorded.TrySend({source, at, partial, snap, err});
          return record_err;
        },
        &clock, [this](const std::string& source) { (void)failures.TrySend(source); });
    if (!s.ok()) return s.error();
    sched = std::move(*s);
    return {};
  }
  void Close() {
    if (sched) sched->Close();
  }

  base::FakeClock clock;
  std::optional<bool> apply_flag;
  base::Error record_err;
  base::Chan<Applied> applied{64};
  base::Chan<Recorded> recorded{64};
  base::Chan<std::string> failures{64};
  std::unique_ptr<Scheduler> sched;
};

TEST(SchedulerTest, ScanTimeIsTheClockInUTCWholeMilliseconds) {
  // 2023-11-14T12:00:00.123456789Z
  Harness h(base::Time::Unix(1'699'963'200, 123'456'789));
  auto src = std::make_shared<FakeSource>("claude", Returns({}));
  ASSERT_FALSE(h.Run({src}));
  Recorded r = Next(h.recorded);
  EXPECT_EQ(r.source, "claude");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.at.FormatRFC3339Nano(), "2023-11-14T12:00:00.123Z");
  EXPECT_EQ(r.at.zone(), base::Time::Zone::kUTC);
  EXPECT_EQ(Next(h.applied).at.UnixNanoseconds(), r.at.UnixNanoseconds());
  h.Close();
  std::vector<Status> st = h.sched->Status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].Source, "claude");
  EXPECT_TRUE(st[0].LastAttemptAt.Equal(r.at));
  EXPECT_TRUE(st[0].LastSuccessAt.Equal(r.at));
  EXPECT_FALSE(st[0].Partial || st[0].Failed);
  EXPECT_EQ(src->completed, 1);
}

TEST(SchedulerTest, ZeroClockReadingFailsTheSourceWithoutScanningOrRecording) {
  Harness h{base::Time()};
  auto src = std::make_shared<FakeSource>("claude", Returns({}));
  ASSERT_FALSE(h.Run({src}));
  EXPECT_EQ(Next(h.failures), "claude");
  h.Close();
  EXPECT_EQ(src->scans, 0);
  EXPECT_EQ(h.recorded.Len(), 0u);
  EXPECT_EQ(h.applied.Len(), 0u);
  std::vector<Status> st = h.sched->Status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_TRUE(st[0].Failed);
  EXPECT_TRUE(st[0].LastSuccessAt.IsZero());
}

TEST(SchedulerTest, ResultLimits) {
  struct Case {
    const char* name;
    size_t observations, details;
    const char* want;  // null: applied
  };
  const Case cases[] = {
      {"2,000 observations and details", 2000, 2000, nullptr},
      {"2,001 observations", 2001, 0, "live collection result exceeded limit"},
      {"2,001 detail updates", 0, 2001, "live collection detail result exceeded limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result res;
    res.Observations.assign(c.observations, Obs("s", "r", "unknown"));
    res.DetailUpdates.resize(c.details);
    Harness h;
    ASSERT_FALSE(h.Run({std::make_shared<FakeSource>("s", Returns(res))}));
    Recorded r = Next(h.recorded);
    h.Close();
    if (c.want == nullptr) {
      EXPECT_FALSE(r.err);
      EXPECT_EQ(h.applied.Len(), 1u);
    } else {
      EXPECT_EQ(r.err.Message(), c.want);
      EXPECT_EQ(h.applied.Len(), 0u);
    }
  }
}

TEST(SchedulerTest, SnapshotIsAppliedOnlyWhenEveryRuntimeHasStateEvidence) {
  Result res;
  res.RuntimeSnapshot = RuntimeSnapshot{"claude", std::vector<RuntimeRef>{Runtime("A", "ra"), Runtime("B", "rb")}, {}};
  res.Observations = {Obs("A", "ra", "working"), Obs("B", "rb", "session_start")};
  {
    SCOPED_TRACE("B without a state event");
    Harness h;
    ASSERT_FALSE(h.Run({std::make_shared<FakeSource>("s", Returns(res))}));
    Applied a = Next(h.applied);
    EXPECT_FALSE(a.result.RuntimeSnapshot);
    EXPECT_TRUE(a.result.Partial);
    EXPECT_EQ(a.result.Observations.size(), 2u);
    Recorded r = Next(h.recorded);
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(r.partial);
    EXPECT_FALSE(r.snapshot_applied);
  }
  res.Observations.push_back(Obs("B", "rb", "idle"));
  {
    SCOPED_TRACE("B idle too");
    Harness h;
    ASSERT_FALSE(h.Run({std::make_shared<FakeSource>("s", Returns(res))}));
    Applied a = Next(h.applied);
    ASSERT_TRUE(a.result.RuntimeSnapshot);
    EXPECT_EQ(a.result.RuntimeSnapshot->CollectedAt.UnixNanoseconds(), a.at.UnixNanoseconds());
    EXPECT_FALSE(a.result.Partial);
    Recorded r = Next(h.recorded);
    EXPECT_FALSE(r.err);
    EXPECT_FALSE(r.partial);
    EXPECT_TRUE(r.snapshot_applied);
  }
}

TEST(SchedulerTest, ScanFailures) {
  Result out_of_order;
  out_of_order.RuntimeSnapshot = RuntimeSnapshot{"claude", std::vector<RuntimeRef>{Runtime("B", "r"), Runtime("A", "r")}, {}};
  struct Case {
    const char* name;
    ScanFn scan;
    std::optional<bool> apply_flag;
    const char* want;
    bool applied;
  };
  const Case cases[] = {
      {"source throws", [](auto&, auto) -> base::Result<Result> { throw std::runtime_error("x"); }, std::nullopt,
       "live collection source s panicked: x", false},
      {"source fails", [](auto&, auto) -> base::Result<Result> { return base::New("boom"); }, std::nullopt, "boom",
       false},
      {"invalid snapshot", Returns(out_of_order), std::nullopt, "invalid runtime snapshot", false},
      {"apply claims a snapshot", Returns({}), true, "invalid live collection apply result", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.apply_flag = c.apply_flag;
    auto src = std::make_shared<FakeSource>("s", c.scan);
    ASSERT_FALSE(h.Run({src}));
    Recorded r = Next(h.recorded);
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_FALSE(r.snapshot_applied);
    EXPECT_EQ(Next(h.failures), "s");
    h.Close();
    EXPECT_EQ(h.applied.Len(), c.applied ? 1u : 0u);
    EXPECT_EQ(src->completed, 1);
    EXPECT_TRUE(h.sched->Status()[0].Failed);
  }
}

TEST(SchedulerTest, RecordErrorIsTheSourcesFailure) {
  Harness h;
  h.record_err = base::New("disk full");
  ASSERT_FALSE(h.Run({std::make_shared<FakeSource>("s", Returns({}))}));
  EXPECT_FALSE(Next(h.recorded).err);
  EXPECT_EQ(Next(h.failures), "s");
  h.Close();
  Status st = h.sched->Status()[0];
  EXPECT_TRUE(st.Failed);
  EXPECT_TRUE(st.LastSuccessAt.IsZero());
}

TEST(SchedulerTest, StartChecksItsSources) {
  auto ok = [](const char* name) { return std::make_shared<FakeSource>(name, Returns({})); };
  struct Case {
    std::vector<std::shared_ptr<Source>> sources;
    const char* want;  // null: starts
  };
  const Case cases[] = {
      {{}, "invalid live collection scheduler"},
      {{nullptr}, "invalid live collection source"},
      {{ok("Opencode")}, "invalid live collection source"},
      {{ok("open_code")}, "invalid live collection source"},
      {{ok("")}, "invalid live collection source"},
      {{ok(std::string(33, 'a').c_str())}, "invalid live collection source"},
      {{ok("pi"), ok("pi")}, "duplicate live collection source"},
      {{ok("opencode"), ok("pi-2"), ok(std::string(32, 'z').c_str())}, nullptr},
  };
  for (const Case& c : cases) {
    Harness h;
    base::Error err = h.Run(c.sources);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(h.sched->Status().size(), c.sources.size());
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
  Harness h;
  EXPECT_EQ(Start({ok("s")}, nullptr, nullptr, &h.clock).error().Message(), "invalid live collection scheduler");
}

TEST(SchedulerTest, FailureCallbackFiresOnEachMoveIntoFailure) {
  std::atomic<int> scan{0};
  // fail, fail, succeed, fail
  ScanFn fn = [&](auto&, auto) -> base::Result<Result> {
    if (++scan == 3) return Result{};
    return base::New("down");
  };
  Harness h;
  ASSERT_FALSE(h.Run({std::make_shared<FakeSource>("s", fn)}));
  std::vector<bool> failed;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) h.clock.Advance(kScanInterval);
    failed.push_back(static_cast<bool>(Next(h.recorded).err));
  }
  h.Close();
  EXPECT_EQ(failed, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(h.failures.Len(), 2u);
}

TEST(SchedulerTest, TimeoutEndsTheScan) {
  base::Signal entered;
  ScanFn fn = [&](const base::Context& ctx, auto) -> base::Result<Result> {
    entered.Fire();
    ctx.Done().Wait();
    return Result{};
  };
  Harness h;
  ASSERT_FALSE(h.Run({std::make_shared<FakeSource>("s", fn)}));
  entered.Wait();
  h.clock.Advance(kScanTimeout);
  Recorded r = Next(h.recorded);
  EXPECT_TRUE(base::Is(r.err, base::ErrDeadlineExceeded)) << r.err.Message();
  EXPECT_EQ(h.applied.Len(), 0u);
}

TEST(SchedulerTest, TickDuringALongScanIsKept) {
  base::Signal entered, release;
  std::atomic<int> n{0};
  ScanFn fn = [&](auto&, base::Time) -> base::Result<Result> {
    if (++n == 1) {
      entered.Fire();
      release.Wait();
    }
    return Result{};
  };
  Harness h;
  ASSERT_FALSE(h.Run({std::make_shared<FakeSource>("s", fn)}));
  entered.Wait();
  h.clock.Advance(kScanInterval * 3);
  release.Fire();
  Recorded first = Next(h.recorded);
  Recorded second = Next(h.recorded);
  EXPECT_TRUE(base::Is(first.err, base::ErrDeadlineExceeded));
  EXPECT_FALSE(second.err);
  EXPECT_EQ(second.at.Sub(first.at), kScanInterval * 3);
}

TEST(SchedulerTest, CloseDuringAScanRecordsNothingAndClosesEverySource) {
  base::Signal entered;
  auto blocking = std::make_shared<FakeSource>("slow", [&](const base::Context& ctx, auto) -> base::Result<Result> {
    entered.Fire();
    ctx.Done().Wait();
    return Result{};
  });
  auto quick = std::make_shared<FakeSource>("quick", Returns({}));
  Harness h;
  ASSERT_FALSE(h.Run({blocking, quick}));
  entered.Wait();
  EXPECT_EQ(Next(h.recorded).source, "quick");
  h.sched->Close();
  h.sched->Close();
  EXPECT_EQ(h.recorded.Len(), 0u);
  EXPECT_EQ(blocking->closed, 1);
  EXPECT_EQ(quick->closed, 1);
  EXPECT_EQ(blocking->completed, 1);
  EXPECT_TRUE(h.sched->Status()[1].LastAttemptAt.IsZero());  // "slow"
}

TEST(SchedulerTest, CloseFromInsideARecordDoesNotWaitForItself) {
  base::FakeClock clock(base::Time::Unix(1'700'000'000));
  base::Signal started, closed;
  std::unique_ptr<Scheduler> sched;
  auto s = Start(
      {std::make_shared<FakeSource>("s", Returns({}))},
      [](auto&, auto&, auto, const Result&) { return std::pair<bool, base::Error>(false, nullptr); },
      [&](auto&, auto&, auto, bool, bool, auto&) {
        started.Wait();
        sched->Close();
        closed.Fire();
        return base::Error();
      },
      &clock);
  ASSERT_TRUE(s.ok());
  sched = std::move(*s);
  started.Fire();
  closed.Wait();
  sched->Close();
}

}  // namespace
}  // namespace dravik2::livecollect
