// The agent control routes against a fake service: route checks, the
// action body refusals with their log lines, the receipt statuses and
// bodies, the reused idempotency key and the status map.
#include <gtest/gtest.h>

#include "server/internal/httpapi/agent_ports.h"
#include "server/internal/httpapi/v2/agent_fakes_for_test.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_agentcontrol.pb.h"

namespace corvanta::httpapi::v2 {
namespace {

using testing::FakeControl;
using testing::Fixture;
namespace ac = agentcontrol;

struct ControlFixture : Fixture {
  ControlFixture() { deps.AgentControl = control; }
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();

  std::vector<std::string> refusals() {
    std::vector<std::string> out;
    for (const auto& line : log.Lines()) {
      if (line.starts_with("I AGENTCTL ")) out.push_back(line.substr(11));
    }
    return out;
  }
};

std::string prompt(std::string action_id = "act-1") {
  wire::AgentControlActionMutationRequest m;
  m.set_schema_version("agentcontrol.action-request.v1");
  m.set_action_id(action_id);
  m.set_action_kind("prompt_input");
  m.set_idempotency_key("key-1");
  m.set_expected_binding_generation(3);
  m.mutable_payload()->mutable_prompt_input()->set_text("hello");
  return m.SerializeAsString();
}

const std::string kActions = "/v3/api/agentcontrol/sessions/ref-1/actions";

TEST(AgentControlRoutes, ReadRoutes) {
  ControlFixture f;
  f.Serve();
  auto ok = f.Do("GET", "/v3/api/agentcontrol/sessions/ref-1/capabilities");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header.Get("Cache-Control"), "no-store");
  wire::AgentControlCapabilityView view;
  ASSERT_TRUE(view.ParseFromString(ok.body));
  EXPECT_EQ(view.session_ref(), "ref-1");
  EXPECT_TRUE(view.actions().at("interrupt").has_terminal_only());
  EXPECT_FALSE(view.actions().at("terminate").has_terminal_only());
  EXPECT_EQ(f.Do("GET", "/v3/api/agentcontrol/sessions/ref-1/capabilities-v2").status, 200);

  for (const std::string& path : std::vector<std::string>{"/v3/api/agentcontrol/sessions/ref-1/binding?x",
                                                          "/v3/api/agentcontrol/actions/known?x=1", kActions + "?x"}) {
    auto resp = f.Do(path.find("actions?") != std::string::npos ? "POST" : "GET", path, prompt());
    EXPECT_EQ(resp.status, 400) << path;
    EXPECT_EQ(Fixture::Error(resp).error(), "invalid request");
  }
  auto missing = f.Do("GET", "/v3/api/agentcontrol/actions/never");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Fixture::Error(missing).error(), "not found");
  auto rejected = f.Do("GET", "/v3/api/agentcontrol/actions/known");
  EXPECT_EQ(rejected.status, 200);
  wire::AgentControlReceipt receipt;
  ASSERT_TRUE(receipt.ParseFromString(rejected.body));
  EXPECT_EQ(receipt.created_at(), "2023-11-14T22:13:20.12Z");

  struct Case {
    base::Error err;
    int status;
    wire::ErrorCode code;
  } cases[] = {
      {ac::ErrUnsupported, 409, wire::ERROR_CODE_UNBOUND},
      {base::Errorf("explain: %w", ac::ErrClosed), 503, wire::ERROR_CODE_UNAVAILABLE},
      {ac::ErrStaleStateVersion, 500, wire::ERROR_CODE_INTERNAL_ERROR},
      {ac::ErrUnauthenticated, 401, wire::ERROR_CODE_UNAUTHENTICATED},
  };
  for (const Case& c : cases) {
    f.control->read_err = c.err;
    auto resp = f.Do("GET", "/v3/api/agentcontrol/sessions/ref-1/binding");
    EXPECT_EQ(resp.status, c.status) << c.err.Message();
    EXPECT_EQ(Fixture::Error(resp).code(), c.code) << c.err.Message();
  }
  f.deps.AgentControl = nullptr;
  f.Serve();
  EXPECT_EQ(f.Do("GET", "/v3/api/agentcontrol/sessions/ref-1/binding").status, 503);
  EXPECT_EQ(f.Do("POST", kActions, prompt()).status, 503);
  EXPECT_EQ(f.refusals(), (std::vector<std::string>{"action refused before receipt: action_id=\"\" action_kind= "
                                                    "session_ref=\"\" http_status=503 reason=unavailable "
                                                    "branch=service_missing"}));
}

