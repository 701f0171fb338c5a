// Pairing a phone through the cloud account. The account service brokers
// the meeting: this host opens a pairing session there (HostClient, every
// request signed with the registration identity), the phone claims it with
// the code the user carries over, and the host answers with CPace. The texts
// the user sees for each failure code live here too, and so does the list of
// direct URLs the host seals for the phone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/qrconnect/qrconnect.h"
#include "server/internal/relayagent/registrationidentity/registrationidentity.h"

namespace corvanta::wire {
class RelayPairingTicketPayload;
class RelaySignedPairingTicket;
class RelaySignedHostBind;
}  // namespace corvanta::wire

namespace corvanta::relaypairing {

// ---- account service records ----

struct Session {
  std::string SessionID;
  std::string LookupCode;
  std::string Site;
  std::string RegistrationFingerprint;
  std::string State;
  std::optional<std::string> TerminationReason;
  base::Time CreatedAt;
  base::Time ExpiresAt;
};

struct Event {
  int64_t Seq = 0;
  std::string Type;
  std::string AttemptID;
  std::string ClaimantAccountID;
  std::string ClientHello;
  std::string RelayID;
  std::string BindChallenge;
  std::vector<std::string> BindKids;
  std::string ClientConfirm;
  std::string FailureCode;
};

struct EventsPage {
  relaypairing::Session Session;
  std::vector<Event> Events;
  int64_t NextAfter = 0;
};

struct Attempt {
  std::string AttemptID;
  std::string SessionID;
  std::string State;
  std::optional<std::string> FailureCode;
};

struct ApproveRequest {
  std::string ClaimantAccountID;
  std::string HostBind;
  std::string SealedPayload;
};

// A status outside 200 to 299 from the account service.
class APIError : public base::ErrorNode {
 public:
  APIError(int status, std::string code, int64_t retry_after_seconds)
      : Status(status), Code(std::move(code)), RetryAfterSeconds(retry_after_seconds) {}
  std::string Message() const override;

  int Status;
  std::string Code;  // may be empty
  int64_t RetryAfterSeconds;
};

// The Code of the first APIError in the chain of `err`, or "".
std::string ErrorCode(const base::Error& err);

// The account service as the pairing session uses it.
class HostAPI {
 public:
  virtual ~HostAPI() = default;
  virtual base::Result<Attempt> Approve(const base::Context& ctx, const std::string& session_id,
                                        const std::string& attempt_id, const ApproveRequest& req) = 0;
  virtual base::Result<Session> CancelSession(const base::Context& ctx, const std::string& session_id,
                                              const std::string& reason) = 0;
  virtual base::Result<Session> CreateSession(const base::Context& ctx) = 0;
  virtual base::Result<EventsPage> PollEvents(const base::Context& ctx, const std::string& session_id,
                                              int64_t after) = 0;
  virtual base::Result<Attempt> Reject(const base::Context& ctx, const std::string& session_id,
                                       const std::string& attempt_id, const std::string& reason) = 0;
  virtual base::Result<Attempt> SubmitResponse(const base::Context& ctx, const std::string& session_id,
                                               const std::string& attempt_id,
                                               const std::string& server_response) = 0;
};

// The signed client of the account service.
class HostClient final : public HostAPI {
 public:
  std::string BaseURL;
  std::string Site;
  relayagent::registrationidentity::Identity Identity;
  std::shared_ptr<const netadapter::HttpClient> HTTPClient;
  std::function<base::Time()> Now;
  base::crypto::RandomSource* Random = nullptr;

  base::Result<Attempt> Approve(const base::Context& ctx, const std::string& session_id,
                                const std::string& attempt_id, const ApproveRequest& req) override;
  base::Result<Session> CancelSession(const base::Context& ctx, const std::string& session_id,
                                      const std::string& reason) override;
  base::Result<Session> CreateSession(const base::Context& ctx) override;
  base::Result<EventsPage> PollEvents(const base::Context& ctx, const std::string& session_id,
                                      int64_t after) override;
  base::Result<Attempt> Reject(const base::Context& ctx, const std::string& session_id,
                               const std::string& attempt_id, const std::string& reason) override;
  base::Result<Attempt> SubmitResponse(const base::Context& ctx, const std::string& session_id,
                                       const std::string& attempt_id, const std::string& server_response) override;

