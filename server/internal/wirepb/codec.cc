#include "server/internal/wirepb/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <limits>
#include <vector>

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/wirepb/protolog.h"

namespace corvanta::wirepb {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

base::Error InvalidUTF8(const FieldDescriptor* field) {
  return base::Errorf("string field %s contains invalid UTF-8", field->full_name());
}

}  // namespace

base::Error CheckUTF8(const Message& msg) {
  const Reflection* reflection = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(msg, &fields);
  std::string scratch;
  for (const FieldDescriptor* field : fields) {
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        const int n = reflection->FieldSize(msg, field);
        for (int i = 0; i < n; ++i) {
          const std::string& value = reflection->GetRepeatedStringReference(msg, field, i, &scratch);
          if (!base::text::ValidUTF8(value)) return InvalidUTF8(field);
        }
      } else {
        const std::string& value = reflection->GetStringReference(msg, field, &scratch);
        if (!base::text::ValidUTF8(value)) return InvalidUTF8(field);
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Map fields read as repeated entry messages, so their keys and values
      // are walked here too.
      if (field->is_repeated()) {
        const int n = reflection->FieldSize(msg, field);
        for (int i = 0; i < n; ++i) {
          if (base::Error err = CheckUTF8(reflection->GetRepeatedMessage(msg, field, i))) return err;
        }
      } else if (base::Error err = CheckUTF8(reflection->GetMessage(msg, field))) {
        return err;
      }
    }
  }
  return {};
}

base::Result<std::string> Marshal(const Message& msg) {
  RouteProtobufLog();
  if (base::Error err = CheckUTF8(msg)) return err;
  std::string out;
  if (!msg.SerializeToString(&out)) {
    return base::Errorf("encode %s failed", msg.GetDescriptor()->full_name());
  }
  return out;
}

base::Error Unmarshal(std::string_view data, Message* out) {
  RouteProtobufLog();
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !out->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return base::Errorf("invalid %s encoding", out->GetDescriptor()->full_name());
  }
  return {};
}

std::string OneofMemberName(const Message& msg, std::string_view oneof) {
  const auto* descriptor = msg.GetDescriptor()->FindOneofByName(std::string(oneof));
  if (descriptor == nullptr) return "unset";
  const FieldDescriptor* field = msg.GetReflection()->GetOneofFieldDescriptor(msg, descriptor);
  return field != nullptr ? field->name() : "unset";
}

}  // namespace corvanta::wirepb
