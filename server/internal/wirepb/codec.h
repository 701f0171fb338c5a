// Encoding and decoding of corvanta.wire messages with errors as values. The
// protobuf library writes strings that are not valid UTF-8 without complaint
// (it only logs), so encoding checks every string field first.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace corvanta::wirepb {

// Fails when any string field of `msg`, nested, repeated and map members
// included, is not valid UTF-8; the message names the field by full name.
base::Error CheckUTF8(const google::protobuf::Message& msg);

// The encoding of `msg`, after CheckUTF8.
base::Result<std::string> Marshal(const google::protobuf::Message& msg);

// Replaces `*out` with the message decoded from `data`.
base::Error Unmarshal(std::string_view data, google::protobuf::Message* out);

// The name of the member set in the oneof `oneof` of `msg`, or "unset" when
// none is (or the message has no such oneof).
std::string OneofMemberName(const google::protobuf::Message& msg, std::string_view oneof);

}  // namespace corvanta::wirepb
