// The pairing session against a scripted account service, with the phone
// played by the independent Node initiator where the exchange must succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/deviceauth/testdevice.h"
#include "server/internal/relaypairing/relaypairing.h"
#include "server/internal/wirepb/codec.h"
#include "server/internal/wirepb/relay_admission.pb.h"
#include "server/internal/wirepb/relay_pairing.pb.h"
#include "testing/noderun.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

namespace corvanta::relaypairing {
namespace {

const auto& kB64 = base::base64::RawURLEncoding;
constexpr char kSite[] = "global";
constexpr char kLookup[] = "K7QM";
const std::string kRegistration = "sha256:" + std::string(64, 'b');
const std::string kClaimant = "acct_" + std::string(20, 'Z');
const std::string kServerFingerprint(32, '\x5a');

std::string Marshal(const google::protobuf::Message& m) { return *wirepb::Marshal(m); }

std::string HelloText(const std::string& ya, const std::string& nonce) {
  wire::RelayPairingClientHello hello;
  hello.set_ya(ya);
  hello.set_client_nonce(nonce);
  return kB64.Encode(Marshal(hello));
}

std::string ConfirmText(const std::string& tag) {
  wire::RelayPairingClientConfirm confirm;
  confirm.set_confirm_tag(tag);
  return kB64.Encode(Marshal(confirm));
}

// The base point: any peer value the strict X25519 accepts will do where
// the exchange need not succeed.
std::string SomeYa() { return std::string(1, '\x09') + std::string(31, '\0'); }

Event MakeEvent(int64_t seq, const char* type, const std::string& attempt) {
  Event e;
  e.Seq = seq;
  e.Type = type;
  e.AttemptID = attempt;
  return e;
}

Event Claimed(int64_t seq, const std::string& attempt, const std::string& hello) {
  Event e = MakeEvent(seq, "attempt_claimed", attempt);
  e.ClaimantAccountID = kClaimant;
  e.ClientHello = hello;
  e.RelayID = "relay-eu-1";
  e.BindChallenge = kB64.Encode("challenge-bytes");
  e.BindKids = {"kid-2026"};
  return e;
}

Event Claimed(int64_t seq, const std::string& attempt) {
  return Claimed(seq, attempt, HelloText(SomeYa(), std::string(16, 'n')));
}

Event Confirmed(int64_t seq, const std::string& attempt, const std::string& text) {
  Event e = MakeEvent(seq, "attempt_confirmed", attempt);
  e.ClientConfirm = text;
  return e;
}

Event Failed(int64_t seq, const std::string& attempt, const std::string& code) {
  Event e = MakeEvent(seq, "attempt_failed", attempt);
  e.FailureCode = code;
  return e;
}

// Scripted bytes first, then the system's.
class ScriptedRandom final : public base::crypto::RandomSource {
 public:
  std::string next;
  base::Error Fill(void* out, size_t n) override {
    size_t k = std::min(n, next.size());
    std::memcpy(out, next.data(), k);
    next.erase(0, k);
    return k == n ? base::Error() : base::crypto::SystemRandom().Fill(static_cast<char*>(out) + k, n - k);
  }
};

// The account service: answers polls from a script (an empty script holds
// each poll until its wait runs out) and records every other call.
class ScriptedCloud final : public HostAPI {
 public:
  using Poll = std::function<base::Result<EventsPage>()>;
  explicit ScriptedCloud(base::FakeClock& clock) : clock_(clock) {
    session.SessionID = "ps/1";
    session.LookupCode = kLookup;
    session.Site = kSite;
    session.RegistrationFingerprint = kRegistration;
    session.State = "open";
    session.ExpiresAt = clock.Now().Add(900 * base::Second);
  }

  void Page(std::vector<Event> events) {
    polls.push_back([events] { return EventsPage{{}, events, 0}; });
  }
  void PollError(int status, std::string code, int64_t retry_after = 0) {
    polls.push_back([=]() -> base::Result<EventsPage> {
      return base::Error(std::make_shared<APIError>(status, code, retry_after));
    });
  }

