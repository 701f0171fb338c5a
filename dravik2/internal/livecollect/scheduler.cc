// The collection scheduler: one task per source, scanning at start and on
// every tick, and a coordinating task that ends when they all have.
#include <exception>
#include <set>
#include <tuple>

#include "base/error/panic.h"
#include "base/format/format.h"
#include "base/sync/chan.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "dravik2/internal/livecollect/livecollect.h"

namespace dravik2::livecollect {

namespace {

// The scheduler whose task this thread runs, so that a Close from inside a
// scan, apply or record function does not wait for itself.
thread_local const Scheduler* t_running = nullptr;

struct RunningAs {
  explicit RunningAs(const Scheduler* s) { t_running = s; }
  ~RunningAs() { t_running = nullptr; }
};

bool IsStateEvent(std::string_view kind) {
  return kind == api::v1::kEventIdle || kind == api::v1::kEventWorking || kind == api::v1::kEventNeedsUser ||
         kind == api::v1::kEventUserPrompt || kind == api::v1::kEventToolUseEnd ||
         kind == api::v1::kEventToolUseBegin;
}

// Whether every runtime of the snapshot comes with state evidence of the same
// scan; a runtime list is applied only then.
bool SnapshotCovered(const Result& r) {
  std::set<std::pair<std::string_view, std::string_view>> left;
  for (const RuntimeRef& rt : *r.RuntimeSnapshot->Runtimes) left.emplace(rt.AgentSessionID, rt.RuntimeID);
  for (const api::v1::Observation& o : r.Observations) {
    if (IsStateEvent(o.EventKind)) left.erase({o.AgentSessionID, o.RuntimeID});
  }
  return left.empty();
}

}  // namespace

base::Result<std::unique_ptr<Scheduler>> Start(std::vector<std::shared_ptr<Source>> sources, ApplyResultFunc apply,
                                               RecordFunc record, const base::Clock* clock, FailureFunc on_failure) {
  if (sources.empty() || !apply || !record || clock == nullptr) return base::New("invalid live collection scheduler");
  std::vector<Scheduler::Entry> entries;
  std::set<std::string> seen;
  for (auto& s : sources) {
    if (!s) return base::New("invalid live collection source");
    std::string name = s->Name();
    if (!ValidSourceName(name)) return base::New("invalid live collection source");
    if (!seen.insert(name).second) return base::New("duplicate live collection source");
    entries.push_back({std::move(s), std::move(name)});
  }
  std::unique_ptr<Scheduler> s(
      new Scheduler(std::move(entries), std::move(apply), std::move(record), *clock, std::move(on_failure)));
  if (base::Error err = base::Go(s->tasks_, "livecollect", [p = s.get()] { p->Coordinate(); })) {
    s->cancel_();
    s->done_.Fire();  // no task to wait for
    return err;
  }
  return s;
}

Scheduler::Scheduler(std::vector<Entry> entries, ApplyResultFunc apply, RecordFunc record, const base::Clock& clock,
                     FailureFunc on_failure)
    : entries_(std::move(entries)),
      apply_(std::move(apply)),
      record_(std::move(record)),
      clock_(clock),
      on_failure_(std::move(on_failure)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::WithClock(base::Background(), clock_));
  for (const Entry& e : entries_) status_[e.name].Source = e.name;
}

Scheduler::~Scheduler() {
  if (t_running == this) base::Panic("livecollect: scheduler destroyed by one of its own tasks");
  Close();
}

void Scheduler::Close() {
  std::call_once(cancel_once_, [this] { cancel_(); });
  if (t_running == this) return;
  done_.Wait();
  tasks_.Wait();
}

std::vector<livecollect::Status> Scheduler::Status() const {
  std::shared_lock lock(status_mu_);
  std::vector<livecollect::Status> out;
  out.reserve(status_.size());
  for (const auto& [name, st] : status_) out.push_back(st);
  return out;
}

