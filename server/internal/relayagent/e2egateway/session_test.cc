#include "server/internal/relayagent/e2egateway/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock/clock.h"
#include "base/encoding/encoding.h"
#include "base/error/io.h"
#include "base/sync/chan.h"
#include "server/internal/applog/capture_for_test.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/deviceauth/testdevice.h"
#include "server/internal/relayagent/e2egateway/fakeauth_for_test.h"
#include "testing/clockdriver.h"
#include "testing/e2e_session.h"
#include "testing/tempdir.h"

namespace corvanta::relayagent::e2egateway {
namespace {

using corvanta::testing::E2EReceived;
using corvanta::testing::E2ESessionHarness;
using corvanta::testing::StringMessageReader;
using fakes::FakeAuthenticator;
using fakes::kDeviceID;
using e2eproto::E2ELogicalType;
using e2eproto::LogicalFrame;


LogicalFrame Logical(E2ELogicalType type, std::string id = "") {
  LogicalFrame f;
  f.Metadata.Type = type;
  f.Metadata.Id = std::move(id);
  return f;
}

LogicalFrame ClientAuth(std::string id = "auth-1") {
  LogicalFrame f = Logical(E2ELogicalType::kClientAuth, std::move(id));
  f.Metadata.AuthScheme = "device_pop_v1";
  f.Metadata.DeviceId = kDeviceID;
  f.Metadata.Proof = "proof";
  return f;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    // Every test ends with the budgets as they were.
    EXPECT_EQ(h->CloseAndCount(), E2ESessionHarness::Counts{});
  }

  void Make(bool with_authenticator = true) {
    SessionConfig cfg;
    if (with_authenticator) cfg.Authenticator = authn;
    cfg.Clock = &clock;
    cfg.Log = logger;
    h = std::make_unique<E2ESessionHarness>(std::move(cfg));
  }

  void Authenticate() {
    ASSERT_FALSE(h->Handshake());
    ASSERT_FALSE(h->SendLogical(1, ClientAuth()));
    base::Result<E2EReceived> r = h->Next();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->logical->Metadata.Status, 200);
  }

  // The single logical message that answers, and that nothing follows it.
  e2eproto::E2ELogicalMetadata Reply(uint8_t kind = e2eproto::kKindLogical) {
    base::Result<E2EReceived> r = h->Next();
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return {};
    EXPECT_EQ(r->kind, kind);
    EXPECT_TRUE(r->logical.has_value());
    return r->logical ? r->logical->Metadata : e2eproto::E2ELogicalMetadata{};
  }

  bool NothingQueued() {
    base::Result<E2EReceived> r = h->TryNext();
    return !r.ok() && r.error() == base::ErrCanceled;
  }

  base::FakeClock clock;
  std::shared_ptr<FakeAuthenticator> authn = std::make_shared<FakeAuthenticator>();
  applog::testing::CaptureSink sink;
  applog::LineLogger line{sink, false, clock};
  std::shared_ptr<applog::StructuredLogger> logger = std::make_shared<applog::StructuredLogger>(line);
  std::unique_ptr<E2ESessionHarness> h;
};

// ---- Reading messages and frames ----