TEST(AgentControlRoutes, ActionBodyRefusals) {
  ControlFixture f;
  f.Serve();
  wire::AgentControlActionMutationRequest wrong;
  ASSERT_TRUE(wrong.ParseFromString(prompt()));
  wrong.set_action_kind("model_select");
  struct Case {
    std::string body, content_type;
    int status;
    std::string message;
    wire::ErrorCode code;
    std::string log;
  } cases[] = {
      {prompt(), "text/plain", 415, "Content-Type must be application/x-protobuf", wire::ERROR_CODE_INVALID_REQUEST,
       "action refused before receipt: action_id=\"\" action_kind= session_ref=\"\" http_status=415 "
       "reason=invalid_request branch=body_media_type"},
      {std::string(65537, 'x'), "", 413, "request too large", wire::ERROR_CODE_REQUEST_TOO_LARGE,
       "action refused before receipt: action_id=\"\" action_kind= session_ref=\"\" http_status=413 "
       "reason=request_too_large branch=body_too_large"},
      {"", "application/x-protobuf", 400, "invalid request", wire::ERROR_CODE_INVALID_REQUEST,
       "action refused before receipt: action_id=\"\" action_kind= session_ref=\"\" http_status=400 "
       "reason=invalid_request branch=contract"},
      {"\xff\xff", "", 400, "invalid request", wire::ERROR_CODE_INVALID_REQUEST,
       "action refused before receipt: action_id=\"\" action_kind= session_ref=\"\" http_status=400 "
       "reason=invalid_request branch=body_decode"},
      {wrong.SerializeAsString(), "", 400, "invalid request", wire::ERROR_CODE_INVALID_REQUEST,
       "action refused before receipt: action_id=\"\" action_kind= session_ref=\"\" http_status=400 "
       "reason=invalid_request branch=contract"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    const size_t before = f.refusals().size();
    auto resp = f.Do("POST", kActions, c.body, "device", c.content_type);
    EXPECT_EQ(resp.status, c.status);
    auto e = Fixture::Error(resp);
    EXPECT_EQ(e.error(), c.message);
    EXPECT_EQ(e.code(), c.code);
    auto lines = f.refusals();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.log);
  }
  EXPECT_TRUE(f.control->admitted.empty());
}

TEST(AgentControlRoutes, ReceiptsAndAdmissionErrors) {
  struct Case {
    std::string status, reason;
    base::Error err;
    int http;
    std::string message;  // "" for a receipt body
    wire::ErrorCode code;
    std::string log_branch;  // "" when nothing is logged
  } cases[] = {
      {"accepted", "", {}, 202, "", wire::ERROR_CODE_UNSPECIFIED, ""},
      {"observed_resolved", "", {}, 200, "", wire::ERROR_CODE_UNSPECIFIED, ""},
      {"indeterminate", "", ac::ErrUnavailable, 503, "unavailable", wire::ERROR_CODE_UNSPECIFIED, ""},
      {"rejected", "writer_busy", ac::ErrWriterBusy, 409, "writer busy", wire::ERROR_CODE_WRITER_BUSY, ""},
      {"stale", "stale_state_version", ac::ErrStale, 409, "stale", wire::ERROR_CODE_STALE_STATE_VERSION, ""},
      {"rejected", "unbound", {}, 409, "rejected", wire::ERROR_CODE_UNBOUND, ""},
      {"", "", ac::ErrConflict, 409, "action id conflict", wire::ERROR_CODE_ACTION_ID_CONFLICT, "admit"},
      {"", "", {}, 503, "unavailable", wire::ERROR_CODE_UNAVAILABLE, "admit_no_receipt"},
      {"accepted", "", ac::NewIdempotencyKeyReusedError(), 409, "idempotency conflict",
       wire::ERROR_CODE_IDEMPOTENCY_CONFLICT, "idempotency_key_reused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.err.Message());
    ControlFixture f;
    f.control->receipt.SchemaVersion = c.status.empty() ? "" : std::string(ac::kReceiptSchema);
    f.control->receipt.Status = c.status;
    f.control->receipt.ReasonCode = c.reason;
    f.control->admit_err = c.err;
    f.Serve();
    auto resp = f.Do("POST", kActions, prompt("a/b"));
    EXPECT_EQ(resp.status, c.http);
    EXPECT_EQ(resp.header.Get("Cache-Control"), "no-store");
    const bool with_receipt = !c.status.empty() && c.log_branch.empty();
    EXPECT_EQ(resp.header.Get("Location"), with_receipt ? "/v3/api/agentcontrol/actions/a%2Fb" : "");
    if (c.message.empty()) {
      wire::AgentControlReceipt r;
      ASSERT_TRUE(r.ParseFromString(resp.body));
      EXPECT_EQ(r.action_id(), "a/b");
      EXPECT_EQ(r.status(), c.status);
    } else {
      auto e = Fixture::Error(resp);
      EXPECT_EQ(e.error(), c.message);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.has_agent_control_receipt(), with_receipt);
    }
    auto lines = f.refusals();
    if (c.log_branch.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("action refused before receipt: action_id=\"a/b\" action_kind=prompt_input "
                                       "session_ref=\"ref-1\" http_status="))
          << lines[0];
      EXPECT_TRUE(lines[0].ends_with(" branch=" + c.log_branch)) << lines[0];
    }
  }
}

}  // namespace
}  // namespace corvanta::httpapi::v2
