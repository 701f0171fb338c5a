// A response of length-delimited Protocol Buffers messages, each flushed as
// it is sent. Several threads may send on one stream; frames never
// interleave.
#pragma once

#include <mutex>

#include "base/error/error.h"
#include "server/internal/netadapter/http.h"

namespace google::protobuf {
class Message;
}

namespace corvanta::httpapi {

// Whether `w` or a writer it wraps can flush.
bool SupportsFlush(netadapter::ResponseWriter& w);

class DelimitedStream {
 public:
  // Writes nothing until Commit or Send.
  explicit DelimitedStream(netadapter::ResponseWriter& w) : writer_(w) {}

  // Writes status 200 and the stream headers once, then flushes; the stream
  // counts as committed even when the flush fails.
  base::Error Commit();
  // Commits when needed, writes one frame (varint length, encoding) in one
  // write and flushes.
  base::Error Send(google::protobuf::Message& msg);
  bool Committed();

 private:
  base::Error commitLocked();

  netadapter::ResponseWriter& writer_;
  std::mutex mu_;
  bool committed_ = false;
};

}  // namespace corvanta::httpapi
