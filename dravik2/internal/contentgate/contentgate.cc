#include "dravik2/internal/contentgate/contentgate.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "base/format/format.h"
#include "base/sync/chan.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "dravik2/api/v1/agentkinds.h"
#include "dravik2/internal/contentprobe/contentprobe.h"
#include "dravik2/internal/provider/descriptor.h"

namespace dravik2::contentgate {

namespace {

using livestore::ContentCandidate;
using livestore::ContentDecision;

bool ContentGated(std::string_view kind) {
  std::optional<provider::Descriptor> d = provider::Lookup(kind);
  return d && d->EmptySessionPolicy == api::v1::kEmptySessionPolicyContentGate;
}

// The evidence for each session id, in order: chunk after chunk, the first
// failure ends the probing. An id the prober leaves out is undetermined.
base::Result<std::vector<domain::ContentEvidence>> ProbeInChunks(const base::Context& ctx, Prober& prober,
                                                                 const std::vector<std::string>& ids) {
  std::vector<domain::ContentEvidence> out;
  out.reserve(ids.size());
  for (size_t start = 0; start < ids.size(); start += kProbeChunk) {
    const size_t end = std::min(ids.size(), start + kProbeChunk);
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(end));
    base::Result<std::map<std::string, domain::ContentEvidence>> answer = prober.ProbeContent(ctx, chunk);
    if (!answer.ok()) return answer.error();
    for (const std::string& id : chunk) {
      auto it = answer->find(id);
      if (it != answer->end()) {
        out.push_back(it->second);
      } else {
        out.push_back({std::string(domain::kContentUndetermined), std::string(kReasonProbeOmitted), false});
      }
    }
  }
  return out;
}

bool Interactive(const ContentCandidate& c, Waits* waits) {
  return c.Interactive || (waits != nullptr && waits->HasWait(c.AgentSessionID));
}

Item Decide(const ContentCandidate& c, const domain::ContentEvidence& evidence, Waits* waits,
            const PassOptions& options) {
  Item item;
  item.AgentSessionID = c.AgentSessionID;
  item.GlobalSessionID = c.GlobalSessionID;
  item.Listed = !c.Pending;
  item.LastActivityAt = c.LastActivityAt;
  item.Verdict = evidence.Verdict;
  item.Reason = evidence.Reason;
  if (evidence.Verdict == domain::kContentAbsent) {
    if (Interactive(c, waits)) {
      item.Outcome = kOutcomeKeepInteractive;
    } else if (c.LiveRuntime || options.Now.Sub(c.LastActivityAt) < options.QuietPeriod) {
      item.Outcome = item.Listed ? kOutcomeHide : kOutcomeKeepRecentPending;
    } else if (item.Listed || !evidence.SourcePresent) {
      item.Outcome = kOutcomeRemove;
    } else {
      item.Outcome = kOutcomeKeepMetadataPending;
    }
  } else if (evidence.Verdict == domain::kContentPresent) {
    item.Outcome = item.Listed ? kOutcomeKeepContent : kOutcomePromote;
  } else {
    item.Verdict = domain::kContentUndetermined;
    item.Outcome = kOutcomeKeepUndetermined;
  }
  return item;
}

// The decision for one item, if any: its outcome when that is an action,
// else, for a pending session, forgetting (interactive) or retaining its
// probe record.
std::optional<ContentDecision> DecisionFor(const ContentCandidate& c, const Item& item, Waits* waits) {
  if (item.Outcome == kOutcomeHide || item.Outcome == kOutcomeRemove || item.Outcome == kOutcomePromote) {
    return ContentDecision{c, item.Outcome};
  }
  if (!c.Pending) return std::nullopt;
  return ContentDecision{c, std::string(Interactive(c, waits) ? livestore::kContentForget : livestore::kContentRetain)};
}

}  // namespace

base::Result<std::vector<ContentDecision>> LiveStoreAdapter::ApplyContentDecisions(
    const base::Context& ctx, std::string_view kind, const std::vector<ContentDecision>& decisions) {
  return store_.ApplyContentDecisions(ctx, kind, decisions);
}

base::Result<std::vector<ContentCandidate>> LiveStoreAdapter::ContentCandidates(const base::Context& ctx,
                                                                                std::string_view kind) {
  return store_.ContentCandidates(ctx, kind);
}

base::Result<std::vector<ContentCandidate>> LiveStoreAdapter::PendingContentCandidates(const base::Context& ctx,
                                                                                       std::string_view kind) {
  return store_.PendingContentCandidates(ctx, kind);
}

void Item::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("agent_session_id").String(AgentSessionID);
  w.Key("global_session_id").String(GlobalSessionID);
  w.Key("listed").Bool(Listed);
  w.Key("last_activity_at").Time(LastActivityAt.UTC());
  w.Key("verdict").String(Verdict);
  w.Key("reason").String(Reason);
  w.Key("outcome").String(Outcome);
  w.Key("applied").Bool(Applied);
  w.EndObject();
}

