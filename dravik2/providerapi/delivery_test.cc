#include "dravik2/providerapi/delivery.h"

#include <gtest/gtest.h>

#include "testing/providerhost.h"

namespace dravik2::providerapi {
namespace {

using corvanta::testing::ProviderTestHost;
using Written = ProviderTestHost::Written;

using corvanta::testing::RejectionReason;

DeliveryRequest Request() {
  return DeliveryRequest{.SessionRef = "ref-1", .ActionID = "act-1", .Binding = "pane", .BindingGeneration = 7};
}

TEST(Errors, Messages) {
  EXPECT_EQ(Reject("unavailable").Message(), "provider rejected the action: unavailable");
  EXPECT_EQ(RejectWithDetail("unavailable", "channel=missing").Message(),
            "provider rejected the action: unavailable (channel=missing)");
  base::Error wrapped = base::Wrapped("deliver: x", {RejectWithDetail("invalid_request", "d")});
  ASSERT_NE(RejectionOf(wrapped), nullptr);
  EXPECT_EQ(RejectionOf(wrapped)->Detail, "d");
  EXPECT_EQ(RejectionOf(ErrNoLiveWait), nullptr);

  base::Error ind = IndeterminateWrite(ErrSessionNotBound);
  EXPECT_EQ(ind.Message(), "indeterminate terminal write: providerapi: session is not bound");
  EXPECT_TRUE(base::Is(ind, ErrSessionNotBound));
  EXPECT_TRUE(WriteIndeterminate(base::Wrapped("outer", {ind})));
  EXPECT_FALSE(WriteIndeterminate(ErrSessionNotBound));
  EXPECT_TRUE(base::Is(IndeterminateWrite(base::Error()), ErrHostTerminalUnavailable));
}

TEST(Routed, DryRunStopsWithTheRouteAndAnotherRouteIsRefused) {
  DeliveryRequest req = Request();
  EXPECT_FALSE(Routed(req, "terminal"));
  req.Route = "terminal";
  EXPECT_FALSE(Routed(req, "terminal"));
  req.Route = "leader";
  auto refused = Routed(req, "terminal");
  ASSERT_TRUE(refused);
  EXPECT_EQ(RejectionReason(refused->error()), "unavailable");
  req.DryRun = true;
  auto dry = Routed(req, "terminal");
  ASSERT_TRUE(dry && dry->ok());
  EXPECT_EQ(**dry, (DeliveryResult{.Route = "terminal"}));
}

TEST(SendFenced, MapsWhatTheSendEndedWith) {
  static const base::Error& own_no_wait = base::Sentinel("own no live wait");
  struct Case {
    std::string name;
    SendResult sent;
    base::Error no_live_wait;
    bool refused_is_invalid;
    std::string want_reason;  // a rejection
    base::Error want_err;     // or this error
    std::string want_outcome;
  };
  std::vector<Case> cases = {
      {"no waiter", {"no_waiter", {}}, {}, false, "unavailable", {}, ""},
      {"empty outcome", {"", {}}, {}, false, "unavailable", {}, ""},
      {"no live wait, caller's error", {"", base::Wrapped("x", {ErrNoLiveWait})}, own_no_wait, false, "", own_no_wait, ""},
      {"no live wait, default", {"", base::Wrapped("x", {ErrNoLiveWait})}, {}, true, "", ErrNoLiveWait, ""},
      {"refused, flag", {"", ErrNativeChannelRefused}, {}, true, "invalid_request", {}, ""},
      {"refused, no flag", {"", ErrNativeChannelRefused}, {}, false, "unavailable", {}, ""},
      {"other error", {"delivered", base::New("boom")}, {}, true, "unavailable", {}, ""},
      {"delivered", {"delivered", {}}, {}, false, "", {}, "delivered"},
      {"indeterminate", {"indeterminate", {}}, {}, false, "", {}, "indeterminate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<ProviderTestHost>();
    RuntimeContext rt{.Host = host};
    int runs = 0;
    NativeSend send = [&](const base::Context&) {
      ++runs;
      return c.sent;
    };
    auto got = SendFenced(base::Background(), rt, "dialog", send, Request(), c.no_live_wait, c.refused_is_invalid);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(host->FenceGenerations(), std::vector<uint64_t>{7});
    if (!c.want_outcome.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, (DeliveryResult{.Outcome = c.want_outcome, .Route = "dialog"}));
    } else if (!c.want_reason.empty()) {
      EXPECT_EQ(RejectionReason(got.error()), c.want_reason);
    } else {
      EXPECT_EQ(got.error(), c.want_err);
    }
  }

  // A fence that refuses wins: the send did not run.
  auto host = std::make_shared<ProviderTestHost>();
  host->FailFence(ErrSessionNotBound);
  bool ran = false;
  NativeSend send = [&](const base::Context&) {
    ran = true;
    return SendResult{"delivered", {}};
  };
  auto fenced = SendFenced(base::Background(), RuntimeContext{.Host = host}, "dialog", send, Request(), {}, false);
  EXPECT_TRUE(base::Is(fenced.error(), ErrSessionNotBound));
  EXPECT_FALSE(ran);

  auto no_host = SendFenced(base::Background(), RuntimeContext{}, "dialog", send, Request(), {}, false);
  EXPECT_EQ(no_host.error(), ErrHostTerminalUnavailable);
  EXPECT_FALSE(ran);
}

TEST(WriteTerminal, EmptyListNeedsNoHostAndErrorsPassThrough) {
  auto empty = WriteTerminal(base::Background(), RuntimeContext{}, "terminal", Request(), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Outcome, "delivered");
  EXPECT_EQ(WriteTerminal(base::Background(), RuntimeContext{}, "terminal", Request(), TypedText("x")).error(),
            ErrHostTerminalUnavailable);

  auto host = std::make_shared<ProviderTestHost>();
  auto ok = WriteTerminal(base::Background(), RuntimeContext{.Host = host}, "terminal", Request(),
                          TypedTextThenEnter("hi"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Literal = "hi", .Pause = 500 * base::Millisecond},
                                                  {.Keys = {"Enter"}}}));
  ASSERT_EQ(host->WriteCalls().size(), 1u);
  EXPECT_EQ(host->WriteCalls()[0].SessionRef, "ref-1");
  EXPECT_EQ(host->WriteCalls()[0].BindingGeneration, 7u);

