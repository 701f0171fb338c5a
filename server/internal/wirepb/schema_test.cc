// Checks of the schema as a whole against what the protocol states about it:
// files and imports, counts, reserved numbers and names, aliases, JSON names.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/internal/wirepb/agent_provider_traits.pb.h"
#include "server/internal/wirepb/client_storage.pb.h"
#include "server/internal/wirepb/common.pb.h"
#include "server/internal/wirepb/contract_options.pb.h"
#include "server/internal/wirepb/dravik_local.pb.h"
#include "server/internal/wirepb/error.pb.h"
#include "testing/sourcedir.h"

namespace corvanta::wirepb {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

const FileDescriptor* File(const std::string& name) { return DescriptorPool::generated_pool()->FindFileByName(name); }

// The value-name prefix of an enumeration, read off its zero value
// ("E2E_HTTP_RESPONSE_LIMIT_UNSPECIFIED"), provided that it spells the
// enumeration's name in upper snake case; "" otherwise.
std::string ValuePrefix(const EnumDescriptor* e) {
  const std::string zero = e->value(0)->name();
  constexpr std::string_view kUnspecified = "UNSPECIFIED";
  if (!zero.ends_with(kUnspecified)) return "";
  const std::string prefix = zero.substr(0, zero.size() - kUnspecified.size());
  std::string letters, upper_name;
  for (char c : prefix) {
    if (c != '_') letters += c;
  }
  for (char c : e->name()) upper_name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return letters == upper_name ? prefix : "";
}

struct FileShape {
  const char* name;
  std::vector<std::string> imports;
  int enums;     // -1 where the protocol states no count
  int messages;  // -1 likewise
};

const FileShape kFiles[] = {
    {"contract_options.proto", {"google/protobuf/descriptor.proto"}, 0, 0},
    {"common.proto", {}, 2, 0},
    {"session.proto", {"contract_options.proto", "google/protobuf/descriptor.proto"}, 3, 10},
    {"terminal.proto", {"session.proto", "contract_options.proto"}, 11, 33},
    {"multiplex.proto", {"session.proto", "terminal.proto"}, 7, 23},
    {"transport_contract_values.proto", {"contract_options.proto"}, 6, 0},
    {"error.proto", {}, 1, 0},
    {"http_common.proto", {"error.proto", "http_agentcontrol.proto", "session.proto"}, -1, -1},
    {"http_operations.proto", {"contract_options.proto"}, -1, -1},
    {"http_sessions.proto", {"contract_options.proto", "http_common.proto", "session.proto"}, -1, -1},
    {"http_files.proto", {}, -1, -1},
    {"api_contract_values.proto", {"contract_options.proto"}, -1, 0},
    {"http_git.proto", {"http_common.proto"}, -1, -1},
    {"http_executable_discovery.proto", {"http_common.proto"}, -1, -1},
    {"http_backend_installation.proto", {"contract_options.proto"}, -1, -1},
    {"update.proto", {"error.proto"}, -1, -1},
    {"installer_cli.proto", {"contract_options.proto"}, -1, -1},
    {"http_tunnel.proto", {}, -1, -1},
    {"relay_admission.proto", {}, -1, -1},
    {"relay_pairing.proto", {"relay_admission.proto"}, -1, -1},
    {"relay_notifications.proto", {"contract_options.proto"}, -1, -1},
    {"http_relay.proto", {"common.proto", "relay_admission.proto"}, -1, -1},
    {"e2e.proto", {}, -1, -1},
    {"device_auth.proto", {"contract_options.proto"}, -1, -1},
    {"edge_identity.proto", {}, -1, -1},
    {"client_storage.proto", {"contract_options.proto"}, -1, -1},
    {"http_agentcontrol.proto", {"contract_options.proto"}, 0, 17},
    {"agent_provider_traits.proto", {"contract_options.proto", "google/protobuf/descriptor.proto"}, 3, 3},
    {"agent_contract_values.proto", {"agent_provider_traits.proto", "contract_options.proto"}, 53, 0},
    {"http_dravik.proto", {"contract_options.proto"}, 0, 53},
    {"http_agent_notifications.proto", {"contract_options.proto"}, 1, 7},
    {"http_agent_wizard.proto", {}, 0, 6},
    {"dravik_local.proto", {"contract_options.proto", "http_dravik.proto"}, 18, 52},
};

TEST(Schema, FilesImportsAndCounts) {
  // Every file of the directory is listed here, and the set is complete.
  std::set<std::string> on_disk, listed;
  for (const auto& entry : std::filesystem::directory_iterator(::corvanta::testing::SourceDir() + "/server/internal/wirepb")) {
    if (entry.path().extension() == ".proto") on_disk.insert(entry.path().filename().string());
  }
  for (const FileShape& f : kFiles) listed.insert(f.name);
  EXPECT_EQ(on_disk, listed);
  EXPECT_EQ(listed.size(), 33u);

  for (const FileShape& want : kFiles) {
    SCOPED_TRACE(want.name);
    const FileDescriptor* file = File(want.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "corvanta.wire");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, want.imports);
    if (want.enums >= 0) {
      EXPECT_EQ(file->enum_type_count(), want.enums);
    }
    if (want.messages >= 0) {
      EXPECT_EQ(file->message_type_count(), want.messages);
    }
  }
}

