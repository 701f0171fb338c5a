// Internal to the route package: the bridge's api/v1 records as wire
// messages. Pure mirrors: display texts are made valid UTF-8, everything
// else is copied as the bridge gave it; nothing is checked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dravik2/api/v1/collection_status.h"
#include "dravik2/api/v1/pending.h"
#include "dravik2/api/v1/pending_v2.h"
#include "dravik2/api/v1/provider_status.h"
#include "dravik2/api/v1/session.h"
#include "dravik2/api/v1/session_detail.h"
#include "dravik2/api/v1/session_identity.h"
#include "dravik2/api/v1/transcript.h"
#include "dravik2/reads.h"
#include "server/internal/wirepb/http_dravik.pb.h"

namespace corvanta::httpapi::v2::detail {

namespace dv1 = dravik2::api::v1;

// RFC 3339 with up to nine fraction digits in the time's own zone.
std::string wireTime(const base::Time& t);

wire::DravikSessionSummary wireDravikSessionSummary(const dv1::SessionSummary& s);
wire::DravikSessionPage wireDravikSessionPage(const dv1::SessionPage& p);
wire::DravikSessionView wireDravikSessionView(const dv1::SessionView& v);
wire::DravikSessionState wireDravikSessionState(const dv1::SessionState& s);
wire::DravikSessionChangeSnapshot wireDravikSessionChangeSnapshot(const dv1::SessionChangeSnapshot& s);
wire::DravikSessionDetail wireDravikSessionDetail(const dv1::SessionDetail& d);
wire::DravikMetadataValue wireDravikMetadataValue(const dv1::MetadataValue& v);
wire::DravikCollectionStatus wireDravikCollectionStatus(const dv1::CollectionStatus& s);
wire::DravikCollectionStatusV2 wireDravikCollectionStatusV2(const dv1::CollectionStatusV2& s);
wire::DravikProviderStatusResponse wireDravikProviderStatus(const dv1::ProviderStatusResponse& s);

wire::DravikPendingInteractionResponse wireDravikPendingInteractionResponse(const dv1::PendingInteractionResponse& r);
wire::DravikPendingInteractionCollection wireDravikPendingInteractionCollection(
    const dv1::PendingInteractionCollection& c);
wire::DravikPendingInteractionItemV2 wireDravikPendingItemV2(const dv1::PendingInteractionItemV2& item);
wire::DravikPendingInteractionCollectionV2 wireDravikPendingInteractionCollectionV2(
    const dv1::PendingInteractionCollectionV2& c);
// Fills `out` from `p`; the caller leaves the field unset when there is none.
void wireDravikToolPresentation(const dv1::ToolPresentation& p, wire::DravikToolPresentation* out);
wire::DravikTranscriptReadPage wireDravikTranscriptPage(const dv1::TranscriptReadPage& p);
wire::DravikTranscriptReadOutcome wireDravikTranscriptOutcome(const dravik2::TranscriptReadOutcome& o);

}  // namespace corvanta::httpapi::v2::detail