base::Result<PassResult> Reconcile(const base::Context& ctx, Store* store, Prober* prober, Waits* waits,
                                   const PassOptions& options) {
  if (store == nullptr || prober == nullptr || options.Now.IsZero() || options.QuietPeriod < base::Nanosecond ||
      !ContentGated(options.Kind)) {
    return base::New("invalid content gate pass");
  }
  base::Result<std::vector<ContentCandidate>> candidates = options.PendingOnly
                                                               ? store->PendingContentCandidates(ctx, options.Kind)
                                                               : store->ContentCandidates(ctx, options.Kind);
  if (!candidates.ok()) return candidates.error();
  PassResult result{options.Kind, options.Apply, {}};
  if (candidates->empty()) return result;

  std::vector<std::string> ids;
  ids.reserve(candidates->size());
  for (const ContentCandidate& c : *candidates) ids.push_back(c.AgentSessionID);
  base::Result<std::vector<domain::ContentEvidence>> evidence = ProbeInChunks(ctx, *prober, ids);
  if (!evidence.ok()) return evidence.error();
  result.Items.reserve(candidates->size());
  for (size_t i = 0; i < candidates->size(); ++i) {
    result.Items.push_back(Decide((*candidates)[i], (*evidence)[i], waits, options));
  }

  // Hiding and removing rest on an absent verdict; a cached one may be out
  // of date, so those sessions are read again before anything is decided.
  std::vector<size_t> recheck;
  std::vector<std::string> recheck_ids;
  for (size_t i = 0; i < result.Items.size(); ++i) {
    const Outcome& o = result.Items[i].Outcome;
    if (o == kOutcomeHide || o == kOutcomeRemove) {
      recheck.push_back(i);
      recheck_ids.push_back(ids[i]);
    }
  }
  if (!recheck.empty()) {
    base::Result<std::vector<domain::ContentEvidence>> fresh =
        ProbeInChunks(contentprobe::WithFreshRead(ctx), *prober, recheck_ids);
    if (!fresh.ok()) return fresh.error();
    for (size_t j = 0; j < recheck.size(); ++j) {
      result.Items[recheck[j]] = Decide((*candidates)[recheck[j]], (*fresh)[j], waits, options);
    }
  }
  if (!options.Apply) return result;

  std::vector<ContentDecision> decisions;
  for (size_t i = 0; i < result.Items.size(); ++i) {
    std::optional<ContentDecision> d = DecisionFor((*candidates)[i], result.Items[i], waits);
    if (d) decisions.push_back(std::move(*d));
  }
  base::Result<std::vector<ContentDecision>> taken = store->ApplyContentDecisions(ctx, options.Kind, decisions);
  if (!taken.ok()) return taken.error();
  std::set<std::string, std::less<>> applied;
  for (const ContentDecision& d : *taken) {
    if (d.Action != livestore::kContentRetain && d.Action != livestore::kContentForget) {
      applied.insert(d.Candidate.AgentSessionID);
    }
  }
  for (Item& item : result.Items) item.Applied = applied.count(item.AgentSessionID) > 0;
  return result;
}

base::Result<PassResult> RunManualPass(const base::Context& ctx, livestore::Store& store, Prober& prober,
                                       std::string_view kind, base::Time now, bool apply) {
  LiveStoreAdapter adapter(store);
  return Reconcile(ctx, &adapter, &prober, nullptr,
                   PassOptions{std::string(kind), now.UTC(), kDefaultQuietPeriod, false, apply});
}

Loop::Loop(LoopOptions options)
    : options_(std::move(options)), clock_(options_.Clock != nullptr ? *options_.Clock : base::RealClock()) {
  if (options_.PendingInterval <= base::Duration(0)) options_.PendingInterval = kDefaultPendingInterval;
  if (options_.FullInterval <= base::Duration(0)) options_.FullInterval = kDefaultFullInterval;
  if (options_.QuietPeriod <= base::Duration(0)) options_.QuietPeriod = kDefaultQuietPeriod;
  if (!options_.Now) options_.Now = [&clock = clock_] { return clock.Now(); };
  std::tie(ctx_, cancel_) = base::WithCancel(base::WithClock(base::Background(), clock_));
}

Loop::~Loop() { Stop(); }

void Loop::Stop() {
  cancel_();
  tasks_.Wait();
}

void Loop::Run() {
  base::Ticker ticker = base::NewTicker(clock_, options_.PendingInterval);
  bool full_ran = false;
  bool failed = false;
  base::Duration last_full;
  // The ticker's one-slot channel keeps one tick that falls during a pass
  // and drops the rest, so passes never pile up.
  do {
    const base::Duration start = clock_.SteadyNow();
    const bool full = !full_ran || start - last_full >= options_.FullInterval;
    if (full) {
      full_ran = true;
      last_full = start;
    }
    base::Error err = RunPass(!full);
    if (ctx_.Err()) break;
    if (err && !failed && options_.OnError) {
      try {
        options_.OnError(err);
      } catch (...) {
        // The hook is a report; its failure must not end the loop.
      }
    }
    failed = static_cast<bool>(err);
  } while (base::Select({ticker.C().RecvCase(), base::SignalCase(ctx_.Done())}) == 0);
  ticker.Stop();
}

base::Error Loop::RunPass(bool pending_only) {
  auto [ctx, release] = base::WithTimeout(ctx_, kPassTimeout);
  base::Error err;
  try {
    const base::Time now = options_.Now().UTC();
    base::Result<PassResult> r = Reconcile(ctx, options_.Store, options_.Prober, options_.Waits,
                                           PassOptions{options_.Kind, now, options_.QuietPeriod, pending_only, true});
    if (!r.ok()) err = r.error();
  } catch (const std::exception& e) {
    err = base::Errorf("content gate pass panicked: %v", e.what());
  } catch (...) {
    err = base::Errorf("content gate pass panicked: %v", "unknown exception");
  }
  release();
  if (ctx_.Err()) return {};
  return err;
}

std::unique_ptr<Loop> StartLoop(LoopOptions options) {
  std::unique_ptr<Loop> loop(new Loop(std::move(options)));
  Loop* p = loop.get();
  if (base::Error err = base::Go(p->tasks_, "contentgate " + p->options_.Kind, [p] { p->Run(); })) {
    p->cancel_();
    if (p->options_.OnError) p->options_.OnError(err);
  }
  return loop;
}

void Stop(Loop* loop) {
  if (loop != nullptr) loop->Stop();
}

}  // namespace dravik2::contentgate