 private:
  // Sends one signed request; the 2xx body text goes to `answer`.
  base::Error do_(const base::Context& ctx, std::string_view method, const std::string& path,
                  const std::string& query, const std::optional<std::string>& body, std::string* answer) const;
  // POSTs `body` to the attempt's `action` and reads the attempt answered.
  base::Result<Attempt> postAttempt(const base::Context& ctx, const std::string& session_id,
                                    const std::string& attempt_id, std::string_view action,
                                    base::Result<std::string> body) const;
};

// The options of the HTTP client NewHostClient builds: a total limit of
// `timeout` per request, redirects refused, bodies cut at 1 MiB.
netadapter::ClientOptions HostClientOptions(base::Duration timeout = 40 * base::Second);
std::shared_ptr<HostClient> NewHostClient(std::string base_url, std::string site,
                                          relayagent::registrationidentity::Identity identity);

// The nine lines a request signature covers.
std::string CanonicalBytes(std::string_view public_key, std::string_view site, std::string_view method,
                           std::string_view path, std::string_view query, int64_t timestamp, std::string_view nonce,
                           std::string_view body);
// The five registration headers, in order, as name and value.
base::Result<std::vector<std::pair<std::string, std::string>>> SignatureHeaders(
    std::string_view private_key, std::string_view fingerprint, std::string_view site, std::string_view method,
    std::string_view path, std::string_view query, int64_t timestamp, std::string_view nonce, std::string_view body);

// ---- the pairing session ----

// What the host's signer binds this host to: the claimant's relay account,
// all four taken from the claim.
struct HostBindRequest {
  std::string ClaimantAccountID;
  std::string RelayID;
  std::string Challenge;
  std::vector<std::string> BindKids;
};

// Progress of a run, called on the run's thread; should return promptly.
class Observer {
 public:
  virtual ~Observer() = default;
  // The user accepted the SAS; the host now grants and approves.
  virtual void Approved() = 0;
  // An answered attempt failed: `attempt` of `max` answered so far.
  virtual void AttemptFailed(int attempt, int max, const std::string& code) = 0;
  // The session exists: the code to show and when it expires.
  virtual void CodeReady(const std::string& code, base::Time expiry) = 0;
};

enum Outcome : int {
  OutcomeNone = 0,  // the run ended with an error
  OutcomeApproved = 1,
  OutcomeCodeExhausted = 2,
  OutcomeExpired = 3,
};

struct SessionResult {
  relaypairing::Outcome Outcome = OutcomeNone;
  // Set only with OutcomeApproved: the claim's relay id and the device
  // pairing code the phone now pairs with.
  std::string RelayID;
  std::string IssuedCode;  // 32 bytes
  base::Time IssuedCodeExpiresAt;
};

inline constexpr int kMaxAttempts = 5;

// One cloud pairing session, from creation to its end. Everything outside
// the protocol is the caller's: the prompt, the device pairing code, the
// signers, time and randomness. One run at a time.
struct Host {
  std::shared_ptr<HostAPI> API;
  std::string Site;                     // the created session must report it
  std::string RegistrationFingerprint;  // likewise; the responder's CPace data
  std::string ServerFingerprint;        // 32 bytes, pinned by the phone
  std::vector<std::string> DirectURLs;
  std::string ServerVersion;
  // A device pairing code (32 bytes) and its expiry.
  std::function<std::tuple<std::string, base::Time, base::Error>(const base::Context&)> IssuePairingCode;
  // Whether the user sees the same six digits on the phone.
  std::function<base::Result<bool>(const base::Context&, const std::string& sas)> ConfirmSAS;
  std::function<base::Result<wire::RelaySignedPairingTicket>(const wire::RelayPairingTicketPayload&)>
      SignPairingTicket;
  // Fails with ErrNoKnownHostBindKey when no offered key id is known.
  std::function<base::Result<wire::RelaySignedHostBind>(const HostBindRequest&)> SignHostBind;
  std::function<base::Time()> Now;
  // Waits `d`, or fails with the context's error when it ends first.
  std::function<base::Error(const base::Context&, base::Duration d)> Sleep;
  base::crypto::RandomSource* Random = nullptr;
  relaypairing::Observer* Observer = nullptr;

  // Runs one session until it is approved, its code is exhausted, it
  // expires or it fails. An ended context gives the context's error, and
  // the session is then cancelled at the cloud.
  base::Result<SessionResult> RunSession(const base::Context& ctx) const;
};

// ---- user texts ----

// The relay pairing session was replaced by a newer one on this host.
extern const base::Error& ErrSessionSuperseded;
// None of the host-bind key ids the claim offered is known here.
extern const base::Error& ErrNoKnownHostBindKey;

std::string Message(std::string_view code);
std::string ErrorMessage(const base::Error& err);

// ---- direct URLs ----

inline constexpr size_t kMaxDirectURLs = 8;
inline constexpr size_t kMaxDirectURLBytes = 256;

namespace detail {
std::vector<std::string> directURLs(std::string_view listen_addr,
                                    const std::vector<qrconnect::detail::lanInterface>& interfaces,
                                    std::string_view hostname, std::string_view platform);
std::vector<std::string> wildcardURLs(std::string_view port,
                                      const std::vector<qrconnect::detail::lanInterface>& interfaces,
                                      std::string_view hostname, std::string_view platform);
std::vector<std::string> keepValid(const std::vector<std::string>& urls);
bool validDirectURL(std::string_view text);
bool validPort(std::string_view text);
}  // namespace detail

}  // namespace corvanta::relaypairing