TEST_F(SessionTest, BoundedMessageAcceptsItsBoundAndRefusesMore) {
  struct Case {
    size_t size;
    int64_t bound;
    bool ok;
    size_t announced = 0;  // what the reader announces (0: nothing)
  };
  // Sizes at and past the buffer's growth steps, whose bytes cross a full
  // buffer; announced sizes that are exact, short (a message of several
  // frames), larger than what follows, and past the bound.
  for (const Case& c : std::vector<Case>{{16384, 16384, true},
                                         {16385, 16384, false},
                                         {0, 16384, true},
                                         {16384, 100000, true},
                                         {16385, 100000, true},
                                         {40000, 100000, true},
                                         {100000, 100000, true},
                                         {100001, 100000, false},
                                         {65536, 100000, true, 65536},
                                         {65536, 100000, true, 1000},
                                         {1000, 100000, true, 65536},
                                         {100000, 100000, true, 5'000'000},
                                         {100001, 100000, false, 100001}}) {
    std::string body(c.size, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    StringMessageReader r(body, 1000, c.announced);
    base::Result<HeldBytes> m = h->session().ReadBoundedMessage(&r, c.bound);
    ASSERT_EQ(m.ok(), c.ok) << c.size << " of " << c.bound;
    if (c.ok) {
      EXPECT_TRUE(m->Bytes == body) << c.size;
      EXPECT_EQ(m->Bytes.capacity(), std::max<size_t>(body.size(), 15)) << c.size;
      EXPECT_EQ(h->session().BudgetCounts().bufferedBytes, static_cast<int64_t>(c.size));
    } else {
      EXPECT_EQ(m.error(), ErrInboundFrameTooLarge);
    }
  }
  for (int64_t bad : {int64_t{0}, int64_t{-1}, kMaxInboundMessageBytes + 1}) {
    StringMessageReader r("x");
    EXPECT_EQ(h->session().ReadBoundedMessage(&r, bad).error(), ErrInboundFrameTooLarge);
  }
}

TEST_F(SessionTest, EncodedFrameMustFillItsMessageExactly) {
  ASSERT_FALSE(h->Handshake());
  const std::string frame = h->phone().Seal(e2eproto::kKindLogical, 1, "abc");
  auto read = [&](std::string bytes, int64_t max) {
    StringMessageReader r(std::move(bytes), 7);
    return h->session().ReadInboundEncoded(&r, max);
  };
  EXPECT_EQ(read(frame + "x", 1 << 20).error(), ErrInboundFrameTooLarge);
  EXPECT_EQ(read(frame.substr(0, frame.size() - 1), 1 << 20).error(), base::ErrEOF);
  EXPECT_EQ(read(frame, 22).error(), ErrInboundFrameTooLarge);
  base::Result<HeldBytes> whole = read(frame, 1 << 20);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->Bytes, frame);
  // Charged at its size until released.
  EXPECT_EQ(h->session().BudgetCounts().bufferedBytes, static_cast<int64_t>(frame.size()));
  whole->Release();
  EXPECT_EQ(h->session().BudgetCounts().bufferedBytes, 0);

  // A header announcing one byte more than the maximum is refused before its body is read.
  std::string header = frame.substr(0, 23);
  const uint32_t announced = 4'194'305 - 23;
  for (int i = 0; i < 4; ++i) header[19 + i] = static_cast<char>(announced >> (24 - 8 * i));
  EXPECT_EQ(read(header, 4'194'304).error(), ErrInboundFrameTooLarge);

  // Heartbeats are 39 bytes exactly, here and in the dispatch.
  const std::string ping40 = h->phone().SealRaw(e2eproto::kKindPing, 0, 0, 0, "x");
  EXPECT_EQ(read(ping40, 1 << 20).error(), ErrHeartbeatFrameInvalid);
  EXPECT_EQ(h->session().DispatchEncoded(base::Background(), ping40), ErrHeartbeatFrameInvalid);
}

// ---- Before authentication ----

TEST_F(SessionTest, PreAuthenticationAdmitsOnlyAuthentication) {
  ASSERT_FALSE(h->Handshake());
  EXPECT_EQ(h->Send(e2eproto::kKindPing, 0, ""), ErrPreAuthKindForbidden);

  Make();
  ASSERT_FALSE(h->Handshake());
  LogicalFrame req = Logical(E2ELogicalType::kHTTPRequest, "req-1");
  req.Metadata.Method = "GET";
  req.Metadata.Path = "/v3/api/sessions";
  ASSERT_FALSE(h->SendLogical(5, req));
  auto held = h->NextHeld();
  ASSERT_TRUE(held.ok());
  const e2eproto::E2ELogicalMetadata& md = held->first.logical->Metadata;
  EXPECT_EQ(held->first.stream_id, 5u);
  EXPECT_EQ(md.Type, E2ELogicalType::kError);
  EXPECT_EQ(md.Code, "auth_required");
  EXPECT_EQ(md.CloseReason, "authentication required");
  EXPECT_EQ(md.Id, "");
  // The outer close waits for the message to be written.
  EXPECT_FALSE(h->session().CloseRequested().Fired());
  held->second();
  EXPECT_TRUE(h->session().CloseRequested().Fired());
  EXPECT_TRUE(NothingQueued());
}

