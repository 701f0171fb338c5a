#include "server/internal/sessiondefaultcwd/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testing/tempdir.h"

namespace corvanta::sessiondefaultcwd {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const Key kKey{"tmuxd:68d41c733070bbd44913b64347f0f88e", "$1"};

class StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> Open() {
    auto s = Store::Open(path_);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (!s.ok()) return nullptr;
    (*s)->SetDirSync([this](const std::string&) {
      ++writes_;
      return sync_error_;
    });
    return std::move(*s);
  }

  corvanta::testing::TempDir dir_;
  std::string path_ = dir_.Join("state/session-default-cwd.json");
  int writes_ = 0;
  base::Error sync_error_;
};

TEST_F(StoreTest, FirstSetCreatesPrivateFile) {
  auto store = Open();
  EXPECT_FALSE(store->Get(kKey).has_value());
  EXPECT_FALSE(std::ifstream(path_).good()) << "no file before the first change";

  auto changed = store->Set(kKey, "  /src/a<b>&c  ");
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(store->Get(kKey), std::optional<std::string>("/src/a<b>&c"));
  EXPECT_EQ(ReadFile(path_), R"({"version":2,"entries":[{"backend_instance_id":"tmuxd:68d41c733070bbd44913b64347f0f88e",)"
                             R"("session_id":"$1","cwd":"/src/a<b>&c","source":"manual"}]})"
                             "\n");
  struct ::stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->Get(kKey), std::optional<std::string>("/src/a<b>&c"));
}

TEST_F(StoreTest, ManualBeatsAutomatic) {
  auto store = Open();
  ASSERT_TRUE(*store->SetAutomatic(kKey, "/auto"));
  EXPECT_FALSE(*store->SetAutomatic(kKey, "/auto"));
  EXPECT_EQ(writes_, 1) << "same automatic value is not written again";

  ASSERT_TRUE(*store->Set(kKey, "/manual"));
  EXPECT_FALSE(*store->SetAutomatic(kKey, "/auto2"));
  EXPECT_EQ(store->Get(kKey), std::optional<std::string>("/manual"));
  ASSERT_TRUE(*store->Set(kKey, "/manual"));
  EXPECT_EQ(writes_, 3) << "a manual set always writes";

  EXPECT_EQ(store->Set(Key{" x", "1"}, "/a").error().Message(),
            "sessiondefaultcwd: key requires backend_instance_id and session_id");
  EXPECT_FALSE(store->Get(Key{"x", "a\tb"}).has_value());
  EXPECT_EQ(store->Set(kKey, "   ").error().Message(), "sessiondefaultcwd: cwd is empty");
  EXPECT_EQ(store->Set(kKey, "/a\nb").error().Message(), "sessiondefaultcwd: cwd contains control characters");
}

TEST_F(StoreTest, FailedDirectoryFlushKeepsTheValue) {
  auto store = Open();
  sync_error_ = base::New("flush refused");
  auto changed = store->Set(kKey, "/kept");
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(base::Is(changed.error(), ErrDurabilityUnconfirmed));
  EXPECT_EQ(changed.error().Message(),
            "sessiondefaultcwd: durability unconfirmed: sessiondefaultcwd: sync state dir: flush refused");
  EXPECT_EQ(store->Get(kKey), std::optional<std::string>("/kept"));
  EXPECT_NE(ReadFile(path_).find("/kept"), std::string::npos);

  // Before the rename nothing changes.
  sync_error_ = {};
  ASSERT_EQ(::chmod(dir_.Join("state").c_str(), 0500), 0);
  if (::access(dir_.Join("state").c_str(), W_OK) != 0) {
    EXPECT_FALSE(store->Set(kKey, "/lost").ok());
    EXPECT_EQ(store->Get(kKey), std::optional<std::string>("/kept"));
  }
  ::chmod(dir_.Join("state").c_str(), 0700);

  std::string huge(kMaxStoreBytes, 'x');
  huge[0] = '/';
  EXPECT_EQ(store->Set(Key{"b", "2"}, huge).error().Message(), "sessiondefaultcwd: store exceeds 1048576 bytes");
  EXPECT_FALSE(store->Get(Key{"b", "2"}).has_value());
}

TEST_F(StoreTest, RefusesLinksDirectoriesAndMalformedFiles) {
  const std::string real = dir_.Join("real.json");
  std::ofstream(real) << "\n";
  const std::string link = dir_.Join("link.json");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  EXPECT_EQ(Store::Open(link).error().Message(), "sessiondefaultcwd: store path " + link + " must not be a symlink");
  EXPECT_EQ(Store::Open(dir_.path()).error().Message(),
            "sessiondefaultcwd: store path " + dir_.path() + " must be a regular file");
  EXPECT_TRUE(Store::Open(real).ok()) << "a file of white space is an empty store";

  struct Case {
    std::string data;
    std::string error;
  };
  const std::string entry = R"({"backend_instance_id":"b","session_id":"s","cwd":"/x")";
  const std::vector<Case> cases = {
      {R"({"version":3,"entries":[]})", "sessiondefaultcwd: unsupported store version 3"},
      {R"({"version":2,"entries":[],"comment":"x"})", "sessiondefaultcwd: decode store: json: unknown field \"comment\""},
      {R"({"version":2,"entries":[]} {})", "sessiondefaultcwd: decode store: trailing data"},
      {R"({"version":1,"entries":[)" + entry + R"(,"source":"automatic"}]})",
       "sessiondefaultcwd: entries[0]: unexpected source in version 1"},
      {R"({"version":2,"entries":[)" + entry + R"(,"source":"manual"},)" + entry + R"(,"source":"automatic"}]})",
       "sessiondefaultcwd: entries[1]: duplicate key"},
      {R"({"version":2,"entries":[{"backend_instance_id":"b ","session_id":"s","cwd":"/x","source":"manual"}]})",
       "sessiondefaultcwd: entries[0]: key requires backend_instance_id and session_id"},
      {R"({"version":2,"entries":[)" + entry + R"(,"source":"robot"}]})", "sessiondefaultcwd: entries[0]: invalid source"},
  };
  for (const Case& c : cases) {
    std::ofstream(real, std::ios::trunc) << c.data;
    auto s = Store::Open(real);
    ASSERT_FALSE(s.ok()) << c.data;
    EXPECT_EQ(s.error().Message(), c.error);
  }
}

TEST_F(StoreTest, VersionOneEntriesBecomeManualAndAreRewrittenAsVersionTwo) {
  ::mkdir(dir_.Join("state").c_str(), 0700);
  std::ofstream(path_) << R"({"version":1,"entries":[{"backend_instance_id":"b","session_id":"s","cwd":" /old "}]})";
  auto store = Open();
  EXPECT_EQ(store->Get(Key{"b", "s"}), std::optional<std::string>("/old"));
  EXPECT_FALSE(*store->SetAutomatic(Key{"b", "s"}, "/auto")) << "version-1 values are manual";
  ASSERT_TRUE(*store->Set(Key{"c", "t"}, "/new"));
  EXPECT_EQ(ReadFile(path_),
            R"({"version":2,"entries":[{"backend_instance_id":"b","session_id":"s","cwd":"/old","source":"manual"},)"
            R"({"backend_instance_id":"c","session_id":"t","cwd":"/new","source":"manual"}]})"
            "\n");
}

}  // namespace
}  // namespace corvanta::sessiondefaultcwd