  base::Result<Attempt> Approve(const base::Context&, const std::string& session_id, const std::string& attempt_id,
                                const ApproveRequest& req) override {
    calls.push_back("approve " + attempt_id);
    approvals.push_back(req);
    EXPECT_EQ(session_id, session.SessionID);
    if (on_approve) return on_approve(attempt_id, req);
    return Attempt{attempt_id, session_id, "succeeded", std::nullopt};
  }
  base::Result<Session> CancelSession(const base::Context& ctx, const std::string& session_id,
                                      const std::string& reason) override {
    calls.push_back("cancel " + reason);
    EXPECT_EQ(session_id, session.SessionID);
    // A fresh context: never the run's cancellation.
    EXPECT_FALSE(ctx.Err());
    return session;
  }
  base::Result<Session> CreateSession(const base::Context&) override { return session; }
  base::Result<EventsPage> PollEvents(const base::Context& ctx, const std::string& session_id,
                                      int64_t after) override {
    EXPECT_EQ(session_id, session.SessionID);
    afters.push_back(after);
    if (polls.empty()) {
      // Held open until the poll's own wait ends.
      std::optional<base::Time> deadline = ctx.Deadline();
      EXPECT_TRUE(deadline);
      if (!deadline) return base::New("no deadline");
      EXPECT_LE(deadline->Sub(clock_.Now()), 35 * base::Second);
      clock_.Advance(deadline->Sub(clock_.Now()));
      return base::Errorf("AccountAPI request failed: %w", ctx.Err());
    }
    Poll next = std::move(polls.front());
    polls.pop_front();
    return next();
  }
  base::Result<Attempt> Reject(const base::Context& ctx, const std::string& session_id,
                               const std::string& attempt_id, const std::string& reason) override {
    calls.push_back("reject " + attempt_id + " " + reason);
    EXPECT_EQ(session_id, session.SessionID);
    EXPECT_FALSE(ctx.Err());
    return Attempt{attempt_id, session_id, "failed", reason};
  }
  base::Result<Attempt> SubmitResponse(const base::Context&, const std::string& session_id,
                                       const std::string& attempt_id, const std::string& text) override {
    calls.push_back("submit " + attempt_id);
    EXPECT_EQ(session_id, session.SessionID);
    if (on_submit) return on_submit(attempt_id, text);
    return Attempt{attempt_id, session_id, "responded", std::nullopt};
  }

  Session session;
  std::deque<Poll> polls;
  std::function<base::Result<Attempt>(const std::string&, const std::string&)> on_submit;
  std::function<base::Result<Attempt>(const std::string&, const ApproveRequest&)> on_approve;
  std::vector<std::string> calls;
  std::vector<ApproveRequest> approvals;
  std::vector<int64_t> afters;