TEST_F(SessionTest, ClientAuthenticationOutcomes) {
  struct Case {
    std::string name;
    std::function<void(LogicalFrame&)> edit;
    base::Error auth_err;
    std::string code, reason;
  };
  const std::vector<Case> cases = {
      {"empty scheme", [](LogicalFrame& f) { f.Metadata.AuthScheme = ""; }, {}, "auth_scheme_unsupported",
       "authentication scheme unsupported"},
      {"misspelt scheme", [](LogicalFrame& f) { f.Metadata.AuthScheme = "device_pop_v2"; }, {},
       "auth_scheme_unsupported", "authentication scheme unsupported"},
      {"pairing code set", [](LogicalFrame& f) { f.Metadata.PairingCode = "code"; }, {}, "device_proof_invalid",
       "invalid device authentication"},
      {"refused proof", [](LogicalFrame&) {}, base::Errorf("%w: %v", pairingauth::ErrDeviceProofInvalid, "bad"),
       "device_proof_invalid", "device authentication failed"},
      {"store unavailable", [](LogicalFrame&) {}, base::Errorf("%w: %v", pairingauth::ErrStoreUnavailable, "io"),
       "pairing_store_unavailable", "pairing store unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    authn->auth_err = c.auth_err;
    ASSERT_FALSE(h->Handshake());
    LogicalFrame f = ClientAuth("auth-9");
    c.edit(f);
    ASSERT_FALSE(h->SendLogical(3, f));
    const e2eproto::E2ELogicalMetadata md = Reply();
    EXPECT_EQ(md.Type, E2ELogicalType::kError);
    EXPECT_EQ(md.Id, "auth-9");
    EXPECT_EQ(md.Code, c.code);
    EXPECT_EQ(md.CloseReason, c.reason);
    EXPECT_TRUE(h->session().CloseRequested().Fired());
    EXPECT_FALSE(h->session().ManagedDeviceID());
    EXPECT_EQ(h->CloseAndCount(), E2ESessionHarness::Counts{});
  }

  // No authenticator at all: the registry-less one answers "store unavailable".
  Make(false);
  ASSERT_FALSE(h->Handshake({"terminal_ws_capability_v1"}));
  ASSERT_FALSE(h->SendLogical(3, ClientAuth()));
  EXPECT_EQ(Reply().Code, "pairing_store_unavailable");
}

TEST_F(SessionTest, SuccessfulAuthenticationAndASecondOne) {
  ASSERT_FALSE(h->Handshake());
  ASSERT_FALSE(h->SendLogical(3, ClientAuth("auth-1")));
  const e2eproto::E2ELogicalMetadata ok = Reply();
  EXPECT_EQ(ok.Type, E2ELogicalType::kClientAuth);
  EXPECT_EQ(ok.Id, "auth-1");
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Principal, "device");
  EXPECT_EQ(authn->last_binding, h->phone().TranscriptHash());
  EXPECT_EQ(authn->last_request_id, "auth-1");
  EXPECT_EQ(h->session().ManagedDeviceID(), kDeviceID);
  EXPECT_TRUE(h->session().PreauthCompleted().Fired());
  EXPECT_FALSE(h->session().CloseRequested().Fired());

  ASSERT_FALSE(h->SendLogical(3, ClientAuth("auth-2")));
  const e2eproto::E2ELogicalMetadata again = Reply();
  EXPECT_EQ(again.Code, "auth_already_completed");
  EXPECT_EQ(again.CloseReason, "authentication already completed");
  EXPECT_TRUE(h->session().CloseRequested().Fired());
  // Business work is over: a request gets no answer, and a ping no pong.
  ASSERT_FALSE(h->SendLogical(5, Logical(E2ELogicalType::kHTTPRequest, "r")));
  ASSERT_FALSE(h->Send(e2eproto::kKindPing, 0, ""));
  EXPECT_TRUE(NothingQueued());
  EXPECT_EQ(h->session().ManagedDeviceID(), kDeviceID);
  EXPECT_EQ(authn->auth_calls, 1);
}

// ---- Pairing ----

TEST_F(SessionTest, PairingRefusals) {
  ASSERT_FALSE(h->Handshake());
  LogicalFrame f = Logical(E2ELogicalType::kPairingRequest, "p-1");
  f.Metadata.DeviceId = "smuggled";
  f.Metadata.PairingCode = "code";
  ASSERT_FALSE(h->SendLogical(2, f));
  e2eproto::E2ELogicalMetadata md = Reply();
  EXPECT_EQ(md.Code, "pairing_code_invalid");
  EXPECT_EQ(md.CloseReason, "pairing request invalid");
  EXPECT_EQ(authn->pair_calls, 0);

  for (const auto& [err, code, reason] : std::vector<std::tuple<base::Error, std::string, std::string>>{
           {base::Errorf("%w: %v", pairingauth::ErrPairingCodeExpired, "x"), "pairing_code_expired",
            "pairing code expired"},
           {base::Errorf("%w: %v", pairingauth::ErrStoreUnavailable, "x"), "pairing_store_unavailable",
            "pairing store unavailable"},
           {base::Errorf("%w: %v", pairingauth::ErrPairingCodeInvalid, "x"), "pairing_code_invalid",
            "pairing code invalid"}}) {
    Make();
    authn->pair_err = err;
    ASSERT_FALSE(h->Handshake());
    f.Metadata.DeviceId.clear();
    ASSERT_FALSE(h->SendLogical(2, f));
    md = Reply();
    EXPECT_EQ(md.Code, code);
    EXPECT_EQ(md.CloseReason, reason);
    EXPECT_EQ(md.Id, "p-1");
  }
}

