// The independent Node client decodes what the agent routes send: a version
// 2 pending-interaction collection with each kind of payload, a transcript
// page with an anchor, and a refused action whose error carries a receipt.
#include <gtest/gtest.h>

#include "server/internal/httpapi/body.h"
#include "server/internal/httpapi/v2/agent_fakes_for_test.h"
#include "server/internal/httpapi/v2/dravik2_wire.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "testing/sourcedir.h"

namespace corvanta::httpapi::v2 {
namespace {

namespace dv1 = dravik2::api::v1;

dv1::PendingInteractionCollectionV2 everyPayload() {
  dv1::PendingInteractionCollectionV2 c;
  c.SchemaVersion = "dv2.pending-interaction-collection.v2";
  dv1::PendingInteractionItemV2 question, permission, elicitation;
  dv1::PendingInteractionQuestion q;
  q.Prompt = "Which file?";
  question.Question = dv1::PendingQuestionPayloadV2{std::vector<dv1::PendingInteractionQuestion>{q}, {}};
  dv1::PendingPermissionPayloadV2 p;
  p.Plan = dv1::PendingPlanApproval{"# plan", false, "d1", 4294967297, true, std::nullopt, false};
  permission.Permission = p;
  dv1::PendingElicitationFieldV2 field;
  field.Choices = std::vector<dv1::PendingElicitationChoiceV2>{{"c:0", 0, "Blue", ""}};
  dv1::PendingElicitationPayloadV2 e;
  e.FieldList = std::vector<dv1::PendingElicitationFieldV2>{field};
  elicitation.Elicitation = e;
  c.Interactions = std::vector<dv1::PendingInteractionItemV2>{question, permission, elicitation};
  return c;
}

dravik2::TranscriptReadOutcome pageWithAnchor() {
  dv1::ToolPresentation pres;
  pres.Files = std::vector<dv1::ToolFileChange>{{"a.cc", "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n"}};
  dv1::TranscriptContentBlock block;
  block.Type = "tool_call";
  block.Presentation = pres;
  dv1::TranscriptItem item;
  item.ItemID = "i-1";
  item.ContentBlocks = std::vector<dv1::TranscriptContentBlock>{block};
  dv1::TranscriptReadPage page;
  page.Items = std::vector<dv1::TranscriptItem>{item};
  page.Anchor = dv1::TranscriptScrollAnchor{"i-1", 7};
  dravik2::TranscriptReadOutcome o;
  o.Page = page;
  return o;
}

TEST(AgentRoutesNode, AnIndependentClientDecodesTheAnswers) {
  REQUIRE_NODE_PEER(::corvanta::testing::SourceDir());
  testing::Fixture f;
  auto bridge = std::make_shared<testing::FakeBridge>();
  bridge->transcript = pageWithAnchor();
  auto control = std::make_shared<testing::FakeControl>();
  control->receipt.Status = "rejected";
  control->receipt.ReasonCode = "writer_busy";
  control->admit_err = agentcontrol::ErrWriterBusy;
  f.deps.Dravik2 = bridge;
  f.deps.AgentControl = control;
  auto routes = New(f.deps);
  ASSERT_TRUE(routes.ok());
  auto inner = testing::WithTestPrincipal(*routes);
  netadapter::testutil::LoopbackServer server(
      std::make_shared<netadapter::HandlerFunc>([inner](netadapter::ResponseWriter& w, netadapter::Request& r) {
        if (r.Path() != "/pending") return inner->ServeHTTP(w, r);
        auto msg = detail::wireDravikPendingInteractionCollectionV2(everyPayload());
        WriteProtoResponse(nullptr, w, 200, msg);
      }));
  auto seen = testing::RunNode({::corvanta::testing::SourceDir() + "/testing/httpclient/agents_client.js",
                               ::corvanta::testing::SourceDir() + "/server/internal/wirepb", server.URL("http", "")});
  EXPECT_EQ(seen["payloads"], nlohmann::json({"question", "permission", "elicitation"})) << seen.dump();
  EXPECT_EQ(seen["plan"], 1);
  EXPECT_EQ(seen["choice"], "Blue");
  EXPECT_EQ(seen["question"], "Which file?");
  EXPECT_EQ(seen["transcript"]["status"], 200);
  EXPECT_EQ(seen["transcript"]["member"], "page");
  EXPECT_EQ(seen["transcript"]["anchor"], "i-1");
  EXPECT_EQ(seen["transcript"]["revision"], 7);
  EXPECT_EQ(seen["transcript"]["diff"], "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n");
  EXPECT_EQ(seen["action"]["status"], 409);
  EXPECT_EQ(seen["action"]["error"], "writer busy");
  EXPECT_EQ(seen["action"]["code"], "ERROR_CODE_WRITER_BUSY");
  EXPECT_EQ(seen["action"]["receipt"], "node-1");
  EXPECT_EQ(seen["action"]["receiptStatus"], "rejected");
}

}  // namespace
}  // namespace corvanta::httpapi::v2
