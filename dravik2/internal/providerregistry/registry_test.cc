#include "dravik2/internal/providerregistry/registry.h"

#include <gtest/gtest.h>

#include "dravik2/api/v1/pending.h"

namespace dravik2::providerregistry {
namespace {

namespace papi = providerapi;

// A provider that declares control and hooks but nothing else.
class PartialProvider : public papi::Provider, public papi::ControlDeclarer, public papi::HookDeclarer {
 public:
  explicit PartialProvider(std::string kind, std::string source) : kind_(std::move(kind)), source_(std::move(source)) {}
  std::string Kind() const override { return kind_; }
  papi::ControlDeclaration ControlDeclaration() const override {
    return papi::ControlDeclaration{.DialogWait = "blocking", .BracketedPaste = true};
  }
  papi::HookDeclaration HookDeclaration() const override {
    return papi::HookDeclaration{.DefaultSourceVersion = source_};
  }

 private:
  std::string kind_;
  std::string source_;
};

TEST(Registry, DeclarationLookupsGiveTheZeroRecordForMissingKindsAndDeclarers) {
  PartialProvider first("alpha", "alpha-hook.v1");
  PartialProvider second("alpha", "second-hook.v1");
  PartialProvider beta("beta", "beta-hook.v1");
  std::vector<const papi::Provider*> list{&first, &beta, &second};

  EXPECT_EQ(detail::Lookup(list, "alpha"), &first);
  EXPECT_EQ(detail::Lookup(list, "Alpha"), nullptr);
  EXPECT_EQ(detail::Lookup(list, "alpha "), nullptr);
  // The first match answers; later providers of the kind are not asked.
  EXPECT_EQ(detail::Hook(list, "alpha").DefaultSourceVersion, "alpha-hook.v1");
  EXPECT_EQ(detail::Control(list, "beta").DialogWait, "blocking");

  EXPECT_EQ(detail::Control(list, "gamma"), papi::ControlDeclaration{});
  EXPECT_EQ(detail::Hook(list, "gamma"), papi::HookDeclaration{});
  // Known kind, no declarer.
  EXPECT_EQ(detail::Setup(list, "alpha"), papi::SetupDeclaration{});
  EXPECT_EQ(detail::Read(list, "alpha"), papi::ReadDeclaration{});
  papi::IdentityDeclaration id = detail::Identity(list, "alpha");
  EXPECT_FALSE(id.PaneBinding);
  EXPECT_FALSE(id.MatchProcess);
}

TEST(Registry, InteractionDeclarationsReachThePendingRecords) {
  PartialProvider alpha("alpha", "alpha-hook.v1");
  std::vector<const papi::Provider*> list{&alpha};
  papi::InteractionDeclaration decl;
  decl.CustomAnswerWithOptions = true;
  EXPECT_TRUE(detail::Interaction(list, "alpha", &decl));
  EXPECT_FALSE(decl.CustomAnswerWithOptions);  // no declarer: the zero record
  EXPECT_FALSE(detail::Interaction(list, "gamma", &decl));

  InstallInteractionDeclarations();
  papi::InteractionDeclaration got;
  for (const papi::Provider* p : All()) {
    EXPECT_TRUE(api::v1::detail::interactionDeclaration(p->Kind(), &got)) << p->Kind();
  }
  EXPECT_FALSE(api::v1::detail::interactionDeclaration("nobody", &got));
  api::v1::SetInteractionDeclarationLookup(nullptr);
}

TEST(Registry, KindsAreUniqueAndInDescriptorOrder) {
  std::vector<const papi::Provider*> all = All();
  static const std::vector<std::string> order{"claude", "codex", "grok", "opencode", "pi", "cursor", "omp", "dsh"};
  size_t at = 0;
  for (const papi::Provider* p : all) {
    auto it = std::find(order.begin() + at, order.end(), p->Kind());
    ASSERT_NE(it, order.end()) << p->Kind();
    at = it - order.begin() + 1;
    EXPECT_EQ(Lookup(p->Kind()), p);
  }
  size_t count = all.size();
  all.clear();
  EXPECT_EQ(All().size(), count);
  EXPECT_EQ(Lookup("Codex"), nullptr);
  EXPECT_EQ(Control("nobody"), papi::ControlDeclaration{});
}

TEST(Registry, HoldsTheEightRegistrationsInOrder) {
  std::vector<std::string> kinds;
  for (const papi::Provider* p : All()) kinds.push_back(p->Kind());
  EXPECT_EQ(kinds, (std::vector<std::string>{"claude", "codex", "grok", "opencode", "pi", "cursor", "omp", "dsh"}));
  EXPECT_EQ(Lookup("codex"), All()[1]);
  EXPECT_EQ(Read("claude"), papi::ReadDeclaration{});
  EXPECT_TRUE(Read("codex").StateVersionLagsStatus);
  // Every registration judges and delivers.
  for (const papi::Provider* p : All()) {
    EXPECT_NE(papi::Implements<papi::AvailabilityJudge>(p), nullptr) << p->Kind();
    EXPECT_NE(papi::Implements<papi::ActionDeliverer>(p), nullptr) << p->Kind();
  }
}

}  // namespace
}  // namespace dravik2::providerregistry