TEST_F(SessionTest, PairingEndsTheSession) {
  ASSERT_FALSE(h->Handshake());
  LogicalFrame f = Logical(E2ELogicalType::kPairingRequest, "p-1");
  f.Metadata.PairingCode = "code";
  f.Metadata.DevicePublicKey = "key";
  ASSERT_FALSE(h->SendLogical(2, f));
  auto held = h->NextHeld();
  ASSERT_TRUE(held.ok());
  const e2eproto::E2ELogicalMetadata& md = held->first.logical->Metadata;
  EXPECT_EQ(md.Type, E2ELogicalType::kPairingResponse);
  EXPECT_EQ(md.Status, 200);
  EXPECT_EQ(md.DeviceId, "new-device");
  EXPECT_EQ(md.Id, "p-1");
  EXPECT_FALSE(h->session().CloseRequested().Fired());
  held->second();
  EXPECT_TRUE(h->session().CloseRequested().Fired());
  EXPECT_TRUE(h->session().IssuanceCompleted());
  EXPECT_FALSE(h->session().ManagedDeviceID());
  // Dropped without a word, and so is a ping.
  ASSERT_FALSE(h->SendLogical(5, Logical(E2ELogicalType::kHTTPRequest, "r")));
  ASSERT_FALSE(h->Send(e2eproto::kKindPing, 0, ""));
  EXPECT_TRUE(NothingQueued());
}

TEST_F(SessionTest, RealAuthenticatorPairsAndThenAuthenticatesAP256Device) {
  corvanta::testing::TempDir dir;
  const std::string fingerprint = base::encoding::HexEncode(h->identity().Fingerprint);
  auto registry = deviceauth::Manager::New(dir.Join("pairing_auth.json"), fingerprint, &clock, nullptr,
                                           base::Duration());
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  std::shared_ptr<pairingauth::Service> service = pairingauth::New(*registry);
  deviceauth::testing::TestDevice device;

  SessionConfig cfg;
  cfg.Authenticator = service;
  cfg.Clock = &clock;
  cfg.Log = logger;
  h = std::make_unique<E2ESessionHarness>(cfg);
  ASSERT_FALSE(h->Handshake());
  LogicalFrame pair = Logical(E2ELogicalType::kPairingRequest, "p-1");
  pair.Metadata.PairingCode = std::get<0>((*registry)->IssuePairingCode(base::Background()));
  pair.Metadata.DevicePublicKey = device.public_key();
  pair.Metadata.DeviceLabel = "Test phone";
  ASSERT_FALSE(h->SendLogical(2, pair));
  EXPECT_EQ(Reply().DeviceId, device.device_id());
  EXPECT_EQ(h->CloseAndCount(), E2ESessionHarness::Counts{});

  h = std::make_unique<E2ESessionHarness>(cfg);
  ASSERT_FALSE(h->Handshake());
  LogicalFrame auth = ClientAuth("auth-7");
  auth.Metadata.DeviceId = device.device_id();
  auth.Metadata.Proof = device.Sign(h->phone().TranscriptHash(), "auth-7");
  ASSERT_FALSE(h->SendLogical(1, auth));
  const e2eproto::E2ELogicalMetadata md = Reply();
  EXPECT_EQ(md.Status, 200) << md.Code;
  EXPECT_EQ(h->session().ManagedDeviceID(), device.device_id());
}

// ---- Outbound ----

// A message whose encoded container is exactly `size` bytes.
std::pair<e2eproto::E2ELogicalMetadata, std::string> MessageOfSize(size_t size) {
  e2eproto::E2ELogicalMetadata md;
  md.Type = E2ELogicalType::kHTTPResponseBody;
  std::string body(size, 'b');
  for (;;) {
    const size_t got = e2eproto::EncodeLogicalFrame({md, body}, e2eproto::kDirectionServerToClient)->size();
    if (got == size) return {md, body};
    if (got > size) {
      body.resize(body.size() - std::min(body.size(), got - size));
    } else {
      body.resize(body.size() + (size - got));
    }
  }
}

