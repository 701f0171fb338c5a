// A permission reply typed into a real tmux pane through the server's pane
// writer, with no hook waiting for it.
#include <gtest/gtest.h>

#include "dravik2/internal/provider/claude/registration/registration.h"
#include "dravik2/internal/providerregistry/registry.h"
#include "dravik2/providerapi/delivery.h"
#include "testing/providertmuxhost.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

namespace dravik2::provider::claude::registration {
namespace {

// No hook waits: the reply falls back to the dialog on screen.
class NoHookChannels : public papi::NativeHandle, public Channels {
 public:
  ApprovalResult DeliverApproval(const base::Context&, const std::string&, const std::string&, bool) override {
    return {.Dialog = [](const std::vector<std::string>& lines) { return lines.front() == " Bash command"; },
            .Err = papi::ErrNoLiveWait};
  }
  papi::SendResult DeliverGrant(const base::Context&, const std::string&, const std::string&, const std::string&,
                                const std::string&) override {
    return {.Err = papi::ErrNoLiveWait};
  }
  papi::SendResult DeliverPlan(const base::Context&, const std::string&, const std::string&,
                               const papi::PlanDecision&) override {
    return {.Err = papi::ErrNoLiveWait};
  }
  base::Error ResolveLocally(const base::Context&, const std::string&, const std::string&) override { return {}; }
};

TEST(Tmux, RejectTypesTheDigitOfNoIntoThePane) {
  corvanta::testing::TempDir dir;
  const std::string fixture =
      ::corvanta::testing::SourceDir() + "/dravik2/internal/provider/claude/registration/testdata/permission_bash.txt";
  const std::string record = dir.path() + "/input";
  corvanta::testing::TmuxServer server;
  corvanta::testing::ProviderTmuxHost host(server, "agent", corvanta::testing::PrintThenRecord(fixture, record));
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.WaitForScreen("3. No, and tell Claude"));

  papi::PendingInteraction permission{
      .ID = "p1",
      .Provider = "claude",
      .Kind = "permission",
      .Questions = {{.Ref = "q:0",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "q:0:o:0", .Ordinal = 0, .DecisionKind = "allow_once"},
                                 {.Ref = "q:0:o:1", .Ordinal = 1, .DecisionKind = "allow_session"},
                                 {.Ref = "q:0:o:2", .Ordinal = 2, .DecisionKind = "reject"}}}}};
  papi::DeliveryRequest req{.SessionRef = "ref",
                            .Action = "approval_reply",
                            .Binding = "pane",
                            .BindingGeneration = 1,
                            .Evidence = {.NeedsUser = true, .CoverageComplete = true, .Interactions = {permission}},
                            .InteractionID = "p1",
                            .RequestRef = "q:0",
                            .DecisionRef = "q:0:o:2"};
  const auto* deliverer = papi::Implements<papi::ActionDeliverer>(providerregistry::Lookup("claude"));
  ASSERT_NE(deliverer, nullptr);
  std::shared_ptr<corvanta::testing::ProviderTmuxHost> unowned(std::shared_ptr<void>(), &host);
  auto got = deliverer->Deliver(base::Background(), {.Host = unowned, .Native = std::make_shared<NoHookChannels>()},
                                req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, papi::Delivered("approval"));
  EXPECT_EQ(corvanta::testing::WaitForFileContent(record, 1), "3");
}

}  // namespace
}  // namespace dravik2::provider::claude::registration