  host->FailWrite(IndeterminateWrite(ErrSessionNotBound));
  auto failed = WriteTerminal(base::Background(), RuntimeContext{.Host = host}, "terminal", Request(), TypedText("x"));
  EXPECT_TRUE(WriteIndeterminate(failed.error()));
}

TEST(DeliverCommand, NeedsAPaneAndAnEncoderAndStopsDryRunsBeforeEncoding) {
  int encoded = 0;
  DeliveryRequest req = Request();
  req.EncodeCommand = [&](std::string_view command) {
    ++encoded;
    return TypedTextThenEnter(command);
  };
  auto strict = ProviderTestHost::Strict();

  DeliveryRequest native = req;
  native.Binding = "native";
  native.DryRun = true;
  EXPECT_EQ(RejectionReason(DeliverCommand(base::Background(), {.Host = strict}, "terminal", native, "/model x").error()),
            "action_disabled");
  DeliveryRequest no_encoder = Request();
  EXPECT_EQ(RejectionReason(DeliverCommand(base::Background(), {.Host = strict}, "terminal", no_encoder, "/x").error()),
            "action_disabled");

  DeliveryRequest dry = req;
  dry.DryRun = true;
  auto routed = DeliverCommand(base::Background(), {.Host = strict}, "terminal", dry, "/model x");
  ASSERT_TRUE(routed.ok());
  EXPECT_EQ(*routed, (DeliveryResult{.Route = "terminal"}));
  EXPECT_EQ(encoded, 0);

  auto host = std::make_shared<ProviderTestHost>();
  ASSERT_TRUE(DeliverCommand(base::Background(), {.Host = host}, "terminal", req, "/model x").ok());
  EXPECT_EQ(encoded, 1);
  EXPECT_EQ(host->Writes().front().Literal, "/model x");
}

TEST(TerminalTurn, FollowsItsTable) {
  struct Case {
    std::string action;
    bool working;
    std::string reason;
    size_t ops;
  };
  for (const Case& c : std::vector<Case>{{"interrupt", true, "", 1},
                                         {"interrupt", false, "action_disabled", 0},
                                         {"terminate", true, "", 1},
                                         {"terminate", false, "", 0},
                                         {"prompt_input", true, "action_disabled", 0}}) {
    SCOPED_TRACE(c.action + (c.working ? " working" : " idle"));
    DeliveryRequest req = Request();
    req.Action = c.action;
    req.Evidence.Working = c.working;
    auto ops = TerminalTurn(req);
    if (!c.reason.empty()) {
      EXPECT_EQ(RejectionReason(ops.error()), c.reason);
      continue;
    }
    ASSERT_TRUE(ops.ok());
    ASSERT_EQ(ops->size(), c.ops);
    if (c.ops == 1) {
      EXPECT_EQ((*ops)[0].Key, "C-c");
    }
  }
}

