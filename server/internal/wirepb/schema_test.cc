// Checks of the schema as a whole against what the protocol states about it:
// files and imports, counts, reserved numbers and names, aliases, JSON names.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <cctype>
#include <string>
#include <vector>

#include "server/internal/wirepb/client_storage.pb.h"
#include "server/internal/wirepb/common.pb.h"
#include "server/internal/wirepb/error.pb.h"

namespace corvanta::wirepb {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

const FileDescriptor* File(const std::string& name) {
  return DescriptorPool::generated_pool()->FindFileByName(name);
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
};

TEST(Schema, FilesImportsAndCounts) {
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
    int number;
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
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const Reserved& r : cases) {
    SCOPED_TRACE(r.name);
    const std::string full = std::string("corvanta.wire.") + r.type;
    const bool is_enum = std::isupper(static_cast<unsigned char>(r.name[0]));
    auto check = [&](const auto* type) {
      ASSERT_NE(type, nullptr) << full;
      EXPECT_TRUE(type->IsReservedNumber(r.number)) << r.number;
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
}

TEST(Schema, ExplicitJsonNames) {
  const auto* session = wire::StoredCloudAccountSession::descriptor();
  EXPECT_EQ(session->FindFieldByName("user_id")->json_name(), "userID");
  EXPECT_EQ(session->FindFieldByName("account_id")->json_name(), "accountID");
  EXPECT_EQ(session->FindFieldByName("access_token")->json_name(), "accessToken");
  EXPECT_EQ(wire::StoredCloudAccountExpiredSession::descriptor()->FindFieldByName("account_id")->json_name(),
            "accountID");
  EXPECT_EQ(wire::StoredCloudAccountKnownPlan::descriptor()->FindFieldByName("account_id")->json_name(),
            "accountID");
}

}  // namespace
}  // namespace corvanta::wirepb
