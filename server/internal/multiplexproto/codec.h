// The frame codec of the terminal WebSocket: each binary message is one flags
// byte (always 0) followed by one encoded ClientFrame or ServerFrame.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "server/internal/wirepb/multiplex.pb.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace corvanta::multiplexproto {

// Largest messages, flags byte included.
inline constexpr size_t kMaxClientFrameBytes = 65536;
inline constexpr size_t kMaxServerFrameBytes = 6291456;

inline const base::Error& ErrFrameTooLarge = base::Sentinel("multiplex frame too large");
inline const base::Error& ErrFrameTooShort = base::Sentinel("multiplex frame too short");
inline const base::Error& ErrInvalidFlags = base::Sentinel("invalid multiplex flags");

// Decodes one message from the phone. Fields the message set does not know
// are dropped.
base::Result<wire::ClientFrame> DecodeClientFrame(std::string_view data);

// Encodes one message to the phone, refusing one over kMaxServerFrameBytes.
base::Result<std::string> EncodeServerFrame(const wire::ServerFrame& frame);

namespace detail {
// The flags byte followed by the encoding of `msg`; refused when the whole is
// longer than `limit`.
base::Result<std::string> encode(const google::protobuf::Message& msg, size_t limit);
}  // namespace detail

}  // namespace corvanta::multiplexproto