void Scheduler::Coordinate() {
  RunningAs running(this);
  {
    base::TaskGroup sources;
    for (const Entry& e : entries_) {
      if (base::Error err = base::Go(sources, "livecollect " + e.name, [this, &e] { RunSource(e); })) {
        Record(e.name, base::Time(), false, err);
      }
    }
    sources.Wait();
  }
  done_.Fire();
}

void Scheduler::RunSource(const Entry& e) {
  RunningAs running(this);
  base::Ticker ticker = base::NewTicker(clock_, kScanInterval);
  ScanOnce(e);
  // The ticker's one-slot channel keeps a tick that falls during a scan, so
  // an overlong scan is followed at once by the next, and drops the rest.
  while (base::Select({ticker.C().RecvCase(), base::SignalCase(ctx_.Done())}) == 0) ScanOnce(e);
  ticker.Stop();
  if (auto* c = dynamic_cast<Closer*>(e.source.get())) {
    try {
      (void)c->Close();
    } catch (...) {
    }
  }
}

base::Time Scheduler::ScanTime() {
  base::Time t;
  {
    std::lock_guard lock(clock_mu_);
    t = clock_.Now();
  }
  if (t.IsZero() || t.Before(base::Time::Unix(0))) return base::Time();
  return base::Time::UnixMilli(t.UnixMilliseconds());
}

void Scheduler::ScanOnce(const Entry& e) {
  if (ctx_.Err()) return;
  const base::Time at = ScanTime();
  if (at.IsZero()) {
    // The store refuses a zero attempt time, so only this scheduler's own
    // status remembers the failure.
    Record(e.name, at, false, base::New("invalid scheduler time"));
    return;
  }
  auto [scan_ctx, release] = base::WithTimeout(ctx_, kScanTimeout);

  Result result;
  base::Error err;
  try {
    auto r = e.source->Scan(scan_ctx, at);
    if (r.ok()) {
      result = std::move(*r);
    } else {
      err = r.error();
    }
  } catch (const std::exception& ex) {
    result = {};
    err = base::Errorf("live collection source %s panicked: %v", e.name, ex.what());
  } catch (...) {
    result = {};
    err = base::Errorf("live collection source %s panicked: %v", e.name, "unknown exception");
  }
  if (!err) err = scan_ctx.Err();
  if (!err && result.Observations.size() > kMaxObservations) err = base::New("live collection result exceeded limit");
  if (!err && result.DetailUpdates.size() > kMaxDetailUpdates) {
    err = base::New("live collection detail result exceeded limit");
  }
  if (!err && result.RuntimeSnapshot) {
    result.RuntimeSnapshot->CollectedAt = at;
    err = result.RuntimeSnapshot->Validate();
  }
  if (!err && result.RuntimeSnapshot && !SnapshotCovered(result)) {
    result.RuntimeSnapshot.reset();
    result.Partial = true;
  }
  bool snapshot_applied = false;
  if (!err) {
    const bool has_snapshot = result.RuntimeSnapshot.has_value();
    auto [applied, apply_err] = apply_(scan_ctx, e.name, at, result);
    err = applied != has_snapshot ? base::New("invalid live collection apply result") : apply_err;
    if (!err) err = scan_ctx.Err();
    snapshot_applied = applied && !err;
  }
  if (auto* c = dynamic_cast<ScanCompleter*>(e.source.get())) c->CompleteScan(err);
  release();
  if (ctx_.Err()) return;

  base::Error to_record = err;
  if (base::Error rerr = record_(ctx_, e.name, at, result.Partial, snapshot_applied, err)) to_record = rerr;
  Record(e.name, at, result.Partial, to_record);
}

void Scheduler::Record(const std::string& name, base::Time at, bool partial, const base::Error& err) {
  bool moved_to_failed = false;
  {
    std::unique_lock lock(status_mu_);
    livecollect::Status& st = status_[name];
    st.LastAttemptAt = at;
    if (!err) st.LastSuccessAt = at;
    st.Partial = partial;
    moved_to_failed = err && !st.Failed;
    st.Failed = static_cast<bool>(err);
  }
  if (moved_to_failed && on_failure_) {
    try {
      on_failure_(name);
    } catch (...) {
    }
  }
}

}  // namespace dravik2::livecollect