TEST(Schema, ReservedNumbersAndNames) {
  struct Reserved {
    const char* type;  // an enumeration when its reserved name is upper case
    int number;        // -1: only the name is reserved
    const char* name;
  };
  const Reserved cases[] = {
      {"PairingAuthScheme", 1, "PAIRING_AUTH_SCHEME_DEVICE_TOKEN_V1"},
      {"PairingAuthErrorCode", 13, "PAIRING_AUTH_ERROR_CODE_LEGACY_DEVICE_INVALID"},
      {"TransportIdentifier", 1, "TRANSPORT_IDENTIFIER_LEGACY_DEVICE_POP_MIGRATION_V1"},
      {"ServerUpdateChannel", 1, "SERVER_UPDATE_CHANNEL_STABLE"},
      {"InstallerSetupVersion", 1, "INSTALLER_SETUP_VERSION_LEGACY"},
      {"E2ELogicalType", 4, "E2E_LOGICAL_TYPE_LEGACY_DEVICE_POP_MIGRATION_REQUEST"},
      {"E2ELogicalType", 5, "E2E_LOGICAL_TYPE_LEGACY_DEVICE_POP_MIGRATION_RESPONSE"},
      {"InstallerSetupSpec", 8, "generate_token"},
      {"InstallerSetupSpec", 9, "rotate_token"},
      {"E2EServerAuthCapability", 3, "migration_protocol"},
      {"E2ELogicalMetadata", 10, "legacy_device_id"},
      {"E2ELogicalMetadata", 11, "legacy_device_token"},
      {"RelayPairingServerResponse", 3, "sealed_payload"},
      {"DravikProviderTraits", 7, "content_gated"},
      {"DravikSessionSummary", 27, "activity_diffstat"},
      {"AgentNotificationFieldPreferences", 4, "session_name"},
      {"DravikContractLimit", -1, "DRAVIK_MAX_ACTIVITY_DIFFSTAT_BYTES"},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const Reserved& r : cases) {
    SCOPED_TRACE(r.name);
    const std::string full = std::string("corvanta.wire.") + r.type;
    const bool is_enum = std::isupper(static_cast<unsigned char>(r.name[0]));
    auto check = [&](const auto* type) {
      ASSERT_NE(type, nullptr) << full;
      if (r.number >= 0) {
        EXPECT_TRUE(type->IsReservedNumber(r.number)) << r.number;
      }
      EXPECT_TRUE(type->IsReservedName(r.name));
    };
    if (is_enum) {
      check(pool->FindEnumTypeByName(full));
    } else {
      check(pool->FindMessageTypeByName(full));
    }
  }
}

