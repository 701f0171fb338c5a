// Protocol Buffers request bodies and responses: the body decoder with its
// size limit and rejection answers, the response writer with its content
// type and response-buffer budget, and the repair of text that is not valid
// UTF-8 (identifier fields are never rewritten).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "server/internal/applog/applog.h"
#include "server/internal/netadapter/http.h"

namespace google::protobuf {
class Message;
}

namespace corvanta::httpapi {

using netadapter::Request;
using netadapter::ResponseWriter;

// Why a body was refused: its content type is not Protocol Buffers, it is
// too large, or it cannot be read or decoded.
enum BodyRejection : int {
  kBodyRejectContentType = 1,
  kBodyRejectTooLarge = 2,
  kBodyRejectInvalid = 3,
};
// 415, 413, or 400 for any other value.
int BodyRejectionStatus(int kind);

inline constexpr int64_t kDefaultBodyLimit = 65536;

struct BodyOptions {
  int64_t MaxBytes = 0;        // <= 0: 65,536
  std::string InvalidMessage;  // "": "invalid request body"
  std::string InvalidCode;     // also for a wrong content type
  std::string TooLargeMessage; // "": "request body too large"
  std::string TooLargeCode;
  // Writes the rejection instead of the default answers.
  std::function<void(ResponseWriter&, int kind)> OnReject;
  applog::Logger* Log = nullptr;
};

// `body` (null reads as empty) failing with ErrBodyTooLarge once more than
// `limit` bytes came.
std::shared_ptr<netadapter::Body> LimitBody(std::shared_ptr<netadapter::Body> body, int64_t limit);

// Decodes the request's body into `msg` (reset first). True when the
// handler may go on; false when the rejection has been written.
bool DecodeProtoBody(ResponseWriter& w, Request& r, google::protobuf::Message* msg, const BodyOptions& opts);
// "application/x-protobuf" in any case, parameters allowed.
bool isProtobufMediaType(std::string_view content_type);
void rejectBody(ResponseWriter& w, int kind, const BodyOptions& opts);

// Writes `status` and the encoded `msg` (which may be repaired in place).
// True when the status and the whole body were written.
bool WriteProtoResponse(applog::Logger* log, ResponseWriter& w, int status, google::protobuf::Message& msg);
// The same for a message encoded already: `encoded` failing is answered as
// a message that cannot be encoded is.
bool WriteEncodedResponse(applog::Logger* log, ResponseWriter& w, int status, const base::Result<std::string>& encoded);

using responseBufferReserver = netadapter::ResponseBufferReserver;
// The budget offered by `w` or a writer it wraps; null when none does.
responseBufferReserver* responseBufferBudget(ResponseWriter& w);

// The encoding of `msg`; when a text field is not valid UTF-8 the text is
// repaired and the message encoded once more (identifier fields still fail).
base::Result<std::string> marshalWire(google::protobuf::Message& msg);
// Repairs `msg` as marshalWire does; the size of its encoding, or
// marshalWire's error.
base::Result<size_t> prepareWire(google::protobuf::Message& msg);
// Replaces every invalid UTF-8 run of every text field (nested messages,
// lists, map keys and values) by U+FFFD, identifier fields excepted.
void sanitizeMessageUTF8(google::protobuf::Message* msg);
// `text` with every run of invalid UTF-8 bytes replaced by one U+FFFD.
std::string WireText(std::string_view text);

}  // namespace corvanta::httpapi
