#include "server/internal/linkdelay/linkdelay.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvanta::linkdelay {
namespace {

class FakeProbe : public Probe {
 public:
  void EnableProbes() override { enabled = true; }
  base::Time OutstandingSince() override { return base::Time(); }
  bool enabled = false;
};

TEST(LinkDelay, CarriesTheProbeThroughDerivedContexts) {
  auto probe = std::make_shared<FakeProbe>();
  base::Context ctx = WithProbe(base::Background(), probe);
  auto [child, cancel] = base::WithCancel(ctx);
  std::shared_ptr<Probe> got = FromContext(child);
  cancel();
  ASSERT_EQ(got, probe);
  got->EnableProbes();
  EXPECT_TRUE(probe->enabled);
  EXPECT_TRUE(got->OutstandingSince().IsZero());
}

TEST(LinkDelay, NoProbeLeavesTheContextWithout) {
  EXPECT_EQ(FromContext(base::Background()), nullptr);
  EXPECT_EQ(FromContext(WithProbe(base::Background(), nullptr)), nullptr);
  // A nested context without a probe of its own still sees the outer one.
  auto probe = std::make_shared<FakeProbe>();
  EXPECT_EQ(FromContext(WithProbe(WithProbe(base::Background(), probe), nullptr)), probe);
}

}  // namespace
}  // namespace corvanta::linkdelay
