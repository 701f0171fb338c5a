#include "server/internal/app/server_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock/clock.h"
#include "base/fs/fs.h"
#include "base/process/process.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServerProcessRecord, WritesOnlyOncePublishedAndOnlyOnChange) {
  testing::TempDir dir;
  base::FakeClock clock(base::Time::Unix(1769850307, 123456789));  // 2026-01-31T09:05:07.123Z
  serverProcessRecorder rec(dir.path(), clock);
  const std::string file = dir.Join(kServerProcessRecordFile);

  EXPECT_FALSE(rec.setAgent("agent:codex", "/opt/codex"));
  EXPECT_FALSE(rec.clearAgents());
  EXPECT_FALSE(rec.setAgent("agent:claude", "/bin/claude"));
  EXPECT_FALSE(rec.setAgent("agent:codex", "/opt/codex"));
  EXPECT_NE(::access(file.c_str(), F_OK), 0);  // nothing before publish

  ASSERT_FALSE(rec.publish());
  const std::string path = base::process::Env::Current().Get("PATH").value_or("");
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(fileText(file), "{\"pid\":" + pid + ",\"path\":\"" + path +
                                "\",\"agents\":{\"agent:claude\":\"/bin/claude\",\"agent:codex\":\"/opt/codex\"},"
                                "\"written_at\":\"2026-01-31T09:05:07Z\"}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Same path again: no write (the clock moved, the stamp would change).
  clock.Advance(base::Minute);
  EXPECT_FALSE(rec.setAgent("agent:codex", "/opt/codex"));
  EXPECT_NE(fileText(file).find("09:05:07Z"), std::string::npos);

  EXPECT_FALSE(rec.clearAgents());
  EXPECT_EQ(fileText(file), "{\"pid\":" + pid + ",\"path\":\"" + path + "\",\"written_at\":\"2026-01-31T09:06:07Z\"}");
  clock.Advance(base::Minute);
  EXPECT_FALSE(rec.clearAgents());  // no agents: nothing written
  EXPECT_NE(fileText(file).find("09:06:07Z"), std::string::npos);

  auto got = ReadServerProcessRecord(dir.path());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->PID, ::getpid());
  EXPECT_EQ(got->Path, path);
  EXPECT_TRUE(got->Agents.empty());
  EXPECT_EQ(got->WrittenAt, "2026-01-31T09:06:07Z");
  // No temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{kServerProcessRecordFile});
}

TEST(ServerProcessRecord, ReadersAlwaysFindARecordWhileItIsRewritten) {
  testing::TempDir dir;
  serverProcessRecorder rec(dir.path());
  ASSERT_FALSE(rec.publish());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) ASSERT_FALSE(rec.setAgent("agent:pi", "/bin/pi" + std::to_string(i % 2)));
  });
  int failures = 0;
  for (int i = 0; i < 2000; ++i) {
    if (!ReadServerProcessRecord(dir.path()).ok()) ++failures;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
}

TEST(ServerProcessRecord, ReadRefusesMissingAndIncompleteRecords) {
  testing::TempDir dir;
  auto none = ReadServerProcessRecord(dir.path());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), base::ErrNotExist));

  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"pid":0,"path":"/bin"})", false},
      {R"({"pid":7})", false},
      {R"({"pid":7,"path":""})", false},
      {R"({"pid":7,"path":"/bin","extra":[1],"agents":{"agent:x":"/x"}})", true},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(base::fs::WriteFileAtomic(dir.Join(kServerProcessRecordFile), c.json, 0600));
    auto got = ReadServerProcessRecord(dir.path());
    EXPECT_EQ(got.ok(), c.ok) << c.json;
    if (!got.ok()) {
      EXPECT_TRUE(base::Is(got.error(), ErrIncompleteServerProcessRecord)) << got.error().Message();
    }
  }
  ASSERT_FALSE(base::fs::WriteFileAtomic(dir.Join(kServerProcessRecordFile), "{\"pid\":", 0600));
  EXPECT_FALSE(ReadServerProcessRecord(dir.path()).ok());
}

}  // namespace
}  // namespace corvanta::app
