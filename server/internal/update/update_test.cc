#include <gtest/gtest.h>

#include "server/internal/update/update.h"

namespace corvanta::update {
namespace {

TEST(UpgradeOptionsFromRequest, RefusalsInOrderAndTheRegionsThatPass) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt region, mirror, channel;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {std::nullopt, std::nullopt, "preview", ""},
      {std::nullopt, std::nullopt, "", "update body has unknown channel"},
      {std::nullopt, std::nullopt, "Preview", "update body has unknown channel"},
      // The channel is looked at before the region.
      {"mars", std::nullopt, "beta", "update body has unknown channel"},
      {std::nullopt, "https://m.example", std::nullopt, "update body mirrorUrl requires region"},
      {"global", std::nullopt, "server2", ""},
      {"global", "https://m.example", std::nullopt, "global update body must not include mirrorUrl"},
      {"cn", std::nullopt, std::nullopt, "cn update body requires mirrorUrl"},
      {"", std::nullopt, std::nullopt, "update body has unknown region"},
      {"CN", "https://m.example", std::nullopt, "update body has unknown region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.region.value_or("-")) + "|" + c.mirror.value_or("-") + "|" + c.channel.value_or("-"));
    auto got = UpgradeOptionsFromRequest(c.region, c.mirror, c.channel);
    if (*c.error == '\0') {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Channel, c.channel.value_or(""));
      EXPECT_EQ(got->Region, c.region.value_or(""));
      EXPECT_FALSE(got->ForceChannelSwitch);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(UpgradeOptionsFromRequest, AMirrorIsTheChinaHostAndNothingElse) {
  const char* host = "dl.example.cn";
  for (const char* bad : {"http://dl.example.cn", "https://dl.example.cn:443", "https://u@dl.example.cn",
                          "https://dl.example.cn/x", "https://dl.example.cn/?", "https://dl.example.cn#",
                          "https://dl.example.cn.evil", "https://other.example"}) {
    UpgradeOptions o;
    EXPECT_EQ(detail::cnUpgradeOptions(bad, host, &o).Message(), "update body mirrorUrl is not allowed") << bad;
  }
  UpgradeOptions o;
  ASSERT_FALSE(detail::cnUpgradeOptions("https://dl.example.cn/", host, &o));
  EXPECT_EQ(o.ManifestURLOverride, "https://dl.example.cn/server-manifest.json");
  EXPECT_EQ(o.ReleasesBaseOverride, "https://dl.example.cn/releases/latest/download");
  // A build without a mirror accepts none.
  EXPECT_TRUE(detail::cnUpgradeOptions("https://dl.example.cn", "", &o));
}

TEST(AssetName, ReleasePlatformsOnly) {
  EXPECT_EQ(*AssetName("linux", "amd64"), "corvanta-server-linux-amd64");
  EXPECT_EQ(*AssetName("windows", "arm64"), "corvanta-server-windows-arm64.exe");
  EXPECT_TRUE(base::Is(AssetName("freebsd", "amd64").error(), ErrUnsupportedPlatform));
  EXPECT_TRUE(base::Is(AssetName("linux", "riscv64").error(), ErrUnsupportedArch));
}

}  // namespace
}  // namespace corvanta::update