TEST(TextAndIdentity, TerminalSafeTextParseSemverProcessNamedCommandID) {
  EXPECT_FALSE(TerminalSafeText(""));
  EXPECT_FALSE(TerminalSafeText("a\tb"));
  EXPECT_FALSE(TerminalSafeText("a\nb"));
  EXPECT_FALSE(TerminalSafeText("a\rb"));
  EXPECT_FALSE(TerminalSafeText("a\xC2\x85z"));  // U+0085
  EXPECT_TRUE(TerminalSafeText("Hello"));
  EXPECT_TRUE(TerminalSafeText("ship it \xF0\x9F\x9A\x80"));
  EXPECT_TRUE(TerminalSafeText("bad \xFF byte"));

  EXPECT_EQ(ParseSemver("2.10.0"), (Semver{2, 10, 0}));
  EXPECT_EQ(ParseSemver("01.002.3"), (Semver{1, 2, 3}));
  for (std::string_view bad : {"1.2", "1.2.3.4", "v1.2.3", "1..3", "1.2.3-beta", "", "1.2.99999999999999999999"}) {
    EXPECT_FALSE(ParseSemver(bad)) << bad;
  }

  ProcessCandidate by_arg{.ExecutablePath = "/x/claude", .Args = {"/Applications/bin/Claude "}};
  EXPECT_TRUE(ProcessNamed(by_arg, {"claude"}));
  EXPECT_FALSE(ProcessNamed(ProcessCandidate{.ExecutablePath = "/usr/bin/claude"}, {"claude"}));
  EXPECT_TRUE(ProcessNamed(ProcessCandidate{.Name = " Codex"}, {"claude", "codex"}));
  EXPECT_FALSE(ProcessNamed(ProcessCandidate{.ExecutableName = "claude-helper"}, {"claude"}));

  DeliveryRequest a = Request();
  std::string id = CommandID(a);
  ASSERT_EQ(id.size(), 35u);
  EXPECT_EQ(id.substr(0, 3), "ac-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(CommandID(a), id);
  DeliveryRequest moved = a;
  moved.SessionRef = "ref-";
  moved.ActionID = "1act-1";
  EXPECT_NE(CommandID(moved), id);
  moved = a;
  moved.ActionID = "act-2";
  EXPECT_NE(CommandID(moved), id);
}

TEST(TestHost, ChecksOperationsQueuesKeysAndLooksAtTheScreen) {
  auto host = std::make_shared<ProviderTestHost>();
  auto write = [&](std::vector<TerminalOperation> ops) {
    return host->WriteTerminal(base::Background(), TerminalWrite{.SessionRef = "r", .Operations = std::move(ops)});
  };
  EXPECT_EQ(write({{.Literal = "a", .Key = "Enter"}}), ErrInvalidTerminalOperation);
  EXPECT_EQ(write({{.Pause = base::Second}}), ErrInvalidTerminalOperation);
  EXPECT_EQ(write({}), ErrInvalidTerminalOperation);
  EXPECT_TRUE(host->Writes().empty());

  // A lone interrupt is the byte 03; queued keys go together.
  ASSERT_FALSE(write({{.Key = "C-c"}}));
  ASSERT_FALSE(write({{.ResetSelection = true}, {.Key = "Down"}, {.Key = "Enter", .Pause = base::Second}}));
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Raw = "\x03"}, {.Keys = {"Home", "Down", "Enter"},
                                                                     .Pause = base::Second}}));

  // The screen matches on the third look, 100 ms in; its keys are pressed.
  host = std::make_shared<ProviderTestHost>();
  host->SetScreens({"loading", "loading", "Allow? 1 Yes 2 No"});
  int looks = 0;
  ScreenMatcher matcher = [&](std::string_view screen) {
    ++looks;
    bool shown = screen.find("Allow?") != std::string_view::npos;
    return std::pair{shown ? std::vector<std::string>{"2"} : std::vector<std::string>{}, shown};
  };
  base::Duration start = host->clock().SteadyNow();
  ASSERT_FALSE(write({{.Screen = matcher, .ScreenWait = base::Second}}));
  EXPECT_EQ(looks, 3);
  EXPECT_EQ(host->clock().SteadyNow() - start, 100 * base::Millisecond);
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Keys = {"2"}}}));

  // Never shown: nothing written yet is a plain refusal, after a key an
  // indeterminate write. A wait of 0 is a single look.
  host = std::make_shared<ProviderTestHost>();
  looks = 0;
  EXPECT_EQ(write({{.Screen = matcher}}), ErrScreenDoesNotShowDialog);
  EXPECT_EQ(looks, 1);
  base::Error err = write({{.Key = "Escape"}, {.Screen = matcher, .ScreenWait = 200 * base::Millisecond}});
  EXPECT_TRUE(WriteIndeterminate(err));
  EXPECT_TRUE(base::Is(err, ErrScreenDoesNotShowDialog));
  EXPECT_EQ(looks, 1 + 5);
}

}  // namespace
}  // namespace dravik2::providerapi