TEST_F(SessionTest, LargeLogicalMessagesGoOutInPieces) {
  ASSERT_FALSE(h->Handshake());
  struct Case {
    size_t size;
    std::vector<std::pair<uint8_t, size_t>> frames;  // kind, plaintext bytes
  };
  const std::vector<Case> cases = {
      {262'144, {{1, 262'144}}},
      {262'145, {{5, 262'144}, {1, 1}}},
      {1'048'576, {{5, 262'144}, {5, 262'144}, {5, 262'144}, {1, 262'144}}},
  };
  for (const Case& c : cases) {
    auto [md, body] = MessageOfSize(c.size);
    ASSERT_FALSE(h->session().enqueueLogical(base::Background(), 9, md, body, base::Time()));
    std::string joined;
    for (const auto& [kind, len] : c.frames) {
      base::Result<E2EReceived> r = h->Next();
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->kind, kind) << c.size;
      EXPECT_EQ(r->plaintext.size(), len) << c.size;
      EXPECT_EQ(r->frame_size, len + 39);
      EXPECT_EQ(r->stream_id, 9u);
      joined += r->plaintext;
    }
    EXPECT_EQ(e2eproto::DecodeLogicalFrame(joined, e2eproto::kDirectionServerToClient)->Body, body);
    EXPECT_TRUE(NothingQueued());
    EXPECT_EQ(h->session().BudgetCounts().bufferedBytes, 0);
  }
  // Control frames are never cut.
  auto [md, body] = MessageOfSize(1'048'576);
  ASSERT_FALSE(h->session().enqueueLogicalKindQueueWaitAfterWrite(base::Background(), detail::outboundQueue::kNormal,
                                                                   e2eproto::kKindControl, 4, base::Duration(), 0,
                                                                   nullptr, md, body, base::Time()));
  base::Result<E2EReceived> r = h->Next();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, e2eproto::kKindControl);
  EXPECT_EQ(r->plaintext.size(), 1'048'576u);
}

TEST_F(SessionTest, ADuePingGoesBetweenPiecesAndNothingElseDoes) {
  Authenticate();
  auto [md, body] = MessageOfSize(1'048'576);
  ASSERT_FALSE(h->session().enqueueLogical(base::Background(), 9, md, body, base::Time()));
  e2eproto::E2ELogicalMetadata small;
  small.Type = E2ELogicalType::kError;
  ASSERT_FALSE(h->session().enqueueLogical(base::Background(), 10, small, std::nullopt, base::Time()));
  EXPECT_EQ(h->Next()->kind, e2eproto::kKindFragment);
  EXPECT_EQ(h->Next()->kind, e2eproto::kKindFragment);
  auto third = h->NextHeld();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->first.kind, e2eproto::kKindFragment);
  clock.Advance(10 * base::Second);
  third->second();
  std::vector<std::pair<uint8_t, uint64_t>> rest;
  for (int i = 0; i < 3; ++i) {
    base::Result<E2EReceived> r = h->Next();
    ASSERT_TRUE(r.ok());
    rest.emplace_back(r->kind, r->stream_id);
  }
  EXPECT_EQ(rest, (std::vector<std::pair<uint8_t, uint64_t>>{{3, 0}, {1, 9}, {1, 10}}));
}

TEST_F(SessionTest, WriterAlternatesEightNormalWithOneDownload) {
  ASSERT_FALSE(h->Handshake());
  e2eproto::E2ELogicalMetadata md;
  md.Type = E2ELogicalType::kHTTPResponseBody;
  for (uint64_t i = 0; i < 32; ++i) {
    ASSERT_FALSE(h->session().enqueueLogical(base::Background(), 100 + i, md, "n", base::Time()));
    ASSERT_FALSE(h->session().enqueueLogicalKindQueueWaitAfterWrite(
        base::Background(), detail::outboundQueue::kDownload, e2eproto::kKindLogical, 200 + i, base::Duration(), 0,
        nullptr, md, "d", base::Time()));
  }
  // Full: refused at once.
  EXPECT_EQ(h->session().enqueueLogical(base::Background(), 1, md, "n", base::Time()), ErrBackpressure);
  std::string order;
  for (int i = 0; i < 17; ++i) order += h->Next()->stream_id >= 200 ? 'D' : 'N';
  EXPECT_EQ(order, "NNNNNNNNDNNNNNNNN");
}

