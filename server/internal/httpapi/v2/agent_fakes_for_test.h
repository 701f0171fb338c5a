// Fakes of the agent ports written from their contracts, shared by the
// agent route tests: the bridge's reads and overlay, and agent control.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/format/format.h"
#include "dravik2/errors.h"
#include "dravik2/internal/identity/identity.h"
#include "server/internal/httpapi/agent_ports.h"

namespace corvanta::httpapi::v2::testing {

namespace dv1 = dravik2::api::v1;
namespace ac = agentcontrol;

inline dv1::SessionSummary summary(std::string ref, std::string space = "bridge-space") {
  dv1::SessionSummary s;
  s.Identity.SessionRef = std::move(ref);
  s.Identity.AgentKind = "claude";
  s.SpaceName = std::move(space);
  return s;
}

struct FakeBridge : Dravik2Reader, Dravik2SessionOverlay {
  template <class T>
  base::Result<T> give(const T& v) const {
    if (fail) return fail;
    return v;
  }
  base::Result<dv1::CollectionStatus> GetCollectionStatus(const base::Context&) const override {
    return give(dv1::CollectionStatus{});
  }
  base::Result<dv1::CollectionStatusV2> GetCollectionStatusV2(const base::Context&) const override {
    return give(dv1::CollectionStatusV2{});
  }
  base::Result<dv1::PendingInteractionResponse> GetPendingInteraction(const base::Context&,
                                                                     const std::string&) const override {
    return give(dv1::PendingInteractionResponse{});
  }
  base::Result<dv1::ProviderStatusResponse> GetProviderStatus(const base::Context&) const override {
    return give(dv1::ProviderStatusResponse{});
  }
  base::Result<dv1::SessionView> GetSession(const base::Context&, const std::string& ref) const override {
    calls.push_back("GetSession " + ref);
    return give(dv1::SessionView{"dv2.session-view.v1", summary(ref)});
  }
  base::Result<dv1::SessionChangeSnapshot> GetSessionChangeSnapshot(const base::Context&,
                                                                   const std::string&) const override {
    return give(dv1::SessionChangeSnapshot{});
  }
  base::Result<dv1::SessionDetail> GetSessionDetail(const base::Context&, const std::string&) const override {
    return give(dv1::SessionDetail{});
  }
  base::Result<dv1::SessionState> GetSessionState(const base::Context&, const std::string&) const override {
    calls.push_back("GetSessionState");
    dv1::SessionState s;
    if (!state_versions.empty()) {
      s.StateVersion = state_versions.front();
      state_versions.erase(state_versions.begin());
    }
    return give(s);
  }
  base::Result<dv1::PendingInteractionCollection> ListPendingInteractions(const base::Context&,
                                                                         const std::string& ref) const override {
    calls.push_back("ListPendingInteractions");
    dv1::PendingInteractionCollection c;
    c.SchemaVersion = "dv2.pending-interaction-collection.v1";
    (void)ref;
    // A collection the bridge could return: a well-formed session ref and a
    // revision of the complete source.
    c.SessionRef = *dravik2::identity::EncodeSessionRef("claude:origin-1:0f8fad5b-d9cb-469f-a165-70867728950e");
    c.ChangeToken = 7;
    c.Coverage = dv1::SourceCoverage{"complete", "", "rev-1"};
    c.Interactions.emplace();
    return give(c);
  }
  base::Result<dv1::SessionPage> ListSessions(const base::Context& ctx,
                                             const dravik2::SessionListRequest& req) const override {
    calls.push_back(base::Sprintf("ListSessions kind=%q limit=%d cursor=%q traced=%t", req.AgentKind, req.Limit,
                                  req.Cursor, dravik2::SessionListTraceFromContext(ctx) != nullptr));
    if (list_takes > base::Duration(0)) clock->Advance(list_takes);
    return give(page);
  }
  base::Result<dravik2::TranscriptReadOutcome> ReadTranscript(const base::Context&, const std::string&,
                                                             const dv1::TranscriptReadRequest& req) const override {
    calls.push_back(base::Sprintf("ReadTranscript mode=%s limit=%d cursor=%q token=%q anchor=%t", req.Mode,
                                  req.Limit, req.Cursor, req.SnapshotToken, req.Anchor.has_value()));
    return give(transcript);
  }
  base::Result<std::shared_ptr<dravik2::ChangeSubscription>> SubscribeChanges(
      const base::Context&, const dravik2::ChangeSubscriptionRequest&) const override {
    return dravik2::ErrRuntimeUnavailable;
  }

