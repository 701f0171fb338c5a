// The session's authentication handlers: device proof (CLIENT_AUTH),
// pairing (PAIRING_REQUEST), the check every business handler starts with,
// the terminal refusal, and the revocation of a device that no longer
// revalidates.
#include "base/error/error.h"
#include "server/internal/relayagent/e2egateway/session.h"

namespace corvanta::relayagent::e2egateway {

using detail::sessionAuthState;
using e2eproto::E2ELogicalType;

namespace {

struct authRefusal {
  std::string_view code;
  std::string_view reason;
};

authRefusal PairingError(const base::Error& err) {
  if (base::Is(err, pairingauth::ErrPairingCodeExpired)) return {"pairing_code_expired", "pairing code expired"};
  if (base::Is(err, pairingauth::ErrStoreUnavailable)) return {"pairing_store_unavailable", "pairing store unavailable"};
  return {"pairing_code_invalid", "pairing code invalid"};
}

// The wire name of a logical type, as log lines show it.
std::string LogicalTypeName(E2ELogicalType t) {
  static constexpr std::string_view kNames[] = {"E2E_LOGICAL_TYPE_UNSPECIFIED",
                                                 "E2E_LOGICAL_TYPE_CLIENT_AUTH",
                                                 "E2E_LOGICAL_TYPE_PAIRING_REQUEST",
                                                 "E2E_LOGICAL_TYPE_PAIRING_RESPONSE",
                                                 "4",
                                                 "5",
                                                 "E2E_LOGICAL_TYPE_AUTH_REVOKED",
                                                 "E2E_LOGICAL_TYPE_HTTP_REQUEST",
                                                 "E2E_LOGICAL_TYPE_HTTP_REQUEST_BODY",
                                                 "E2E_LOGICAL_TYPE_HTTP_RESPONSE",
                                                 "E2E_LOGICAL_TYPE_HTTP_RESPONSE_BODY",
                                                 "E2E_LOGICAL_TYPE_WS_OPEN",
                                                 "E2E_LOGICAL_TYPE_WS_MESSAGE",
                                                 "E2E_LOGICAL_TYPE_WS_CLOSE",
                                                 "E2E_LOGICAL_TYPE_WS_ERROR",
                                                 "E2E_LOGICAL_TYPE_ERROR",
                                                 "E2E_LOGICAL_TYPE_CANCEL"};
  const auto v = static_cast<int32_t>(t);
  if (v >= 0 && v < static_cast<int32_t>(std::size(kNames))) return std::string(kNames[v]);
  return std::to_string(v);
}

}  // namespace

base::Error Session::handleClientAuth(const base::Context& ctx, uint64_t stream_id,
                                      const e2eproto::E2ELogicalMetadata& md, base::Time deadline) {
  if (!security_->expectState(sessionAuthState::kPreAuth)) {
    return terminateAuth(ctx, stream_id, md.Id, "auth_already_completed", "authentication already completed",
                         deadline);
  }
  if (md.AuthScheme != pairingauth::kAuthSchemeDevicePoP) {
    return terminateAuth(ctx, stream_id, md.Id, "auth_scheme_unsupported", "authentication scheme unsupported",
                         deadline);
  }
  if (!md.Token.empty() || !md.DeviceToken.empty() || !md.PairingCode.empty() || !md.DevicePublicKey.empty()) {
    return terminateAuth(ctx, stream_id, md.Id, "device_proof_invalid", "invalid device authentication", deadline);
  }
  const std::string binding = security_->transcriptHash();
  base::Result<pairingauth::DeviceAuthentication> authenticated =
      security_->authenticator().AuthenticateDevice(ctx, md.DeviceId, md.Proof, md.Id, binding);
  if (!authenticated) {
    if (base::Is(authenticated.error(), pairingauth::ErrStoreUnavailable)) {
      return terminateAuth(ctx, stream_id, md.Id, "pairing_store_unavailable", "pairing store unavailable",
                           deadline);
    }
    return terminateAuth(ctx, stream_id, md.Id, "device_proof_invalid", "device authentication failed", deadline);
  }
  security_->setFullPrincipal(sessionAuthState::kAuthenticated, authenticated->Credential, authenticated->Principal);
  heartbeat_->start();
  security_->startDeviceRevalidation();
  e2eproto::E2ELogicalMetadata reply;
  reply.Type = E2ELogicalType::kClientAuth;
  reply.Id = md.Id;
  reply.Status = 200;
  reply.Principal = "device";
  return enqueueLogical(ctx, stream_id, reply, std::nullopt, deadline);
}

base::Error Session::handlePairingRequest(const base::Context& ctx, uint64_t stream_id,
                                          const e2eproto::E2ELogicalMetadata& md, base::Time deadline) {
  if (!security_->expectState(sessionAuthState::kPreAuth)) {
    return terminateAuth(ctx, stream_id, md.Id, "auth_state_violation", "pairing is not allowed in this state",
                         deadline);
  }
  if (!md.Token.empty() || !md.AuthScheme.empty() || !md.DeviceToken.empty() || !md.Proof.empty() ||
      !md.DeviceId.empty()) {
    return terminateAuth(ctx, stream_id, md.Id, "pairing_code_invalid", "pairing request invalid", deadline);
  }
  base::Result<std::string> device_id =
      security_->authenticator().Pair(ctx, md.DevicePublicKey, md.PairingCode, md.DeviceLabel);
  if (!device_id) {
    const authRefusal refusal = PairingError(device_id.error());
    return terminateAuth(ctx, stream_id, md.Id, refusal.code, refusal.reason, deadline);
  }
  security_->setState(sessionAuthState::kPaired);
  e2eproto::E2ELogicalMetadata reply;
  reply.Type = E2ELogicalType::kPairingResponse;
  reply.Id = md.Id;
  reply.Status = 200;
  reply.DeviceId = std::move(*device_id);
  // The session carries nothing else: the phone reconnects as the new device.
  return enqueueTerminalLogical(ctx, stream_id, reply, std::nullopt, deadline);
}

std::pair<bool, base::Error> Session::requireAuthed(const base::Context& ctx, uint64_t stream_id,
                                                    E2ELogicalType type) {
  switch (security_->state()) {
    case sessionAuthState::kAuthenticated:
      return {true, base::Error()};
    case sessionAuthState::kPaired:
    case sessionAuthState::kClosing:
      return {false, base::Error()};
    case sessionAuthState::kPreAuth:
      break;
  }
  if (log_->Enabled(applog::SlogLevel::kDebug)) {
    log_->Debug("pre-auth logical frame rejected", {{"type", LogicalTypeName(type)}, {"stream_id", stream_id}});
  }
  return {false, terminateAuth(ctx, stream_id, "", "auth_required", "authentication required", base::Time())};
}

base::Error Session::terminateAuth(const base::Context& ctx, uint64_t stream_id, const std::string& request_id,
                                   std::string_view code, std::string_view reason, base::Time deadline) {
  const bool was_authenticated = security_->beginClosing();
  heartbeat_->stop();
  e2eproto::E2ELogicalMetadata md;
  md.Type = E2ELogicalType::kError;
  md.Id = request_id;
  md.Code = std::string(code);
  md.CloseReason = std::string(reason);
  base::Error err = enqueueTerminalLogical(ctx, stream_id, md, std::nullopt, deadline);
  if (was_authenticated) cancelBusinessWork();
  return err;
}

void Session::handleSecurityRevocation() {
  std::call_once(revokeHandleOnce_, [this] {
    heartbeat_->stop();
    e2eproto::E2ELogicalMetadata md;
    md.Type = E2ELogicalType::kAuthRevoked;
    md.Code = "device_revoked";
    // A message that cannot be queued asks for the outer close at once.
    (void)enqueueTerminalLogical(security_->context(), 0, md, std::nullopt, base::Time());
    cancelBusinessWork();
  });
}

}  // namespace corvanta::relayagent::e2egateway