 private:
  base::FakeClock& clock_;
};

class RecordingObserver final : public Observer {
 public:
  void Approved() override { seen.push_back("approved"); }
  void AttemptFailed(int attempt, int max, const std::string& code) override {
    seen.push_back(base::Sprintf("failed %d/%d %s", attempt, max, code));
  }
  void CodeReady(const std::string& c, base::Time expiry) override {
    code = c;
    seen.push_back("code");
    code_expiry = expiry;
  }
  std::vector<std::string> failures() const {
    std::vector<std::string> out;
    for (const std::string& s : seen) {
      if (s.rfind("failed", 0) == 0) out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> seen;
  std::string code;
  base::Time code_expiry;
};

// The phone, played by the Node initiator of the exchange.
class NodePhone {
 public:
  // Starts the exchange with the code's secret half; the hello's text.
  std::string Start(const std::string& secret_half, const std::string& attempt) {
    nlohmann::json given = nlohmann::json::array({{
        {"password", secret_half},
        {"site", kSite},
        {"lookup_code", kLookup},
        {"session_id", "ps/1"},
        {"attempt_id", attempt},
        {"claimant_account_id", kClaimant},
        {"registration_fingerprint", kRegistration},
    }});
    std::ofstream(dir_.Join("given.json")) << given.dump();
    nlohmann::json c = nlohmann::json::parse(Run({"start", "1", dir_.Join("state.json"), dir_.Join("given.json")}))[0];
    return HelloText(Unhex(c["ya"]), Unhex(c["nonce"]));
  }

  struct Seen {
    bool host_tag_ok = false;
    std::string confirm_text, sas;
    std::optional<std::string> opened;
  };
  // Checks the host's answer; opens `sealed` when given.
  Seen Finish(const std::string& server_response_text, const std::string& sealed = "") {
    wire::RelayPairingServerResponse r;
    EXPECT_FALSE(wirepb::Unmarshal(*kB64.Decode(server_response_text), &r));
    nlohmann::json responses = nlohmann::json::array({{{"yb", base::encoding::HexEncode(r.yb())},
                                                       {"confirm_tag", base::encoding::HexEncode(r.confirm_tag())},
                                                       {"sealed", base::encoding::HexEncode(sealed)}}});
    std::ofstream(dir_.Join("responses.json")) << responses.dump();
    nlohmann::json res = nlohmann::json::parse(Run({"finish", dir_.Join("state.json"), dir_.Join("responses.json")}))[0];
    Seen seen{res["tb_ok"].get<bool>(), ConfirmText(Unhex(res["ta"])), res["sas"].get<std::string>(), std::nullopt};
    if (res["opened"].is_string()) seen.opened = Unhex(res["opened"]);
    return seen;
  }

 private:
  static std::string Unhex(const nlohmann::json& v) { return *base::encoding::HexDecode(v.get<std::string>()); }
  std::string Run(const std::vector<std::string>& args) {
    return corvanta::testing::RunNode(::corvanta::testing::SourceDir() + "/testing/cpacepeer/initiator.js", args);
  }
  corvanta::testing::TempDir dir_;
};

wire::RelaySignedHostBind FakeHostBind(const HostBindRequest& r) {
  wire::RelaySignedHostBind bind;
  bind.set_host_public_key(std::string(32, 'k'));
  bind.set_payload(r.ClaimantAccountID + "|" + r.RelayID + "|" + r.Challenge);
  bind.set_signature("bind-signature");
  return bind;
}

// A run over the scripted cloud, on a fake clock; the hooks accept and
// sign by default.
class Rig {
 public:
  Rig() : cloud(std::make_shared<ScriptedCloud>(clock)) {
    host.API = cloud;
    host.Site = kSite;
    host.RegistrationFingerprint = kRegistration;
    host.ServerFingerprint = kServerFingerprint;
    host.DirectURLs = {"http://192.168.1.20:8022", "http://myhost.local:8022"};
    host.ServerVersion = "1.4.0";
    host.IssuePairingCode = [this](const base::Context&) {
      return std::make_tuple(std::string(32, 'c'), clock.Now().Add(15 * base::Minute), base::Error());
    };
    host.ConfirmSAS = [this](const base::Context&, const std::string& sas) -> base::Result<bool> {
      prompted.push_back(sas);
      return true;
    };
    host.SignPairingTicket =
        [this](const wire::RelayPairingTicketPayload& p) -> base::Result<wire::RelaySignedPairingTicket> {
      ticket = p;
      wire::RelaySignedPairingTicket t;
      t.set_payload(Marshal(p));
      t.set_signature("ticket-signature");
      return t;
    };
    host.SignHostBind = [](const HostBindRequest& r) -> base::Result<wire::RelaySignedHostBind> {
      return FakeHostBind(r);
    };
    host.Now = [this] { return clock.Now(); };
    host.Sleep = [this](const base::Context& ctx, base::Duration d) {
      sleeps.push_back(d);
      clock.Advance(d);
      return ctx.Err();
    };
    host.Random = &random;
    host.Observer = &observer;
    std::tie(ctx, cancel) = base::WithCancel(base::WithClock(base::Background(), clock));
  }
  ~Rig() { cancel(); }

  base::Result<SessionResult> Run() { return host.RunSession(ctx); }
  std::string SecretHalf() const { return observer.code.substr(observer.code.find('-') + 1); }

  // The phone claims `attempt` with the shown code, is answered, and then
  // confirms with its tag: the next polls.
  void PhonePairs(NodePhone& phone, const std::string& attempt, int64_t seq) {
    cloud->polls.push_back([this, &phone, attempt, seq]() -> base::Result<EventsPage> {
      return EventsPage{{}, {Claimed(seq, attempt, phone.Start(SecretHalf(), attempt))}, seq};
    });
    cloud->on_submit = [this, &phone](const std::string& a, const std::string& text) -> base::Result<Attempt> {
      answered_text = text;
      seen = phone.Finish(text);
      EXPECT_TRUE(seen.host_tag_ok);
      return Attempt{a, "ps/1", "responded", std::nullopt};
    };
    cloud->polls.push_back([this, attempt, seq]() -> base::Result<EventsPage> {
      return EventsPage{{}, {Confirmed(seq + 1, attempt, seen.confirm_text)}, seq + 1};
    });
  }

  base::FakeClock clock;
  std::shared_ptr<ScriptedCloud> cloud;
  RecordingObserver observer;
  ScriptedRandom random;
  Host host;
  base::Context ctx;
  base::CancelFunc cancel;
  std::vector<base::Duration> sleeps;
  std::vector<std::string> prompted;
  std::optional<wire::RelayPairingTicketPayload> ticket;
  std::string answered_text;
  NodePhone::Seen seen;
};

TEST(Session, StartChecksTheSessionAndShowsTheCode) {
  {
    Rig rig;
    rig.random.next = std::string("\x12\x34\x56", 3);  // low 20 bits 0x23456: 4, 13, 2, 22
    auto result = rig.Run();
    ASSERT_TRUE(result.ok()) << result.error().Message();
    EXPECT_EQ(result->Outcome, OutcomeExpired);
    EXPECT_EQ(rig.observer.code, "K7QM-4D2P");
    EXPECT_TRUE(rig.observer.code_expiry.Equal(rig.cloud->session.ExpiresAt));
    // Polled up to the expiry, no longer, and never told the cloud anything.
    EXPECT_TRUE(rig.clock.Now().Equal(rig.cloud->session.ExpiresAt));
    EXPECT_EQ(rig.cloud->calls, std::vector<std::string>{});
  }
  struct Case {
    const char* name;
    std::function<void(Session&)> spoil;
  };
  const Case cases[] = {
      {"other site", [](Session& s) { s.Site = "cn"; }},
      {"other registration", [](Session& s) { s.RegistrationFingerprint += "0"; }},
      {"no session id", [](Session& s) { s.SessionID.clear(); }},
      {"lower-case lookup code", [](Session& s) { s.LookupCode = "k7qm"; }},
      {"lookup code with I", [](Session& s) { s.LookupCode = "K7QI"; }},
      {"five characters", [](Session& s) { s.LookupCode = "K7QMX"; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    tc.spoil(rig.cloud->session);
    auto result = rig.Run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), "Corvanta Cloud returned an invalid pairing session");
    EXPECT_EQ(rig.observer.seen, std::vector<std::string>{});
    EXPECT_TRUE(rig.cloud->afters.empty());
  }
  {
    SCOPED_TRACE("already expired");
    Rig rig;
    rig.cloud->session.ExpiresAt = rig.clock.Now();
    auto result = rig.Run();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->Outcome, OutcomeExpired);
    EXPECT_TRUE(rig.cloud->afters.empty());
  }
}

TEST(Session, MalformedClaimsAreRejectedWithoutCounting) {
  const std::string nonce(16, 'n');
  struct Case {
    const char* name;
    std::function<void(Event&)> spoil;
  };
  const Case cases[] = {
      {"31-byte ya", [&](Event& e) { e.ClientHello = HelloText(SomeYa().substr(1), nonce); }},
      {"15-byte nonce", [&](Event& e) { e.ClientHello = HelloText(SomeYa(), nonce.substr(1)); }},
      {"padded hello",
       [&](Event& e) {
         wire::RelayPairingClientHello h;
         h.set_ya(SomeYa());
         h.set_client_nonce(nonce);
         e.ClientHello = base::base64::URLEncoding.Encode(Marshal(h));
         ASSERT_EQ(e.ClientHello.back(), '=');
       }},
      {"hello not a message", [](Event& e) { e.ClientHello = kB64.Encode("\xff\xff\xff"); }},
      {"hello over 4096 bytes", [](Event& e) { e.ClientHello = kB64.Encode(std::string(4097, '\0')); }},
      {"all-zero ya", [&](Event& e) { e.ClientHello = HelloText(std::string(32, '\0'), nonce); }},
      {"account id of 19 characters", [](Event& e) { e.ClaimantAccountID.pop_back(); }},
      {"account id with a dash", [](Event& e) { e.ClaimantAccountID.back() = '-'; }},
      {"empty challenge", [](Event& e) { e.BindChallenge.clear(); }},
      {"challenge over 64 bytes", [](Event& e) { e.BindChallenge = kB64.Encode(std::string(65, 'c')); }},
      {"relay id not UTF-8", [](Event& e) { e.RelayID = "relay-\xff"; }},
      {"relay id over 64 bytes", [](Event& e) { e.RelayID = std::string(65, 'r'); }},
      {"no bind key ids", [](Event& e) { e.BindKids.clear(); }},
      {"an empty bind key id", [](Event& e) { e.BindKids.push_back(""); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    Event bad = Claimed(1, "a1");
    tc.spoil(bad);
    // The next valid claim is still the first attempt answered.
    rig.cloud->Page({bad, Claimed(2, "a2"), Failed(3, "a2", "relay_pairing_host_timeout")});
    auto result = rig.Run();
    ASSERT_TRUE(result.ok()) << result.error().Message();
    EXPECT_EQ(result->Outcome, OutcomeExpired);
    EXPECT_EQ(rig.cloud->calls, (std::vector<std::string>{"reject a1 invalid_client_message", "submit a2"}));
    EXPECT_EQ(rig.observer.failures(), std::vector<std::string>{"failed 1/5 relay_pairing_host_timeout"});
  }
}

// Five counted failures of five kinds, with a repeated page and an event for
// another attempt in between; four leave the run waiting.
TEST(Session, FifthCountedFailureExhaustsTheCode) {
  for (int failures : {4, 5}) {
    SCOPED_TRACE(failures);
    Rig rig;
    auto& cloud = *rig.cloud;
    cloud.Page({Claimed(1, "a1"), Claimed(2, "a2")});                 // a1: attempt expired
    cloud.Page({Confirmed(3, "a2", ConfirmText(std::string(64, 't')))});  // a2: wrong tag
    cloud.Page({Confirmed(3, "a2", ConfirmText(std::string(64, 't'))), Claimed(4, "a3"),
                Confirmed(5, "other", ConfirmText(std::string(64, 't'))),
                Confirmed(6, "a3", ConfirmText(std::string(63, 't')))});  // seq 3 again; a3: malformed
    cloud.Page({Claimed(7, "a4"), Failed(8, "a4", "relay_pairing_host_timeout")});
    if (failures == 5) cloud.Page({Claimed(9, "a5")});  // a5: never confirmed within 60 s
    auto result = rig.Run();
    ASSERT_TRUE(result.ok()) << result.error().Message();

    std::vector<std::string> want_failures = {"failed 1/5 relay_pairing_attempt_expired", "failed 2/5 confirm_mismatch",
                                              "failed 3/5 invalid_client_message",
                                              "failed 4/5 relay_pairing_host_timeout"};
    std::vector<std::string> want_calls = {"submit a1", "submit a2", "reject a2 confirm_mismatch", "submit a3",
                                           "reject a3 invalid_client_message", "submit a4"};
    if (failures == 5) {
      want_failures.push_back("failed 5/5 confirm_timeout");
      want_calls.insert(want_calls.end(), {"submit a5", "reject a5 confirm_timeout", "cancel code_exhausted"});
      EXPECT_EQ(result->Outcome, OutcomeCodeExhausted);
    } else {
      EXPECT_EQ(result->Outcome, OutcomeExpired);
    }
    EXPECT_EQ(rig.observer.failures(), want_failures);
    EXPECT_EQ(cloud.calls, want_calls);
  }
}

TEST(Session, PollFailuresBackOffOrEndTheRun) {
  {
    SCOPED_TRACE("back-off");
    Rig rig;
    for (int i = 0; i < 7; ++i) rig.cloud->PollError(503, "");
    rig.cloud->Page({});
    rig.cloud->PollError(502, "");
    rig.cloud->PollError(429, "relay_pairing_rate_limited", 7);
    rig.cloud->PollError(503, "relay_pairing_lookup_unavailable");
    rig.cloud->PollError(429, "relay_pairing_rate_limited");
    auto result = rig.Run();
    ASSERT_FALSE(result.ok());
    const APIError* api = base::As<APIError>(result.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, 429);
    const base::Duration s = base::Second;
    EXPECT_EQ(rig.sleeps, (std::vector<base::Duration>{1 * s, 2 * s, 4 * s, 8 * s, 16 * s, 30 * s, 30 * s, 1 * s,
                                                      7 * s, 4 * s}));
    EXPECT_EQ(rig.cloud->calls, std::vector<std::string>{});  // an error leaves the session alone
  }
  struct Case {
    int status;
    const char* code;
    Outcome outcome;
    std::string error;  // empty: ends without one
  };
  const Case cases[] = {
      {409, "relay_pairing_session_superseded", OutcomeNone, "relay pairing session superseded"},
      {410, "relay_pairing_session_expired", OutcomeExpired, ""},
      {403, "relay_pairing_not_owner", OutcomeNone, "AccountAPI returned HTTP 403 (relay_pairing_not_owner)"},
      {409, "relay_pairing_code_exhausted", OutcomeNone,
       "AccountAPI returned HTTP 409 (relay_pairing_code_exhausted)"},
      {400, "relay_pairing_invalid_request", OutcomeNone,
       "AccountAPI returned HTTP 400 (relay_pairing_invalid_request)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.code);
    Rig rig;
    rig.cloud->PollError(tc.status, tc.code);
    auto result = rig.Run();
    if (tc.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().Message();
      EXPECT_EQ(result->Outcome, tc.outcome);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Message(), tc.error);
      if (tc.outcome == OutcomeNone && std::string(tc.code) == "relay_pairing_session_superseded") {
        EXPECT_TRUE(base::Is(result.error(), ErrSessionSuperseded));
      }
    }
    EXPECT_TRUE(rig.sleeps.empty());
  }
}

TEST(Session, CursorSkipsSeenEventsAndFollowsNextAfter) {
  Rig rig;
  rig.cloud->polls.push_back([] { return EventsPage{{}, {Failed(4, "x", "")}, 10}; });
  rig.cloud->polls.push_back([] { return EventsPage{{}, {Claimed(9, "old"), Claimed(11, "a1")}, 3}; });
  auto result = rig.Run();
  ASSERT_TRUE(result.ok());
  ASSERT_GE(rig.cloud->afters.size(), 3u);
  EXPECT_EQ(rig.cloud->afters[0], 0);
  EXPECT_EQ(rig.cloud->afters[1], 10);
  EXPECT_EQ(rig.cloud->afters[2], 11);
  EXPECT_EQ(rig.cloud->calls.front(), "submit a1");
}

TEST(Session, AnswerDeliveryRetriesUntilItsDeadline) {
  {
    SCOPED_TRACE("refused with a code");
    Rig rig;
    rig.cloud->Page({Claimed(1, "a1")});
    rig.cloud->on_submit = [](const std::string&, const std::string&) -> base::Result<Attempt> {
      return base::Error(std::make_shared<APIError>(409, "relay_pairing_attempt_state_invalid", 0));
    };
    ASSERT_TRUE(rig.Run().ok());
    EXPECT_EQ(rig.observer.failures(), std::vector<std::string>{"failed 1/5 relay_pairing_attempt_state_invalid"});
    EXPECT_EQ(rig.cloud->calls, std::vector<std::string>{"submit a1"});
  }
  {
    SCOPED_TRACE("unreachable");
    Rig rig;
    rig.cloud->Page({Claimed(1, "a1")});
    rig.cloud->on_submit = [](const std::string&, const std::string&) -> base::Result<Attempt> {
      return base::New("AccountAPI request failed: connection refused");
    };
    ASSERT_TRUE(rig.Run().ok());
    EXPECT_EQ(rig.observer.failures(), std::vector<std::string>{"failed 1/5 response_not_delivered"});
    std::vector<std::string> want(60, "submit a1");
    want.push_back("reject a1 confirm_timeout");
    EXPECT_EQ(rig.cloud->calls, want);
  }
}

TEST(Session, SASPromptAnswers) {
  CORVANTA_REQUIRE_NODE();
  struct Case {
    const char* name;
    // Answers the prompt; may cancel the run.
    std::function<base::Result<bool>(Rig&, const base::Context&)> answer;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_failures;
    bool cancelled;
  };
  const Case cases[] = {
      {"refused", [](Rig&, const base::Context&) -> base::Result<bool> { return false; },
       {"submit a1", "reject a1 sas_rejected"}, {"failed 1/5 sas_rejected"}, false},
      {"no answer in 60 s",
       [](Rig& rig, const base::Context& ctx) -> base::Result<bool> {
         rig.clock.Advance(60 * base::Second);
         return ctx.Err();
       },
       {"submit a1"}, {"failed 1/5 sas_timeout"}, false},
      {"run cancelled",
       [](Rig& rig, const base::Context& ctx) -> base::Result<bool> {
         rig.cancel();
         return ctx.Err();
       },
       {"submit a1", "cancel cancelled"}, {}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    NodePhone phone;
    Rig rig;
    rig.PhonePairs(phone, "a1", 1);
    rig.host.ConfirmSAS = [&](const base::Context& ctx, const std::string& sas) {
      EXPECT_EQ(sas, rig.seen.sas);
      return tc.answer(rig, ctx);
    };
    auto result = rig.Run();
    if (tc.cancelled) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), base::ErrCanceled);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().Message();
      EXPECT_EQ(result->Outcome, OutcomeExpired);
    }
    EXPECT_EQ(rig.cloud->calls, tc.want_calls);
    EXPECT_EQ(rig.observer.failures(), tc.want_failures);
  }
}

TEST(Session, ApprovalAnswers) {
  CORVANTA_REQUIRE_NODE();
  auto api_error = [](int status, const char* code) {
    return [=](const std::string&, const ApproveRequest&) -> base::Result<Attempt> {
      return base::Error(std::make_shared<APIError>(status, code, 0));
    };
  };
  struct Case {
    const char* name;
    std::function<base::Result<Attempt>(const std::string&, const ApproveRequest&)> approve;
    std::string error;  // empty: the run goes on (and expires)
    size_t approvals;
    std::vector<std::string> want_failures;
  };
  const Case cases[] = {
      {"state pending",
       [](const std::string& a, const ApproveRequest&) -> base::Result<Attempt> {
         return Attempt{a, "ps/1", "pending", std::nullopt};
       },
       "Corvanta Cloud returned an invalid pairing approval", 1, {}},
      {"claimant mismatch", api_error(409, "relay_pairing_claimant_mismatch"), "", 1,
       {"failed 1/5 relay_pairing_claimant_mismatch"}},
      {"unreachable for 60 s", api_error(503, ""), "approve relay pairing: AccountAPI returned HTTP 503", 61, {}},
      {"superseded", api_error(409, "relay_pairing_session_superseded"), "relay pairing session superseded", 1, {}},
      {"unknown code", api_error(400, "relay_pairing_bad_bind"),
       "AccountAPI returned HTTP 400 (relay_pairing_bad_bind)", 1, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    NodePhone phone;
    Rig rig;
    rig.PhonePairs(phone, "a1", 1);
    rig.cloud->on_approve = tc.approve;
    auto result = rig.Run();
    if (tc.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().Message();
      EXPECT_EQ(result->Outcome, OutcomeExpired);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Message(), tc.error);
    }
    EXPECT_EQ(rig.cloud->approvals.size(), tc.approvals);
    EXPECT_EQ(rig.observer.failures(), tc.want_failures);
    EXPECT_EQ(rig.observer.seen[1], "approved");
  }
  {
    SCOPED_TRACE("no known host-bind key");
    NodePhone phone;
    Rig rig;
    rig.PhonePairs(phone, "a1", 1);
    rig.host.SignHostBind = [](const HostBindRequest&) -> base::Result<wire::RelaySignedHostBind> {
      return ErrNoKnownHostBindKey;
    };
    auto result = rig.Run();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(base::Is(result.error(), ErrNoKnownHostBindKey));
    EXPECT_EQ(rig.cloud->calls,
              (std::vector<std::string>{"submit a1", "reject a1 invalid_client_message", "cancel cancelled"}));
  }
  {
    SCOPED_TRACE("a code of the wrong length");
    NodePhone phone;
    Rig rig;
    rig.PhonePairs(phone, "a1", 1);
    rig.host.IssuePairingCode = [&](const base::Context&) {
      return std::make_tuple(std::string(31, 'c'), rig.clock.Now(), base::Error());
    };
    auto result = rig.Run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), "device pairing code has an unexpected length");
    EXPECT_EQ(rig.cloud->calls, std::vector<std::string>{"submit a1"});
  }
}

// The whole way: a real registry issues the code, the phone opens what the
// host sealed and pairs its key with that code.
TEST(Session, PhonePairsWithTheSealedCode) {
  CORVANTA_REQUIRE_NODE();
  corvanta::testing::TempDir dir;
  NodePhone phone;
  Rig rig;
  auto registry = deviceauth::Manager::New(dir.Join("pairing_auth.json"), base::encoding::HexEncode(kServerFingerprint),
                                           &rig.clock, nullptr, base::Duration());
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  rig.host.IssuePairingCode = [&](const base::Context& ctx) {
    auto [code, expiry, err] = (*registry)->IssuePairingCode(ctx);
    auto raw = kB64.Decode(code);
    return std::make_tuple(raw.ok() ? *raw : std::string(), expiry, err);
  };
  rig.host.DirectURLs.clear();
  for (int i = 0; i < 8; ++i) rig.host.DirectURLs.push_back(base::Sprintf("http://10.0.0.%d:8022", i + 1));
  rig.PhonePairs(phone, "a1", 1);
  const base::Time start = rig.clock.Now();

  auto result = rig.Run();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->Outcome, OutcomeApproved);
  EXPECT_EQ(result->RelayID, "relay-eu-1");
  ASSERT_EQ(result->IssuedCode.size(), 32u);
  EXPECT_TRUE(result->IssuedCodeExpiresAt.Equal(start.Add(15 * base::Minute)));
  EXPECT_EQ(rig.observer.seen, (std::vector<std::string>{"code", "approved"}));
  EXPECT_EQ(rig.prompted, std::vector<std::string>{rig.seen.sas});
  EXPECT_EQ(rig.cloud->calls, (std::vector<std::string>{"submit a1", "approve a1"}));

