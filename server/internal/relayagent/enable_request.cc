#include "server/internal/relayagent/enable_request.h"

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/relayagent/relay_config.h"
#include "server/internal/wirepb/relay_admission.pb.h"

namespace corvanta::relayagent {
namespace {

bool boundedText(const std::string& s) { return !s.empty() && s.size() <= 64 && base::text::ValidUTF8(s); }

}  // namespace

base::Error EnableRequest::Validate() const {
  if (!boundedText(RelayID) || !boundedText(AccountID)) {
    return base::Errorf("%w: relay_id and account_id are required", ErrInvalidEnableRequest);
  }
  if (Challenge.empty() || Challenge.size() > 64) {
    return base::Errorf("%w: challenge is required", ErrInvalidEnableRequest);
  }
  if (BindKids.empty()) return base::Errorf("%w: bind_kids is required", ErrInvalidEnableRequest);
  if (Site != kSiteGlobal && Site != kSiteCN) return base::Errorf("%w: unknown site", ErrInvalidEnableRequest);
  for (const std::string& kid : BindKids) {
    if (!boundedText(kid)) return base::Errorf("%w: invalid bind kid", ErrInvalidEnableRequest);
  }
  return {};
}

std::pair<std::string, bool> RelaySiteName(int wire_site) {
  switch (wire_site) {
    case wire::RELAY_SITE_GLOBAL:
      return {kSiteGlobal, true};
    case wire::RELAY_SITE_CN:
      return {kSiteCN, true};
    default:
      return {"", false};
  }
}

}  // namespace corvanta::relayagent