TEST(Schema, AliasesAndNumbering) {
  // The first declared name wins for a shared number.
  EXPECT_EQ(wire::WireLimit_Name(wire::WIRE_LIMIT_HTTP_REQUEST_BODY_BYTES), "WIRE_LIMIT_TERMINAL_CHUNK_BYTES");
  // Machine codes map to ErrorCode by name, so the table must stay 0..99 in order.
  const auto* codes = wire::ErrorCode_descriptor();
  ASSERT_EQ(codes->value_count(), 100);
  for (int i = 0; i < codes->value_count(); ++i) EXPECT_EQ(codes->value(i)->number(), i);
  EXPECT_EQ(codes->FindValueByName("ERROR_CODE_EXECUTABLE_DISCOVERY_REFRESH_RATE_LIMITED")->number(), 72);

  const std::pair<int, const char*> local_first[] = {
      {4096, "DRAVIK_LOCAL_MAX_PI_DIALOG_WAIT_REQUEST_BYTES"},
      {256, "DRAVIK_LOCAL_MAX_OPAQUE_BYTES"},
      {262144, "DRAVIK_LOCAL_MAX_PERMISSION_WAIT_REQUEST_BYTES"},
      {1024, "DRAVIK_LOCAL_MAX_PERMISSION_TOOL_NAME_BYTES"},
  };
  for (const auto& [number, name] : local_first) {
    EXPECT_EQ(wire::DravikLocalLimit_Name(static_cast<wire::DravikLocalLimit>(number)), name);
  }
  wire::DravikLocalLimit parsed{};
  ASSERT_TRUE(wire::DravikLocalLimit_Parse("DRAVIK_LOCAL_MAX_DETAIL_TOOL_CALL_ID_BYTES", &parsed));
  EXPECT_EQ(parsed, 4096);
}

// How many names share each number of the agent limit enumerations; a slip in
// one limit's number shows up here as a changed multiplicity.
TEST(Schema, SharedLimitNumbers) {
  using Shared = std::map<int, int>;
  const std::pair<const char*, Shared> cases[] = {
      {"DravikContractLimit", {{256, 8}, {4096, 3}, {16, 2}, {64, 2}, {128, 2}, {16384, 2}, {262144, 2}}},
      {"AgentControlContractLimit", {{4096, 3}, {128, 2}}},
      {"DravikFieldLimit", {{256, 5}, {32, 2}, {100, 2}, {128, 2}, {1024, 2}, {4096, 2}, {8192, 2}, {1048576, 2}}},
      {"AgentControlFieldLimit", {}},
      {"DravikLocalLimit", {{4096, 7}, {256, 5}, {262144, 4}, {1024, 2}}},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    const EnumDescriptor* e =
        DescriptorPool::generated_pool()->FindEnumTypeByName(std::string("corvanta.wire.") + name);
    ASSERT_NE(e, nullptr);
    Shared got;
    for (int i = 0; i < e->value_count(); ++i) ++got[e->value(i)->number()];
    std::erase_if(got, [](const auto& kv) { return kv.second < 2; });
    EXPECT_EQ(got, want);
    EXPECT_EQ(e->options().allow_alias(), !want.empty());
  }
}

