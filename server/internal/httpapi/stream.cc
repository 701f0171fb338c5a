#include "server/internal/httpapi/stream.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <cstring>
#include <string>
#include <string_view>

#include "server/internal/httpapi/body.h"

namespace corvanta::httpapi {

bool SupportsFlush(netadapter::ResponseWriter& w) { return netadapter::FindCapability<netadapter::Flusher>(w); }

base::Error DelimitedStream::commitLocked() {
  if (committed_) return {};
  auto& h = writer_.header();
  h.Set("Content-Type", "application/x-protobuf-delimited");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  writer_.WriteHeader(200);
  committed_ = true;
  return netadapter::Flush(writer_);
}

base::Error DelimitedStream::Commit() {
  std::lock_guard lock(mu_);
  return commitLocked();
}

base::Error DelimitedStream::Send(google::protobuf::Message& msg) {
  std::lock_guard lock(mu_);
  if (base::Error err = commitLocked()) return err;
  // The message is encoded into the frame after its length, not copied there;
  // where the writer takes bytes in place, the frame is made in its buffer.
  auto size = prepareWire(msg);
  if (!size.ok()) return size.error();
  if (!msg.IsInitialized()) return base::New("protobuf: serialize failed");
  uint8_t varint[10];
  uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(*size, varint);
  const std::string_view length(reinterpret_cast<const char*>(varint), static_cast<size_t>(end - varint));
  base::Error err;
  if (auto* in_place = dynamic_cast<netadapter::InPlaceWriter*>(&writer_)) {
    err = in_place->WriteInPlace(length.size() + *size, [&](char* p) {
      std::memcpy(p, length.data(), length.size());
      msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p + length.size()));
    });
  } else {
    std::string frame;
    frame.reserve(length.size() + *size);
    frame.append(length);
    if (!msg.AppendToString(&frame)) return base::New("protobuf: serialize failed");
    err = writer_.Write(frame);
  }
  if (err) return err;
  return netadapter::Flush(writer_);
}

bool DelimitedStream::Committed() {
  std::lock_guard lock(mu_);
  return committed_;
}

}  // namespace corvanta::httpapi
