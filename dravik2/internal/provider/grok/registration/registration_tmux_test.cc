// A permission reply typed into a real tmux pane through the server's pane
// writer while the leader channel is closed.
#include <gtest/gtest.h>

#include "dravik2/internal/provider/grok/registration/registration.h"
#include "dravik2/internal/providerregistry/registry.h"
#include "dravik2/providerapi/delivery.h"
#include "testing/providertmuxhost.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

namespace dravik2::provider::grok::registration {
namespace {

TEST(Tmux, RejectTypesTheArrowAndTheDigitOfTheRejectRow) {
  corvanta::testing::TempDir dir;
  const std::string fixture =
      ::corvanta::testing::SourceDir() + "/dravik2/internal/provider/grok/registration/testdata/permission_card.txt";
  const std::string record = dir.path() + "/input";
  corvanta::testing::TmuxServer server;
  corvanta::testing::ProviderTmuxHost host(server, "agent", corvanta::testing::PrintThenRecord(fixture, record));
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.WaitForScreen("Ctrl+c:cancel"));

  papi::PendingInteraction permission{
      .ID = "p1",
      .Provider = "grok",
      .Kind = "permission",
      .Questions = {{.Ref = "q:0",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "q:0:o:0", .Ordinal = 0, .ProviderValue = "Allow once"},
                                 {.Ref = "q:0:o:1", .Ordinal = 1, .ProviderValue = "Deny"},
                                 {.Ref = "q:0:o:2", .Ordinal = 2, .ProviderValue = "Cancel"}}}},
      .ScreenAnchors = {"Run terminal command", "npm test --watch=false"}};
  papi::DeliveryRequest req{.SessionRef = "ref",
                            .Action = "approval_reply",
                            .Binding = "pane",
                            .BindingGeneration = 1,
                            .Evidence = {.NeedsUser = true, .CoverageComplete = true, .Interactions = {permission}},
                            .InteractionID = "p1",
                            .RequestRef = "q:0",
                            .DecisionRef = "q:0:o:1"};
  const auto* deliverer = papi::Implements<papi::ActionDeliverer>(providerregistry::Lookup("grok"));
  ASSERT_NE(deliverer, nullptr);
  std::shared_ptr<corvanta::testing::ProviderTmuxHost> unowned(std::shared_ptr<void>(), &host);
  auto got = deliverer->Deliver(base::Background(), {.Host = unowned}, req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, papi::Delivered("terminal"));
  // Down (ESC [ B, shown by cat -v as "^[[B") and the reject row's digit.
  EXPECT_EQ(corvanta::testing::WaitForFileContent(record, 5), "^[[B3");
}

}  // namespace
}  // namespace dravik2::provider::grok::registration
