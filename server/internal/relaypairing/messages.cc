// The user texts of every code that can end or fail a cloud pairing attempt.
#include <string_view>

#include "base/format/format.h"
#include "server/internal/relaypairing/relaypairing.h"

namespace corvanta::relaypairing {

const base::Error& ErrSessionSuperseded = base::Sentinel("relay pairing session superseded");
const base::Error& ErrNoKnownHostBindKey = base::Sentinel("relay pairing: no known host-bind key offered");

namespace {

struct CodeText {
  std::string_view code;
  std::string_view text;
};

constexpr std::string_view kInvalidRequest =
    "Corvanta Cloud rejected the request as invalid. Upgrade corvanta-server and try again.";
constexpr std::string_view kAttemptTimedOut = "The app did not finish verifying the code in time.";
constexpr std::string_view kCodeNotVerified =
    "The app could not verify the code. Check that the code was entered correctly.";

// The account service's codes, then this host's own.
constexpr CodeText kTexts[] = {
    {"relay_pairing_invalid_request", kInvalidRequest},
    {"invalid_json", kInvalidRequest},
    {"relay_pairing_signature_invalid",
     "Corvanta Cloud could not verify this host's registration signature. Upgrade corvanta-server and try again."},
    {"relay_pairing_key_fingerprint_mismatch",
     "Corvanta Cloud could not verify this host's registration key. Upgrade corvanta-server and try again."},
    {"relay_pairing_timestamp_out_of_window",
     "This host's clock differs from Corvanta Cloud by more than 60 seconds. Correct the system time and try again."},
    {"relay_pairing_nonce_replayed", "Corvanta Cloud rejected a repeated request. Try again."},
    {"relay_pairing_not_owner",
     "This pairing session belongs to a different host identity. Run the pairing guide again."},
    {"relay_pairing_session_not_found",
     "Corvanta Cloud no longer knows this pairing session. Run the pairing guide again."},
    {"relay_pairing_attempt_not_found", "Corvanta Cloud no longer knows this pairing attempt."},
    {"relay_pairing_session_expired", "The pairing code expired."},
    {"relay_pairing_session_cancelled", "The pairing code was cancelled."},
    {"relay_pairing_session_superseded",
     "Another pairing guide on this host started a new pairing code, so this one stopped."},
    {"relay_pairing_session_succeeded", "This pairing code was already used."},
    {"relay_pairing_code_exhausted", "The pairing code was disabled after too many failed attempts."},
    {"relay_pairing_host_timeout", "This host did not answer the app in time."},
    {"relay_pairing_attempt_expired", kAttemptTimedOut},
    {"relay_pairing_attempt_state_invalid",
     "Corvanta Cloud reported that the pairing attempt is no longer in progress."},
    {"relay_pairing_claimant_mismatch",
     "Corvanta Cloud recorded a different account for this attempt than the one that verified the code, so this "
     "host was not linked. Try again from the app."},
    {"relay_pairing_host_linked_to_other_account",
     "This host is linked to a different Corvanta account. Remove it from that account's Relay Hosts in the app, "
     "then try again."},
    {"relay_pairing_host_quota_exhausted",
     "All relay host slots on the Corvanta account used in the app are in use. In the app, open Corvanta Cloud > "
     "Relay Hosts and remove a host you no longer use, or upgrade to get more slots, then try again."},
    {"relay_pairing_lookup_unavailable", "Corvanta Cloud cannot issue a pairing code right now. Try again later."},
    {"relay_pairing_rate_limited", "Too many pairing requests. Try again later."},
    {"confirm_mismatch", kCodeNotVerified},
    {"invalid_client_message", kCodeNotVerified},
    {"confirm_timeout", kAttemptTimedOut},
    {"sas_rejected", "The verification code was rejected on this host."},
    {"sas_timeout", "The verification code was not confirmed on this host in time."},
    {"response_not_delivered", "This host could not deliver its answer to Corvanta Cloud in time."},
};

// "^[a-z0-9_]{1,64}$"
bool ShowableCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string Message(std::string_view code) {
  for (const CodeText& e : kTexts) {
    if (e.code == code) return std::string(e.text);
  }
  if (code.empty()) return "Corvanta Cloud could not be reached. Check the network connection and try again.";
  if (ShowableCode(code)) return base::Sprintf("Corvanta Cloud returned an unexpected error (%s). Try again later.", code);
  return "Corvanta Cloud returned an unexpected error. Try again later.";
}

std::string ErrorMessage(const base::Error& err) {
  if (const APIError* api = base::As<APIError>(err)) {
    if (api->Code.empty()) return base::Sprintf("Corvanta Cloud returned HTTP %d. Try again later.", api->Status);
    std::string text = Message(api->Code);
    if (api->RetryAfterSeconds > 0) text += base::Sprintf(" (retry after %d seconds)", api->RetryAfterSeconds);
    return text;
  }
  if (base::Is(err, ErrSessionSuperseded)) return Message("relay_pairing_session_superseded");
  if (base::Is(err, ErrNoKnownHostBindKey)) {
    return "This corvanta-server does not know the current Corvanta Cloud host key. Upgrade corvanta-server and try "
           "again.";
  }
  return err.Message();
}

}  // namespace corvanta::relaypairing