  // What the cloud forwards to the phone.
  ASSERT_EQ(rig.cloud->approvals.size(), 1u);
  const ApproveRequest& approval = rig.cloud->approvals[0];
  EXPECT_EQ(approval.ClaimantAccountID, kClaimant);
  wire::RelaySignedHostBind bind;
  ASSERT_FALSE(wirepb::Unmarshal(*kB64.Decode(approval.HostBind), &bind));
  EXPECT_EQ(bind.payload(), kClaimant + "|relay-eu-1|challenge-bytes");

  NodePhone::Seen opened = phone.Finish(rig.answered_text, *kB64.Decode(approval.SealedPayload));
  ASSERT_TRUE(opened.opened);
  wire::RelayPairingSealedPayload payload;
  ASSERT_FALSE(wirepb::Unmarshal(*opened.opened, &payload));
  EXPECT_EQ(payload.server_fingerprint(), kServerFingerprint);
  EXPECT_EQ(payload.pairing_code(), result->IssuedCode);
  EXPECT_EQ(std::vector<std::string>(payload.direct_urls().begin(), payload.direct_urls().end()),
            rig.host.DirectURLs);
  EXPECT_EQ(payload.server_version(), "1.4.0");
  wire::RelayPairingTicketPayload ticket;
  ASSERT_FALSE(wirepb::Unmarshal(payload.pairing_ticket().payload(), &ticket));
  EXPECT_EQ(payload.pairing_ticket().signature(), "ticket-signature");
  EXPECT_EQ(ticket.host_id(), kServerFingerprint);
  EXPECT_EQ(ticket.relay_id(), "relay-eu-1");
  EXPECT_EQ(ticket.pairing_id().size(), 16u);
  EXPECT_EQ(ticket.expires_at() - ticket.issued_at(), 600);
  EXPECT_EQ(ticket.issued_at(), rig.clock.Now().UnixSeconds());

  // The phone's key pairs with the code it was given, once.
  deviceauth::testing::TestDevice device;
  const std::string code_text = kB64.Encode(payload.pairing_code());
  auto [credential, err] = (*registry)->Pair(base::Background(), device.public_key(), code_text, "Phone");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(credential.DeviceID, device.device_id());
  EXPECT_TRUE((*registry)->Pair(base::Background(), device.public_key(), code_text, "Phone").second);
}

}  // namespace
}  // namespace corvanta::relaypairing