TEST_F(SessionTest, EnqueuesGiveReservedBytesBackWhenRefused) {
  e2eproto::E2ELogicalMetadata md;
  md.Type = E2ELogicalType::kError;
  const std::string header = *e2eproto::EncodeLogicalHeader(md, true, e2eproto::kDirectionServerToClient);
  ASSERT_TRUE(h->session().reserveBufferedBytes(1000));
  EXPECT_EQ(h->session().enqueueWSContainerWithReservation(base::Background(), 1, header + "x", header.size(), 1000,
                                                           base::Time()),
            ErrInvalidHandshake);
  EXPECT_EQ(h->session().BudgetCounts().bufferedBytes, 0);

  ASSERT_FALSE(h->Handshake());
  // A container built in place past the outbound limit.
  ASSERT_TRUE(h->session().reserveBufferedBytes(1000));
  EXPECT_EQ(h->session().enqueueWSContainerWithReservation(base::Background(), 1,
                                                           header + std::string(6'291'456, 'b'), header.size(), 1000,
                                                           base::Time()),
            e2eproto::ErrLogicalContainerTooLarge);
  EXPECT_EQ(h->session().BudgetCounts().bufferedBytes, 0);
  e2eproto::E2ELogicalMetadata huge = md;
  huge.Headers.push_back({"X", {std::string(16'777'216, 'h')}});
  EXPECT_EQ(h->session().enqueueLogical(base::Background(), 1, huge, std::nullopt, base::Time()), ErrResponseTooLarge);

  int after_write = 0;
  ASSERT_FALSE(h->session().enqueueLogicalKindQueueWaitAfterWrite(base::Background(), detail::outboundQueue::kNormal,
                                                                   1, 1, base::Duration(), 0, [&] { ++after_write; },
                                                                   md, "queued", base::Time()));
  std::thread other([&] { h->session().Close(); });
  h->session().Close();
  other.join();
  EXPECT_EQ(after_write, 1);
  h->session().Close();
  EXPECT_EQ(after_write, 1);
  ASSERT_TRUE(h->session().reserveBufferedBytes(0) == false);  // the scheduler is closed
  EXPECT_EQ(h->session().enqueueLogical(base::Background(), 1, md, "x", base::Time()), base::ErrEOF);
  EXPECT_EQ(h->session().NextOutbound(base::Background()).error(), base::ErrEOF);
  EXPECT_TRUE(h->session().HandlersDone().Fired());
}

TEST_F(SessionTest, TerminalMessageThatCannotBeQueuedAsksForTheCloseAtOnce) {
  ASSERT_FALSE(h->Handshake());
  e2eproto::E2ELogicalMetadata md;
  md.Type = E2ELogicalType::kError;
  for (uint64_t i = 0; i < 32; ++i) {
    ASSERT_FALSE(h->session().enqueueLogical(base::Background(), i, md, std::nullopt, base::Time()));
  }
  EXPECT_EQ(h->session().enqueueTerminalLogical(base::Background(), 1, md, std::nullopt, base::Time()),
            ErrBackpressure);
  EXPECT_TRUE(h->session().CloseRequested().Fired());
}

// ---- Inbound frames of an authenticated session ----

TEST_F(SessionTest, ReassemblyUpToFourMebibytes) {
  Authenticate();
  const std::string piece(1'048'576, 'z');
  for (size_t extra : {size_t{0}, size_t{1}}) {
    for (int i = 0; i < 3; ++i) {
      base::Error err = h->Send(e2eproto::kKindFragment, 1, piece);
      ASSERT_FALSE(err) << err.Message();
    }
    // Heartbeats may come between the pieces.
    ASSERT_FALSE(h->Send(e2eproto::kKindPong, 0, ""));
    base::Error err = h->Send(e2eproto::kKindLogical, 1, std::string(1'048'576 + extra, 'z'));
    if (extra == 0) {
      // Reassembled and decoded (as garbage, which it is).
      EXPECT_TRUE(err);
      EXPECT_FALSE(base::Is(err, ErrInboundFrameTooLarge)) << err.Message();
    } else {
      EXPECT_EQ(err, ErrInboundFrameTooLarge);
    }
    EXPECT_EQ(h->session().BudgetCounts().bufferedBytes, 0);
  }
}

