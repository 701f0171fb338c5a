// The content gate: sessions of agent kinds whose empty sessions are judged
// by content (empty-session policy "content_gate") stay out of the live
// catalog until their source shows a conversation. A pass asks the kind's
// content probe about every session, decides per session whether to keep,
// hide, remove or promote it, and (when asked to) has the store carry the
// decisions out. A loop runs such passes for one kind in the background; the
// control command line runs single passes by hand.
//
// Given: the store of candidates and decisions (the live store, through
// LiveStoreAdapter), the kind's content prober, and optionally the registry
// of open permission waits.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "dravik2/internal/domain/model.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::contentgate {

inline constexpr base::Duration kDefaultPendingInterval = 5 * base::Second;
inline constexpr base::Duration kDefaultFullInterval = 300 * base::Second;
inline constexpr base::Duration kDefaultQuietPeriod = 900 * base::Second;
// How long one pass of the loop may take.
inline constexpr base::Duration kPassTimeout = 60 * base::Second;
// The most session ids handed to one ProbeContent call.
inline constexpr size_t kProbeChunk = 5000;

using Outcome = std::string;
inline constexpr std::string_view kOutcomeKeepInteractive = "keep_interactive";
inline constexpr std::string_view kOutcomeHide = "hide";
inline constexpr std::string_view kOutcomeKeepRecentPending = "keep_recent_pending";
inline constexpr std::string_view kOutcomeRemove = "remove";
inline constexpr std::string_view kOutcomeKeepMetadataPending = "keep_metadata_pending";
inline constexpr std::string_view kOutcomeKeepUndetermined = "keep_undetermined";
inline constexpr std::string_view kOutcomeKeepContent = "keep_content";
inline constexpr std::string_view kOutcomePromote = "promote";

// The reason given to a session the prober left out of its answer.
inline constexpr std::string_view kReasonProbeOmitted = "probe_omitted";

// Where the gate reads candidates and applies decisions.
class Store {
 public:
  virtual ~Store() = default;
  // Carries the decisions out in one transaction; gives those that took
  // effect (the session still as listed, the action fitting), in input order.
  virtual base::Result<std::vector<livestore::ContentDecision>> ApplyContentDecisions(
      const base::Context& ctx, std::string_view kind, const std::vector<livestore::ContentDecision>& decisions) = 0;
  // Every session of the kind, listed and pending, most recently active first.
  virtual base::Result<std::vector<livestore::ContentCandidate>> ContentCandidates(const base::Context& ctx,
                                                                                   std::string_view kind) = 0;
  // Only the pending sessions of the kind, in the same order.
  virtual base::Result<std::vector<livestore::ContentCandidate>> PendingContentCandidates(
      const base::Context& ctx, std::string_view kind) = 0;
};

// Tells whether sessions' sources hold content. A context marked with
// contentprobe::WithFreshRead asks it to answer from no cache.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual base::Result<std::map<std::string, domain::ContentEvidence>> ProbeContent(
      const base::Context& ctx, const std::vector<std::string>& session_ids) = 0;
};

// The daemon's registry of open permission waits.
class Waits {
 public:
  virtual ~Waits() = default;
  virtual bool HasWait(std::string_view agent_session_id) = 0;
};

// The live store as the gate's Store. The live store does not know this
// package, which uses its candidate and decision records.
class LiveStoreAdapter : public Store {
 public:
  explicit LiveStoreAdapter(livestore::Store& store) : store_(store) {}
  base::Result<std::vector<livestore::ContentDecision>> ApplyContentDecisions(
      const base::Context& ctx, std::string_view kind,
      const std::vector<livestore::ContentDecision>& decisions) override;
  base::Result<std::vector<livestore::ContentCandidate>> ContentCandidates(const base::Context& ctx,
                                                                           std::string_view kind) override;
  base::Result<std::vector<livestore::ContentCandidate>> PendingContentCandidates(const base::Context& ctx,
                                                                                  std::string_view kind) override;

 private:
  livestore::Store& store_;
};

// The gate's report on one session.
struct Item {
  std::string AgentSessionID;
  std::string GlobalSessionID;
  bool Listed = false;  // not pending
  base::Time LastActivityAt;
  domain::ContentVerdict Verdict;  // "present", "absent" or "undetermined"
  std::string Reason;              // the probe's
  contentgate::Outcome Outcome;
  bool Applied = false;  // a hide, remove or promote took effect in this pass

  // The object the control command line prints: "agent_session_id",
  // "global_session_id", "listed", "last_activity_at" (RFC 3339, UTC),
  // "verdict", "reason", "outcome", "applied".
  void WriteJSON(base::json::Writer& w) const;
};

struct PassOptions {
  std::string Kind;
  base::Time Now;
  base::Duration QuietPeriod;
  bool PendingOnly = false;  // read only the pending sessions
  bool Apply = false;        // carry the decisions out
};

struct PassResult {
  std::string Kind;
  bool Applied = false;  // the pass's Apply option
  std::vector<Item> Items;  // one per candidate, in candidate order
};

// One pass for one kind. `waits` may be null; a null store or prober, a zero
// Now, a quiet period under 1 ns or a kind that is not content-gated gives
// "invalid content gate pass" before anything is read. Store and prober
// failures are returned unchanged; nothing is written unless every probe
// succeeded. Keeps no state; callable from any thread.
base::Result<PassResult> Reconcile(const base::Context& ctx, Store* store, Prober* prober, Waits* waits,
                                   const PassOptions& options);

// The pass the control command line runs by hand on a live store file: every
// session of the kind, no wait registry, the default quiet period, applied
// only when `apply` is set.
base::Result<PassResult> RunManualPass(const base::Context& ctx, livestore::Store& store, Prober& prober,
                                       std::string_view kind, base::Time now, bool apply);

struct LoopOptions {
  std::string Kind;
  // Must outlive the loop; Waits may be null.
  contentgate::Store* Store = nullptr;
  contentgate::Prober* Prober = nullptr;
  contentgate::Waits* Waits = nullptr;
  // The instant of each pass; the clock's Now when empty.
  std::function<base::Time()> Now;
  base::Duration PendingInterval;  // 5 s when zero or negative
  base::Duration FullInterval;     // 300 s when zero or negative
  base::Duration QuietPeriod;      // 900 s when zero or negative
  // Told of the first failure of each run of failed passes.
  std::function<void(const base::Error&)> OnError;
  // Ticks the loop, times its passes out and measures the full-pass cadence
  // on its steady time; the real clock when null. Must outlive the loop.
  const base::Clock* Clock = nullptr;
};

// A running loop: a pass at once, then one at every pending interval; a pass
// is full (every session) when the full interval has passed since the last
// full one began, else it reads only the pending sessions.
class Loop {
 public:
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Cancels the loop (and a pass in progress, whose error is then not
  // reported) and waits until its thread has ended. Later calls do nothing.
  void Stop();

 private:
  friend std::unique_ptr<Loop> StartLoop(LoopOptions options);
  explicit Loop(LoopOptions options);
  void Run();
  // One pass under its own time-out; the error of a pass the loop's
  // cancellation ended is dropped.
  base::Error RunPass(bool pending_only);

  LoopOptions options_;
  const base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;  // last: joined before the members above go
};

// Starts the loop on a thread of its own and returns at once. The options
// are not checked here: a pass with unusable options fails and is reported
// through OnError.
std::unique_ptr<Loop> StartLoop(LoopOptions options);
// Stops `loop`; does nothing when it is null.
void Stop(Loop* loop);

}  // namespace dravik2::contentgate
