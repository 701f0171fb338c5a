// One cloud pairing session: the host opens it, shows the code, answers each
// attempt the cloud reports with CPace, lets the user compare the SAS, and
// seals its connection details for the phone before approving.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/base64/base64.h"
#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/cpace/cpace.h"
#include "server/internal/relaypairing/relaypairing.h"
#include "server/internal/wirepb/codec.h"
#include "server/internal/wirepb/relay_admission.pb.h"
#include "server/internal/wirepb/relay_pairing.pb.h"

namespace corvanta::relaypairing {

namespace {

// Lookup codes and the secret half share it: no I, L, O or U.
constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kCodeChars = 4;
constexpr base::Duration kAttemptTimeout = 60 * base::Second;
constexpr base::Duration kMaxPollWait = 35 * base::Second;
constexpr base::Duration kMaxBackoff = 30 * base::Second;
constexpr base::Duration kRetryDelay = base::Second;
constexpr base::Duration kCallLimit = 10 * base::Second;
constexpr base::Duration kTicketLifetime = 600 * base::Second;
constexpr size_t kMaxMessageBytes = 4096;
constexpr size_t kMaxChallengeBytes = 64;
constexpr size_t kMaxIDBytes = 64;
constexpr size_t kPairingCodeBytes = 32;
constexpr size_t kTicketIDBytes = 16;

const base::Error& ErrInvalidSession = base::Sentinel("Corvanta Cloud returned an invalid pairing session");
const base::Error& ErrInvalidApproval = base::Sentinel("Corvanta Cloud returned an invalid pairing approval");

constexpr std::string_view kRateLimited = "relay_pairing_rate_limited";

// Approval refusals that end only the attempt.
constexpr std::string_view kAttemptEndingApprovalCodes[] = {
    "relay_pairing_host_timeout",        "relay_pairing_attempt_expired",
    "relay_pairing_invalid_request",     "relay_pairing_attempt_not_found",
    "relay_pairing_claimant_mismatch",   "relay_pairing_host_quota_exhausted",
    "relay_pairing_attempt_state_invalid", "relay_pairing_host_linked_to_other_account",
};

// Codes that end the whole run with the error itself.
constexpr std::string_view kSessionEndingCodes[] = {
    "relay_pairing_not_owner",         "relay_pairing_code_exhausted",    "relay_pairing_session_cancelled",
    "relay_pairing_session_not_found", "relay_pairing_session_succeeded",
};

template <size_t N>
bool OneOf(std::string_view code, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), code) != std::end(set);
}

bool validLookupCode(std::string_view code) {
  if (code.size() != kCodeChars) return false;
  return std::all_of(code.begin(), code.end(), [](char c) { return kCodeAlphabet.find(c) != std::string_view::npos; });
}

// 1 to 64 bytes of valid UTF-8.
bool validID(std::string_view id) { return !id.empty() && id.size() <= kMaxIDBytes && base::text::ValidUTF8(id); }