  base::Result<dv1::SessionView> ArchiveSession(const base::Context&, const std::string& ref) const override {
    calls.push_back("ArchiveSession " + ref);
    return give(dv1::SessionView{"dv2.session-view.v1", summary(ref)});
  }
  base::Error ClearTerminatedForProcess(const base::Context&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Result<bool> IsTerminated(const base::Context&, const std::string&) const override { return false; }
  base::Result<dv1::SessionPage> ListArchivedSessions(const base::Context&,
                                                     const dravik2::SessionListRequest& req) const override {
    calls.push_back(base::Sprintf("ListArchivedSessions kind=%q limit=%d", req.AgentKind, req.Limit));
    return give(page);
  }
  base::Error MarkTerminated(const base::Context&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Result<dv1::SessionView> UnarchiveSession(const base::Context&, const std::string& ref) const override {
    calls.push_back("UnarchiveSession " + ref);
    return give(dv1::SessionView{"dv2.session-view.v1", summary(ref)});
  }

  base::Error fail;
  dravik2::TranscriptReadOutcome transcript{
      std::nullopt, dv1::TranscriptResync{"dv2.transcript-resync.v1", "ref", "snapshot_expired", "tok", 3}};
  dv1::SessionPage page{"dv2.session-page.v1", 4, std::vector<dv1::SessionSummary>{}, "next"};
  mutable std::vector<uint64_t> state_versions;
  mutable std::vector<std::string> calls;
  base::FakeClock* clock = nullptr;
  base::Duration list_takes;
};

struct FakeControl : AgentControl {
  std::pair<ac::Receipt, base::Error> Admit(const base::Context&, const ac::ActionRequest& req) const override {
    std::lock_guard lock(mu);
    admitted.push_back(req.ActionKind + " " + req.ActionID + " " + req.SessionRef);
    ac::Receipt r = receipt;
    if (!r.SchemaVersion.empty()) r.ActionID = req.ActionID;
    return {r, admit_err};
  }
  base::Result<ac::CapabilityView> Capabilities(const base::Context&, const std::string& ref) const override {
    ac::CapabilityView v;
    v.SessionRef = ref;
    v.Actions["interrupt"] = ac::ActionAvailability{true, "", "", false};
    v.Actions["terminate"] = ac::ActionAvailability{false, "unbound", "", std::nullopt};
    return v;
  }
  base::Result<ac::CapabilityViewV2> CapabilitiesV2(const base::Context&, const std::string&) const override {
    return ac::CapabilityViewV2{};
  }
  base::Result<ac::BindingExplain> Explain(const base::Context&, const std::string& ref) const override {
    if (read_err) return read_err;
    ac::BindingExplain e;
    e.SchemaVersion = "agentcontrol.binding.v1";
    e.SessionRef = ref;
    return e;
  }
  base::Result<ac::Receipt> Receipt(const base::Context&, const std::string& id) const override {
    if (id != "known") return ac::ErrNotFound;
    ac::Receipt r = receipt;
    r.Status = "rejected";
    return r;
  }
  ac::Receipt receipt{std::string(ac::kReceiptSchema), "", "prompt_input", "accepted", "", 3,
                      base::Time::Unix(1700000000, 120000000)};
  base::Error admit_err;
  base::Error read_err;
  mutable std::mutex mu;
  mutable std::vector<std::string> admitted;
};

}  // namespace corvanta::httpapi::v2::testing
