// Cross-checks the frame codec against an independent protobuf implementation
// (protobufjs under Node, testing/wirecheck): frames encoded here must decode
// there to the fixture's values, and frames encoded there must decode here.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "server/internal/multiplexproto/codec.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

extern char** environ;

namespace corvanta::multiplexproto {
namespace {

const std::string kSource = ::corvanta::testing::SourceDir();

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class M>
M FromJson(const nlohmann::json& json) {
  M msg;
  const auto status = google::protobuf::util::JsonStringToMessage(json.dump(), &msg);
  EXPECT_TRUE(status.ok()) << status.ToString() << " in " << json.dump();
  return msg;
}

// Runs node with `args`, its output going to `log`; returns the exit status.
int RunNode(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("node"));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WireCheck, ProtobufjsAgreesWithTheCodec) {
  const char* ci = std::getenv("CI");
  if (!std::filesystem::exists(kSource + "/testing/node_modules/protobufjs") && (ci == nullptr || *ci == '\0')) {
    GTEST_SKIP() << "testing/node_modules is missing; run scripts/setup";
  }
  const std::string fixture = kSource + "/testing/wirecheck/frames.json";
  const nlohmann::json frames = nlohmann::json::parse(ReadFile(fixture));
  corvanta::testing::TempDir dir;

  for (size_t i = 0; i < frames["server"].size(); ++i) {
    base::Result<std::string> bytes = EncodeServerFrame(FromJson<wire::ServerFrame>(frames["server"][i]));
    ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
    std::ofstream(dir.Join("server-" + std::to_string(i) + ".bin"), std::ios::binary) << *bytes;
  }

  const std::string log = dir.Join("node.log");
  const int status = RunNode({kSource + "/testing/wirecheck/wirecheck.js", kSource + "/server/internal/wirepb",
                              fixture, dir.path()},
                             log);
  ASSERT_EQ(status, 0) << ReadFile(log);

  for (size_t i = 0; i < frames["client"].size(); ++i) {
    SCOPED_TRACE(frames["client"][i].dump());
    const wire::ClientFrame want = FromJson<wire::ClientFrame>(frames["client"][i]);
    base::Result<wire::ClientFrame> got = DecodeClientFrame(ReadFile(dir.Join("client-" + std::to_string(i) + ".bin")));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::string diff;
    google::protobuf::util::MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differencer.Compare(want, *got)) << diff;
  }
}

}  // namespace
}  // namespace corvanta::multiplexproto