TEST_F(SessionTest, OnlyHeartbeatsMayInterruptAReassembly) {
  Authenticate();
  ASSERT_FALSE(h->Send(e2eproto::kKindFragment, 1, "abc"));
  EXPECT_EQ(h->Send(e2eproto::kKindControl, 1, "").Message(), "unexpected_fragment_kind");

  Make();
  Authenticate();
  ASSERT_FALSE(h->Send(e2eproto::kKindFragment, 1, "abc"));
  EXPECT_EQ(h->Send(6, 1, ""), e2eproto::ErrUnexpectedFragmentKind);

  Make();
  Authenticate();
  EXPECT_EQ(h->Send(6, 1, ""), ErrUnknownLogicalFrame);
}

TEST_F(SessionTest, AnswersOfAnAuthenticatedSession) {
  Authenticate();
  // A control frame gets an empty one back on its stream.
  ASSERT_FALSE(h->Send(e2eproto::kKindControl, 7, "ignored"));
  base::Result<E2EReceived> r = h->Next();
  EXPECT_EQ(r->kind, e2eproto::kKindControl);
  EXPECT_EQ(r->stream_id, 7u);
  EXPECT_EQ(r->frame_size, 39u);

  // A ping makes the next frame a pong.
  ASSERT_FALSE(h->Send(e2eproto::kKindPing, 0, ""));
  EXPECT_EQ(h->Next()->kind, e2eproto::kKindPong);

  // A type only the server sends.
  ASSERT_FALSE(h->SendLogical(11, Logical(E2ELogicalType::kHTTPResponse)));
  e2eproto::E2ELogicalMetadata md = Reply(e2eproto::kKindControl);
  EXPECT_EQ(md.Type, E2ELogicalType::kError);
  EXPECT_EQ(md.CloseCode, 1008);
  EXPECT_EQ(md.CloseReason, "unknown logical frame");

  // WebSocket payloads: text must be UTF-8, binary need not; unknown types are refused on the stream.
  LogicalFrame ws = Logical(E2ELogicalType::kWSMessage, "m");
  ws.Metadata.MessageType = 2;
  ws.Body = "\xff\xfe";
  ASSERT_FALSE(h->SendLogical(12, ws));
  (void)h->Next();
  ws.Metadata.MessageType = 3;
  ASSERT_FALSE(h->SendLogical(12, ws));
  md = Reply(e2eproto::kKindControl);
  EXPECT_EQ(md.Type, E2ELogicalType::kWSError);
  EXPECT_EQ(md.Id, "m");
  EXPECT_EQ(md.CloseCode, 1003);
  EXPECT_EQ(md.CloseReason, "unsupported ws message type");
  ws.Metadata.MessageType = 1;
  EXPECT_EQ(h->SendLogical(12, ws), e2eproto::ErrInvalidLogicalContainer);
}

TEST_F(SessionTest, UnknownWSMessageTypeBeforeAuthenticationEndsTheConnection) {
  ASSERT_FALSE(h->Handshake());
  LogicalFrame ws = Logical(E2ELogicalType::kWSMessage, "m");
  ws.Metadata.MessageType = 3;
  ws.Body = "x";
  base::Error err = h->SendLogical(12, ws);
  EXPECT_EQ(err, ErrUnknownWSMessageType);
  EXPECT_TRUE(base::Is(err, e2eproto::ErrInvalidLogicalContainer));
  EXPECT_EQ(err.Message(), "invalid_logical_container: unknown ws message type");
}

TEST_F(SessionTest, AtMostThirtyTwoRefusalsWaitForRoom) {
  Authenticate();
  corvanta::testing::ClockDriver driver(clock, 100 * base::Millisecond);
  e2eproto::E2ELogicalMetadata md;
  md.Type = E2ELogicalType::kError;
  for (uint64_t i = 0; i < 32; ++i) {
    ASSERT_FALSE(h->session().enqueueLogical(base::Background(), i, md, std::nullopt, base::Time()));
  }
  LogicalFrame ws = Logical(E2ELogicalType::kWSMessage, "m");
  ws.Metadata.MessageType = 3;
  for (int i = 0; i < 32; ++i) {
    base::Error err = h->SendLogical(12, ws);
    ASSERT_FALSE(err) << i << err.Message();
  }
  EXPECT_EQ(h->SendLogical(12, ws), ErrBackpressure);
  // The waiting refusals end with the session.
}

// ---- Heartbeat and revalidation ----

