// Cross-checks the generated code against an independent protobuf
// implementation (protobufjs under Node, testing/wirecheck): one message of
// every file that declares messages is encoded here and decoded there, and
// encoded there and decoded here; the agent kinds' provider traits must read
// the same in both schema parsers.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/context/context.h"
#include "base/process/process.h"
#include "server/internal/wirepb/agent_contract_values.pb.h"
#include "server/internal/wirepb/agent_provider_traits.pb.h"
#include "server/internal/wirepb/codec.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

namespace corvanta::wirepb {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

const std::string kSource = ::corvanta::testing::SourceDir();
const std::string kFixture = kSource + "/testing/wirecheck/messages.json";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const Descriptor* TypeOf(const nlohmann::json& entry) {
  return DescriptorPool::generated_pool()->FindMessageTypeByName("corvanta.wire." + entry["type"].get<std::string>());
}

std::unique_ptr<Message> NewMessage(const Descriptor* type) {
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// The fixture's value as the C++ JSON reader takes it, which refuses unknown
// names and so catches fixture typos that protobufjs would ignore.
std::unique_ptr<Message> FromJson(const nlohmann::json& entry) {
  std::unique_ptr<Message> msg = NewMessage(TypeOf(entry));
  const auto status = google::protobuf::util::JsonStringToMessage(entry["value"].dump(), msg.get());
  EXPECT_TRUE(status.ok()) << status.ToString() << " in " << entry.dump();
  return msg;
}

void ExpectSame(const Message& want, const Message& got) {
  std::string diff;
  google::protobuf::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differencer.Compare(want, got)) << diff;
}

TEST(WireCheck, FixtureCoversEveryFileWithMessages) {
  const nlohmann::json fixture = nlohmann::json::parse(ReadFile(kFixture));
  std::set<std::string> covered, want;
  for (const nlohmann::json& entry : fixture["messages"]) {
    const Descriptor* type = TypeOf(entry);
    ASSERT_NE(type, nullptr) << entry["type"];
    covered.insert(type->file()->name());
  }
  for (const auto& f : std::filesystem::directory_iterator(kSource + "/server/internal/wirepb")) {
    if (f.path().extension() != ".proto") continue;
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(f.path().filename().string());
    ASSERT_NE(file, nullptr) << f.path();
    if (file->message_type_count() > 0) want.insert(file->name());
  }
  EXPECT_EQ(covered, want);
}

TEST(WireCheck, ProtobufjsAgreesWithTheGeneratedCode) {
  const char* ci = std::getenv("CI");
  if (!std::filesystem::exists(kSource + "/testing/node_modules/protobufjs") && (ci == nullptr || *ci == '\0')) {
    GTEST_SKIP() << "testing/node_modules is missing; run scripts/setup";
  }
  const nlohmann::json messages = nlohmann::json::parse(ReadFile(kFixture))["messages"];
  corvanta::testing::TempDir dir;

  for (size_t i = 0; i < messages.size(); ++i) {
    base::Result<std::string> bytes = Marshal(*FromJson(messages[i]));
    ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
    std::ofstream(dir.Join("cpp-" + std::to_string(i) + ".bin"), std::ios::binary) << *bytes;
  }

  base::process::Options node;
  node.argv = {"node", kSource + "/testing/wirecheck/wirecheck.js", kSource + "/server/internal/wirepb", kFixture,
               dir.path()};
  node.env = base::process::Env::Current();
  node.out = base::process::Stdio::Pipe();
  node.err = base::process::Stdio::Stdout();
  const base::process::Captured run = base::process::Capture(base::Background(), node, base::Minute, 1 << 16);
  ASSERT_FALSE(run.error) << run.error.Message() << "\n" << run.out;

  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i].dump());
    const std::unique_ptr<Message> want = FromJson(messages[i]);
    std::unique_ptr<Message> got = NewMessage(want->GetDescriptor());
    ASSERT_FALSE(Unmarshal(ReadFile(dir.Join("js-" + std::to_string(i) + ".bin")), got.get()));
    ExpectSame(*want, *got);
  }

  const auto* kinds = wire::DravikAgentKind_descriptor();
  int with_traits = 0;
  for (int i = 0; i < kinds->value_count(); ++i) {
    const auto& options = kinds->value(i)->options();
    if (!options.HasExtension(wire::provider_traits)) continue;
    ++with_traits;
    SCOPED_TRACE(kinds->value(i)->name());
    wire::DravikProviderTraits parsed;
    ASSERT_FALSE(Unmarshal(ReadFile(dir.Join("traits-" + kinds->value(i)->name() + ".bin")), &parsed));
    ExpectSame(options.GetExtension(wire::provider_traits), parsed);
  }
  EXPECT_EQ(with_traits, 8);
}

}  // namespace
}  // namespace corvanta::wirepb
