#include "server/internal/multiplexproto/codec.h"

#include <google/protobuf/message.h>

#include "base/format/format.h"
#include "server/internal/wirepb/codec.h"

namespace corvanta::multiplexproto {

base::Result<wire::ClientFrame> DecodeClientFrame(std::string_view data) {
  // The size check comes first so that an oversized message is reported as
  // such whatever its flags byte holds.
  if (data.size() > kMaxClientFrameBytes) return ErrFrameTooLarge;
  if (data.empty()) return ErrFrameTooShort;
  if (data[0] != 0) return ErrInvalidFlags;
  wire::ClientFrame frame;
  if (base::Error err = wirepb::Unmarshal(data.substr(1), &frame)) {
    return base::Errorf("decode client frame: %w", err);
  }
  frame.DiscardUnknownFields();
  return frame;
}

base::Result<std::string> EncodeServerFrame(const wire::ServerFrame& frame) {
  return detail::encode(frame, kMaxServerFrameBytes);
}

namespace detail {

base::Result<std::string> encode(const google::protobuf::Message& msg, size_t limit) {
  if (base::Error err = wirepb::CheckUTF8(msg)) return err;
  // Sizing before writing avoids building a frame that is then refused; a
  // message that fits is written straight after the flags byte.
  const size_t size = msg.ByteSizeLong();
  if (size + 1 > limit) return ErrFrameTooLarge;
  std::string out(size + 1, '\0');
  msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + 1));
  return out;
}

}  // namespace detail
}  // namespace corvanta::multiplexproto