TEST_F(SessionTest, IntervalPingsFollowTheWriter) {
  Authenticate();
  EXPECT_TRUE(NothingQueued());
  clock.Advance(10 * base::Second);
  EXPECT_EQ(h->Next()->kind, e2eproto::kKindPing);
  clock.Advance(9 * base::Second);
  EXPECT_TRUE(NothingQueued());
  clock.Advance(1 * base::Second);
  EXPECT_EQ(h->Next()->kind, e2eproto::kKindPing);
  // Without probes pings go on whether or not pongs come back.
  EXPECT_TRUE(h->session().heartbeat()->OutstandingSince().Equal(clock.Now().Add(-10 * base::Second)));
}

TEST(WriterHeartbeat, ProbesPongsAndTheAllowanceTest) {
  base::FakeClock clock;
  std::atomic<bool> allowed{false};
  auto hb = std::make_shared<detail::writerHeartbeat>(clock, 10 * base::Second, 500 * base::Millisecond,
                                                      [&] { return allowed.load(); });
  hb->start();
  clock.Advance(10 * base::Second);
  EXPECT_FALSE(hb->takePing());  // not allowed: re-armed
  allowed = true;
  clock.Advance(10 * base::Second);
  EXPECT_TRUE(hb->takePing());
  hb->notePong();

  hb->EnableProbes();
  clock.Advance(400 * base::Millisecond);
  hb->noteDataSent();
  EXPECT_FALSE(hb->takePing());
  clock.Advance(200 * base::Millisecond);
  hb->noteDataSent();
  EXPECT_TRUE(hb->takePing());
  const base::Time probe = clock.Now();
  EXPECT_TRUE(hb->OutstandingSince().Equal(probe));
  // While a probe awaits its pong no interval ping is made due.
  clock.Advance(25 * base::Second);
  EXPECT_FALSE(hb->takePing());
  EXPECT_TRUE(hb->OutstandingSince().Equal(probe));
  hb->notePong();
  EXPECT_TRUE(hb->OutstandingSince().IsZero());

  // A pong owed and a ping due: the session takes the pong first.
  clock.Advance(10 * base::Second);
  hb->markPongOwed();
  EXPECT_TRUE(hb->takePong());
  EXPECT_FALSE(hb->takePong());
  EXPECT_TRUE(hb->takePing());

  hb->markPongOwed();
  hb->stop();
  EXPECT_FALSE(hb->takePong());
  EXPECT_TRUE(hb->OutstandingSince().IsZero());
  hb->markPongOwed();  // inactive: nothing owed
  EXPECT_FALSE(hb->takePong());
}

TEST_F(SessionTest, RevalidationEveryFiveMinutesAndRevocation) {
  Authenticate();
  clock.Advance(299 * base::Second);
  EXPECT_FALSE(authn->revalidations.TryRecv());
  clock.Advance(1 * base::Second);
  ASSERT_TRUE(authn->revalidations.RecvUntil(base::Signal()));
  // Pings went out meanwhile; what matters is what follows the failure.
  {
    std::lock_guard lock(authn->mu);
    authn->revalidate_err = base::Errorf("%w: %v", pairingauth::ErrDeviceProofInvalid, "gone");
  }
  // The next check is due 300 s after the first one ended, at a time the
  // loop picked on its own: the clock moves on by itself until it comes.
  corvanta::testing::ClockDriver driver(clock, base::Second, std::chrono::microseconds(100));
  bool revoked = false;
  for (int i = 0; i < 100000 && !revoked; ++i) {
    base::Result<E2EReceived> r = h->Next();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    if (r->kind == e2eproto::kKindLogical) {
      EXPECT_EQ(r->stream_id, 0u);
      EXPECT_EQ(r->logical->Metadata.Type, E2ELogicalType::kAuthRevoked);
      EXPECT_EQ(r->logical->Metadata.Code, "device_revoked");
      revoked = true;
    }
  }
  EXPECT_TRUE(revoked);
  EXPECT_TRUE(h->session().CloseRequested().Fired());
  bool logged = false;
  for (const std::string& w : sink.Writes()) {
    logged |= w.find("WARN device credential revalidation failed device_id=device-1") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(SessionTest, RevalidationEndedByCloseIsNoRevocation) {
  {
    std::lock_guard lock(authn->mu);
    authn->hold_revalidation = true;
  }
  Authenticate();
  clock.Advance(300 * base::Second);
  ASSERT_TRUE(authn->revalidations.RecvUntil(base::Signal()));
  h->session().Close();
  EXPECT_FALSE(h->session().CloseRequested().Fired());
  EXPECT_TRUE(sink.Writes().empty());
}

}  // namespace
}  // namespace corvanta::relayagent::e2egateway