// Figures that hold across all files of the set, now that all of them exist.
TEST(Schema, WholeSetFigures) {
  int all_wire = 0, no_wire = 0;
  std::vector<std::string> partial, limits, unprefixed, with_traits;
  std::set<const EnumDescriptor*> limit_enums, vocabularies;
  std::vector<const Descriptor*> messages;
  for (const FileShape& f : kFiles) {
    const FileDescriptor* file = File(f.name);
    ASSERT_NE(file, nullptr) << f.name;
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i));
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const EnumDescriptor* e = file->enum_type(i);
      SCOPED_TRACE(e->name());
      ASSERT_GT(e->value_count(), 0);
      const std::string prefix = ValuePrefix(e);
      EXPECT_FALSE(prefix.empty());
      EXPECT_EQ(e->value(0)->number(), 0);
      EXPECT_FALSE(e->value(0)->options().HasExtension(wire::wire_value));
      int nonzero = 0, with_wire = 0;
      bool prefixed = true;
      for (int j = 0; j < e->value_count(); ++j) {
        const auto* v = e->value(j);
        if (v->name().rfind(prefix, 0) != 0) prefixed = false;
        if (v->options().HasExtension(wire::provider_traits)) with_traits.push_back(v->name());
        if (v->number() == 0) continue;
        ++nonzero;
        if (v->options().HasExtension(wire::wire_value)) ++with_wire;
      }
      if (!prefixed) unprefixed.push_back(e->name());
      if (with_wire == nonzero) {
        ++all_wire;
      } else if (with_wire == 0) {
        ++no_wire;
      } else {
        partial.push_back(e->name() + " " + std::to_string(with_wire) + "/" + std::to_string(nonzero));
      }
      if (e->name().ends_with("Limit")) {
        limits.push_back(e->name());
        limit_enums.insert(e);
        EXPECT_EQ(with_wire, 0);
      }
      if (file->name() == "agent_contract_values.proto") vocabularies.insert(e);
    }
  }
  EXPECT_EQ(all_wire, 122);
  EXPECT_EQ(no_wire, 36);
  EXPECT_EQ(partial, std::vector<std::string>{"DravikLocalProtocolValue 10/12"});
  EXPECT_EQ(limits.size(), 15u);
  std::sort(unprefixed.begin(), unprefixed.end());
  EXPECT_EQ(unprefixed,
            (std::vector<std::string>{"AgentControlContractLimit", "DravikContractLimit", "DravikLocalLimit"}));
  EXPECT_EQ(with_traits.size(), 8u);
  for (const std::string& name : with_traits) EXPECT_TRUE(name.starts_with("DRAVIK_AGENT_KIND_")) << name;

  // Vocabularies and limits are never field types; a record with a contract
  // version starts with its schema_version.
  int local_versioned = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Descriptor* m = messages[i];
    for (int j = 0; j < m->nested_type_count(); ++j) messages.push_back(m->nested_type(j));
    for (int j = 0; j < m->field_count(); ++j) {
      const FieldDescriptor* field = m->field(j);
      if (field->enum_type() == nullptr) continue;
      EXPECT_FALSE(limit_enums.count(field->enum_type()) || vocabularies.count(field->enum_type()))
          << field->full_name();
    }
    if (!m->options().HasExtension(wire::contract_version)) continue;
    if (m->file()->name() == "dravik_local.proto") ++local_versioned;
    const FieldDescriptor* first = m->FindFieldByNumber(1);
    ASSERT_NE(first, nullptr) << m->full_name();
    const char* want = m->name() == "AgentNotificationProviderEnvelope" ? "provider_schema_version" : "schema_version";
    EXPECT_EQ(first->name(), want) << m->full_name();
    EXPECT_EQ(first->type(), FieldDescriptor::TYPE_STRING) << m->full_name();
  }
  EXPECT_EQ(local_versioned, 35);
}

TEST(Schema, ExplicitJsonNames) {
  const auto* session = wire::StoredCloudAccountSession::descriptor();
  EXPECT_EQ(session->FindFieldByName("user_id")->json_name(), "userID");
  EXPECT_EQ(session->FindFieldByName("account_id")->json_name(), "accountID");
  EXPECT_EQ(session->FindFieldByName("access_token")->json_name(), "accessToken");
  EXPECT_EQ(wire::StoredCloudAccountExpiredSession::descriptor()->FindFieldByName("account_id")->json_name(),
            "accountID");
  EXPECT_EQ(wire::StoredCloudAccountKnownPlan::descriptor()->FindFieldByName("account_id")->json_name(), "accountID");
}

}  // namespace
}  // namespace corvanta::wirepb
