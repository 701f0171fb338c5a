#include "server/internal/config/stores.h"

#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "server/internal/config/config.h"
#include "testing/tempdir.h"

namespace corvanta::config {
namespace {

class StoresTest : public ::testing::Test {
 protected:
  void WithFile(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  corvanta::testing::TempDir dir_;
  std::string path_ = dir_.Join("sub/config.toml");
};

TEST_F(StoresTest, DefaultsWithoutAFileAndNoFileCreated) {
  EXPECT_FALSE(*FilesCapabilityStore{path_}.ReadFilesEnabled());
  EXPECT_TRUE(*AutoUpdateStore{path_}.Load());
  EXPECT_EQ(*UpdateChannelStore{path_}.Load(), "");
  EXPECT_EQ(*UpdateRegionStore{path_}.Load(), "");
  EXPECT_FALSE(*ServerFollowsApp(path_));
  EXPECT_EQ(*CloudPairingRegion(path_), "");
  EXPECT_TRUE(base::Is(Read(path_).error(), base::ErrNotExist));
}

TEST_F(StoresTest, SavesCreateTheFileAndLoadsParse) {
  ASSERT_FALSE(UpdateChannelStore{path_}.Save(" beta "));
  EXPECT_EQ(*UpdateChannelStore{path_}.Load(), "beta");
  ASSERT_FALSE(AutoUpdateStore{path_}.Save(false));
  EXPECT_FALSE(*AutoUpdateStore{path_}.Load());
  ASSERT_FALSE(FilesCapabilityStore{path_}.WriteFilesEnabled(true));
  EXPECT_TRUE(*FilesCapabilityStore{path_}.ReadFilesEnabled());
  ASSERT_FALSE(SaveCloudPairingRegion(path_, "cn"));
  EXPECT_EQ(*CloudPairingRegion(path_), "cn");
  EXPECT_EQ(SaveCloudPairingRegion(path_, "eu").Message(),
            "invalid config value for CORVANTA_CLOUD_PAIRING_REGION: want one of global, cn, got \"eu\"");
}

TEST_F(StoresTest, BadValues) {
  ASSERT_FALSE(EnsureFile(path_));
  WithFile("files_enabled = \"yes\"\nserver_follows_app = \"yes\"\ncloud_pairing_region = \"eu\"\n");
  EXPECT_EQ(FilesCapabilityStore{path_}.ReadFilesEnabled().error().Message(),
            "parse CORVANTA_FILES_ENABLED: strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_FALSE(*ServerFollowsApp(path_));
  EXPECT_EQ(CloudPairingRegion(path_).error().Message(),
            "invalid config value for CORVANTA_CLOUD_PAIRING_REGION: want one of global, cn, got \"eu\"");
  WithFile("Bad = 1\n");
  EXPECT_FALSE(ServerFollowsApp(path_).ok()) << "read failures other than a missing file are reported";
}

TEST(InstallHomeTest, WarnsOnlyWhenHomeDiffers) {
  std::vector<std::string> warned;
  std::string home_env;
  detail::InstallHomeHooks hooks;
  hooks.euid = [] { return int64_t{501}; };
  hooks.passwd_home = [](int64_t) { return base::Result<std::string>(std::string("/home/me/")); };
  hooks.getenv = [&](const std::string& name) { return name == "HOME" ? home_env : std::string(); };
  hooks.warn = [&](const std::string& text) { warned.push_back(text); };
  const detail::InstallHomeHooks previous = detail::SetInstallHomeHooks(hooks);

  home_env = "/home/me/";
  EXPECT_EQ(*ResolveInstallHome(), "/home/me");
  EXPECT_TRUE(warned.empty());
  EXPECT_FALSE(InstallHomeMismatch()->Differs);

  home_env = "";
  EXPECT_EQ(*ResolveInstallHome(), "/home/me");
  EXPECT_EQ(warned, std::vector<std::string>{
                        "corvanta: $HOME=\"\" does not match euid 501 home \"/home/me\"; using passwd home"});
  home_env = "/root";
  const HomeMismatch mismatch = *InstallHomeMismatch();
  EXPECT_TRUE(mismatch.Differs);
  EXPECT_EQ(mismatch.Home, "/root");
  EXPECT_EQ(mismatch.AccountHome, "/home/me");
  EXPECT_EQ(InstallEUID(), 501);

  detail::SetInstallHomeHooks(previous);
}

TEST(InstallHomeTest, PasswdLookup) {
  EXPECT_EQ(detail::passwdHomeForUID(-1).error().Message(), "cannot determine home directory: invalid euid -1");
  base::Result<std::string> root = detail::passwdHomeForUID(0);
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_EQ(root->front(), '/');
}

}  // namespace
}  // namespace corvanta::config
