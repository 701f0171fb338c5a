#include "dravik2/internal/provider/descriptor.h"

#include <gtest/gtest.h>

namespace dravik2::provider {
namespace {

using Names_ = std::vector<std::string>;

TEST(Descriptor, NamesFollowTheTableAndTheFilter) {
  EXPECT_EQ(Names(), (Names_{"claude", "codex", "grok", "opencode", "pi", "cursor", "omp", "dsh"}));
  EXPECT_EQ(Names([](const Descriptor& d) { return d.Capabilities.Install; }),
            (Names_{"claude", "codex", "grok", "opencode", "pi", "cursor", "omp"}));
}

TEST(Descriptor, LookupComparesExactly) {
  std::optional<Descriptor> claude = Lookup("claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->Name, "claude");
  EXPECT_TRUE(claude->HierarchyManaged);
  EXPECT_EQ(claude->EmptySessionPolicy, "content_gate");
  std::optional<Descriptor> dsh = LookupName("dsh");
  ASSERT_TRUE(dsh);
  EXPECT_FALSE(dsh->HierarchyManaged);
  EXPECT_FALSE(dsh->Capabilities.Install);
  for (std::string_view text : {"Claude", "", "claude "}) {
    EXPECT_FALSE(Lookup(text)) << text;
    EXPECT_FALSE(LookupName(text)) << text;
  }
}

TEST(Descriptor, EnabledNeedsACapabilityOrStoragePath) {
  for (const Descriptor& d : All()) EXPECT_TRUE(d.Enabled()) << d.Kind;
  Descriptor d = *Lookup("codex");
  d.Capabilities = {};
  d.Storage = {};
  EXPECT_FALSE(d.Enabled());
  d.Storage.DirectQuery = true;
  EXPECT_TRUE(d.Enabled());
}

TEST(Descriptor, AllIsAFreshCopy) {
  std::vector<Descriptor> first = All();
  first.pop_back();
  first[0].Kind = "changed";
  std::vector<Descriptor> second = All();
  ASSERT_EQ(second.size(), 8u);
  EXPECT_EQ(second[0].Kind, "claude");
}

}  // namespace
}  // namespace dravik2::provider