// "^acct_[0-9A-Za-z]{20}$"
bool validAccountID(std::string_view id) {
  constexpr std::string_view kPrefix = "acct_";
  if (id.size() != kPrefix.size() + 20 || id.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(id.begin() + kPrefix.size(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// Unpadded base64url of `min` to `max` bytes.
std::optional<std::string> decodeMessage(std::string_view text, size_t min, size_t max) {
  auto bytes = base::base64::RawURLEncoding.Decode(text);
  if (!bytes.ok() || bytes->size() < min || bytes->size() > max) return std::nullopt;
  return std::move(*bytes);
}

// The low 20 bits of three random bytes as four code characters.
base::Result<std::string> newSecretHalf(base::crypto::RandomSource& random) {
  unsigned char b[3];
  if (base::Error err = random.Fill(b, sizeof b)) return base::Errorf("generate pairing secret: %w", err);
  uint32_t v = ((uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2]) & 0xFFFFF;
  std::string out(kCodeChars, '0');
  for (size_t i = 0; i < kCodeChars; ++i) out[i] = kCodeAlphabet[(v >> (5 * (kCodeChars - 1 - i))) & 0x1F];
  return out;
}

std::string displayCode(std::string_view lookup_code, std::string_view secret_half) {
  return std::string(lookup_code) + "-" + std::string(secret_half);
}

std::string Base64URL(std::string_view bytes) { return base::base64::RawURLEncoding.Encode(bytes); }

struct pendingAttempt {
  std::string id;
  std::string claimant;
  std::string relayID;
  std::string bindChallenge;
  std::vector<std::string> bindKids;
  cpace::Response response;
  base::Time deadline;
};

// How a run ends; absent while it goes on.
struct End {
  SessionResult result;
  base::Error err;
};
using Step = std::optional<End>;

Step Fail(base::Error err) { return End{{}, std::move(err)}; }
Step Finish(Outcome outcome) {
  SessionResult result;
  result.Outcome = outcome;
  return End{std::move(result), {}};
}

class sessionRun {
 public:
  sessionRun(const Host& host, const base::Context& ctx) : host_(host), ctx_(ctx) {}

  base::Result<SessionResult> run() {
    auto created = host_.API->CreateSession(ctx_);
    if (!created.ok()) return created.error();
    session_ = std::move(*created);
    if (session_.SessionID.empty() || !validLookupCode(session_.LookupCode) || session_.Site != host_.Site ||
        session_.RegistrationFingerprint != host_.RegistrationFingerprint) {
      return ErrInvalidSession;
    }
    auto secret = newSecretHalf(*host_.Random);
    if (!secret.ok()) return secret.error();
    secret_ = std::move(*secret);
    if (host_.Observer) host_.Observer->CodeReady(displayCode(session_.LookupCode, secret_), session_.ExpiresAt);

    End end = *loop();
    if (base::Error err = ctx_.Err()) {
      cancelSession("cancelled");
      return err;
    }
    if (end.err) return end.err;
    return end.result;
  }

 private:
  Step loop() {
    base::Duration backoff = kRetryDelay;
    for (;;) {
      if (base::Error err = ctx_.Err()) return Fail(err);
      const base::Time now = host_.Now();
      if (!now.Before(session_.ExpiresAt)) return Finish(OutcomeExpired);
      if (pending_ && !now.Before(pending_->deadline)) {
        reject(pending_->id, "confirm_timeout");
        if (Step end = attemptFailed("confirm_timeout")) return end;
        continue;
      }
      base::Duration wait = session_.ExpiresAt.Sub(now);
      if (pending_) wait = std::min(wait, pending_->deadline.Sub(now));
      wait = std::min(wait, kMaxPollWait);

      auto [poll_ctx, cancel_poll] = base::WithTimeout(ctx_, wait);
      auto page = host_.API->PollEvents(poll_ctx, session_.SessionID, after_);
      const bool wait_over = base::Is(poll_ctx.Err(), base::ErrDeadlineExceeded);
      cancel_poll();

      if (page.ok()) {
        for (const Event& e : page->Events) {
          if (e.Seq <= after_) continue;
          after_ = e.Seq;
          if (Step end = handleEvent(e)) return end;
        }
        after_ = std::max(after_, page->NextAfter);
        backoff = kRetryDelay;
        continue;
      }

      const base::Error& err = page.error();
      if (base::Error ended = ctx_.Err()) return Fail(ended);
      if (wait_over) continue;
      const APIError* api = base::As<APIError>(err);
      const bool server_error = api != nullptr && api->Status >= 500;
      if (!server_error) {
        if (Step end = sessionError(err)) return end;
      }
      const std::string code = ErrorCode(err);
      base::Duration delay = backoff;
      if (code == kRateLimited && api->RetryAfterSeconds > 0) {
        delay = api->RetryAfterSeconds * base::Second;
      } else if (!code.empty() && !server_error) {
        return Fail(err);
      }
      if (base::Error slept = host_.Sleep(ctx_, delay)) return Fail(slept);
      backoff = std::min(backoff * 2, kMaxBackoff);
    }
  }

  Step handleEvent(const Event& e) {
    if (e.Type == "attempt_claimed") return handleClaim(e);
    const bool pending = pending_ && e.AttemptID == pending_->id;
    if (e.Type == "attempt_confirmed" && pending) return handleConfirm(e);
    if (e.Type == "attempt_failed" && pending) return attemptFailed(e.FailureCode);
    return {};
  }

  Step handleClaim(const Event& e) {
    if (pending_) {
      if (Step end = attemptFailed("relay_pairing_attempt_expired")) return end;
    }
    wire::RelayPairingClientHello hello;
    std::optional<std::string> hello_bytes = decodeMessage(e.ClientHello, 1, kMaxMessageBytes);
    std::optional<std::string> challenge = decodeMessage(e.BindChallenge, 1, kMaxChallengeBytes);
    const bool valid = hello_bytes && !wirepb::Unmarshal(*hello_bytes, &hello) &&
                       hello.ya().size() == cpace::kPointSize && hello.client_nonce().size() == cpace::kNonceSize &&
                       challenge && validAccountID(e.ClaimantAccountID) && validID(e.RelayID) &&
                       !e.BindKids.empty() && std::all_of(e.BindKids.begin(), e.BindKids.end(), validID);
    if (!valid) {
      reject(e.AttemptID, "invalid_client_message");
      return {};
    }

    cpace::Input in;
    in.Password = secret_;
    in.Site = session_.Site;
    in.LookupCode = session_.LookupCode;
    in.SessionID = session_.SessionID;
    in.AttemptID = e.AttemptID;
    in.ClaimantAccountID = e.ClaimantAccountID;
    in.RegistrationFingerprint = host_.RegistrationFingerprint;
    in.Ya = hello.ya();
    in.ClientNonce = hello.client_nonce();
    auto response = cpace::Respond(*host_.Random, in);
    if (!response.ok()) {
      if (!base::Is(response.error(), cpace::ErrInvalidPublicValue)) return Fail(response.error());
      reject(e.AttemptID, "invalid_client_message");
      return {};
    }
    ++answered_;

    wire::RelayPairingServerResponse answer;
    answer.set_yb(response->Yb);
    answer.set_confirm_tag(response->ConfirmTag);
    auto encoded = wirepb::Marshal(answer);
    if (!encoded.ok()) return Fail(encoded.error());
    const std::string text = Base64URL(*encoded);

    pending_ = pendingAttempt{e.AttemptID,  e.ClaimantAccountID, e.RelayID, std::move(*challenge),
                              e.BindKids,   std::move(*response), host_.Now().Add(kAttemptTimeout)};
    for (;;) {
      auto submitted = host_.API->SubmitResponse(ctx_, session_.SessionID, pending_->id, text);
      if (submitted.ok()) return {};
      if (base::Error err = ctx_.Err()) return Fail(err);
      if (Step end = sessionError(submitted.error())) return end;
      const std::string code = ErrorCode(submitted.error());
      if (!code.empty() && code != kRateLimited) return attemptFailed(code);
      if (!host_.Now().Add(kRetryDelay).Before(pending_->deadline)) {
        reject(pending_->id, "confirm_timeout");
        return attemptFailed("response_not_delivered");
      }
      if (base::Error err = host_.Sleep(ctx_, kRetryDelay)) return Fail(err);
    }
  }

  Step handleConfirm(const Event& e) {
    wire::RelayPairingClientConfirm confirm;
    std::optional<std::string> bytes = decodeMessage(e.ClientConfirm, 0, kMaxMessageBytes);
    if (!bytes || wirepb::Unmarshal(*bytes, &confirm) || confirm.confirm_tag().size() != cpace::kTagSize) {
      reject(pending_->id, "invalid_client_message");
      return attemptFailed("invalid_client_message");
    }
    if (!pending_->response.VerifyClientConfirm(confirm.confirm_tag())) {
      reject(pending_->id, "confirm_mismatch");
      return attemptFailed("confirm_mismatch");
    }
    return confirmSAS();
  }

  Step confirmSAS() {
    auto [sas_ctx, cancel_sas] = base::WithTimeout(ctx_, kAttemptTimeout);
    auto accepted = host_.ConfirmSAS(sas_ctx, pending_->response.SAS);
    const bool prompt_over = static_cast<bool>(sas_ctx.Err());
    cancel_sas();
    if (base::Error err = ctx_.Err()) return Fail(err);
    if (prompt_over || (!accepted.ok() && base::Is(accepted.error(), base::ErrDeadlineExceeded))) {
      return attemptFailed("sas_timeout");
    }
    if (!accepted.ok()) return Fail(accepted.error());
    if (!*accepted) {
      reject(pending_->id, "sas_rejected");
      return attemptFailed("sas_rejected");
    }
    if (host_.Observer) host_.Observer->Approved();

    ApproveRequest request;
    SessionResult prospective;
    if (base::Error err = grant(&request, &prospective)) {
      if (base::Is(err, ErrNoKnownHostBindKey)) {
        reject(pending_->id, "invalid_client_message");
        cancelSession("cancelled");
      }
      return Fail(err);
    }
    return approve(request, std::move(prospective));
  }

  base::Error grant(ApproveRequest* request, SessionResult* prospective) {
    const pendingAttempt& p = *pending_;
    auto bind = host_.SignHostBind(HostBindRequest{p.claimant, p.relayID, p.bindChallenge, p.bindKids});
    if (!bind.ok()) return bind.error();
    auto bind_bytes = wirepb::Marshal(*bind);
    if (!bind_bytes.ok()) return bind_bytes.error();

    auto [code, code_expiry, issue_err] = host_.IssuePairingCode(ctx_);
    if (issue_err) return base::Errorf("issue device pairing code: %w", issue_err);
    if (code.size() != kPairingCodeBytes) return base::New("device pairing code has an unexpected length");

    std::string ticket_id(kTicketIDBytes, '\0');
    if (base::Error err = host_.Random->Fill(ticket_id.data(), ticket_id.size())) {
      return base::Errorf("generate pairing ticket id: %w", err);
    }
    const base::Time now = host_.Now();
    wire::RelayPairingTicketPayload ticket;
    ticket.set_host_id(host_.ServerFingerprint);
    ticket.set_relay_id(p.relayID);
    ticket.set_pairing_id(ticket_id);
    ticket.set_issued_at(now.UnixSeconds());
    ticket.set_expires_at(now.Add(kTicketLifetime).UnixSeconds());
    auto signed_ticket = host_.SignPairingTicket(ticket);
    if (!signed_ticket.ok()) return signed_ticket.error();

    wire::RelayPairingSealedPayload payload;
    payload.set_server_fingerprint(host_.ServerFingerprint);
    payload.set_pairing_code(code);
    for (const std::string& url : host_.DirectURLs) payload.add_direct_urls(url);
    payload.set_server_version(host_.ServerVersion);
    *payload.mutable_pairing_ticket() = std::move(*signed_ticket);
    auto plaintext = wirepb::Marshal(payload);
    if (!plaintext.ok()) return plaintext.error();
    auto sealed = p.response.Seal(*plaintext);
    if (!sealed.ok()) return sealed.error();

    *request = ApproveRequest{p.claimant, Base64URL(*bind_bytes), Base64URL(*sealed)};
    *prospective = SessionResult{OutcomeApproved, p.relayID, std::move(code), code_expiry};
    return {};
  }

  Step approve(const ApproveRequest& request, SessionResult prospective) {
    const base::Time deadline = host_.Now().Add(kAttemptTimeout);
    for (;;) {
      auto attempt = host_.API->Approve(ctx_, session_.SessionID, pending_->id, request);
      if (attempt.ok()) {
        if (attempt->State != "succeeded") return Fail(ErrInvalidApproval);
        pending_.reset();
        return End{std::move(prospective), {}};
      }
      const base::Error& err = attempt.error();
      if (base::Error ended = ctx_.Err()) return Fail(ended);
      const std::string code = ErrorCode(err);
      if (OneOf(code, kAttemptEndingApprovalCodes)) return attemptFailed(code);
      if (code.empty() || code == kRateLimited) {
        if (!host_.Now().Before(deadline)) return Fail(base::Errorf("approve relay pairing: %w", err));
        if (base::Error slept = host_.Sleep(ctx_, kRetryDelay)) return Fail(slept);
        continue;
      }
      if (Step end = sessionError(err)) return end;
      return Fail(err);
    }
  }

  // The outcome of a refusal that ends the session itself; absent for
  // every other error.
  static Step sessionError(const base::Error& err) {
    const std::string code = ErrorCode(err);
    if (code == "relay_pairing_session_expired") return Finish(OutcomeExpired);
    if (code == "relay_pairing_session_superseded") return Fail(ErrSessionSuperseded);
    if (OneOf(code, kSessionEndingCodes)) return Fail(err);
    return {};
  }

  Step attemptFailed(const std::string& code) {
    pending_.reset();
    if (host_.Observer) host_.Observer->AttemptFailed(answered_, kMaxAttempts, code);
    if (answered_ < kMaxAttempts) return {};
    cancelSession("code_exhausted");
    if (base::Error err = ctx_.Err()) return Fail(err);
    return Finish(OutcomeCodeExhausted);
  }

  // Best effort: the run's values, not its cancellation, so that an ending
  // run still tells the cloud.
  void reject(const std::string& attempt_id, const std::string& reason) {
    auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx_), kCallLimit);
    (void)host_.API->Reject(ctx, session_.SessionID, attempt_id, reason);
    cancel();
  }

  void cancelSession(const std::string& reason) {
    auto [ctx, cancel] = base::WithTimeout(base::WithClock(base::Background(), ctx_.clock()), kCallLimit);
    (void)host_.API->CancelSession(ctx, session_.SessionID, reason);
    cancel();
  }

  const Host& host_;
  const base::Context ctx_;
  Session session_;
  std::string secret_;
  int64_t after_ = 0;
  int answered_ = 0;
  std::optional<pendingAttempt> pending_;
};

}  // namespace

base::Result<SessionResult> Host::RunSession(const base::Context& ctx) const { return sessionRun(*this, ctx).run(); }

}  // namespace corvanta::relaypairing
