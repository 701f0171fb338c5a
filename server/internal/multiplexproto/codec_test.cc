#include "server/internal/multiplexproto/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanta::multiplexproto {
namespace {

// A frame whose encoding is exactly `size` bytes (size > 16): `fill` puts n
// bytes of payload into it, for n shrinking from `size` until the frame fits.
template <class Frame, class Fill>
Frame FrameOfSize(size_t size, Fill fill) {
  Frame frame;
  for (size_t n = size;; --n) {
    fill(frame, n);
    if (frame.ByteSizeLong() == size) return frame;
    if (frame.ByteSizeLong() < size) {
      ADD_FAILURE() << "no payload length gives " << size;
      return frame;
    }
  }
}

std::string ClientFrameOfSize(size_t size) {
  return FrameOfSize<wire::ClientFrame>(size, [](wire::ClientFrame& f, size_t n) {
           f.mutable_terminal()->mutable_input()->set_text(std::string(n, 'x'));
         })
      .SerializeAsString();
}

wire::ServerFrame ServerFrameOfSize(size_t size) {
  return FrameOfSize<wire::ServerFrame>(size, [](wire::ServerFrame& f, size_t n) {
    f.mutable_terminal()->mutable_output()->set_data(std::string(n, '\x1b'));
  });
}

TEST(DecodeClientFrame, SizeAndFlagChecksInOrder) {
  const std::string largest = std::string(1, '\0') + ClientFrameOfSize(kMaxClientFrameBytes - 1);
  ASSERT_EQ(largest.size(), 65536u);
  base::Result<wire::ClientFrame> ok = DecodeClientFrame(largest);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->SerializeAsString(), largest.substr(1));

  struct Case {
    const char* name;
    std::string data;
    const base::Error& want;
  };
  const Case cases[] = {
      {"one byte over", std::string(1, '\0') + ClientFrameOfSize(kMaxClientFrameBytes), ErrFrameTooLarge},
      {"over with bad flags", std::string(1, '\1') + ClientFrameOfSize(kMaxClientFrameBytes), ErrFrameTooLarge},
      {"empty", "", ErrFrameTooShort},
      {"compressed flag", std::string("\x01", 1), ErrInvalidFlags},
      {"other flags", std::string("\x80\x12\x00", 3), ErrInvalidFlags},
  };
  for (const Case& c : cases) {
    base::Result<wire::ClientFrame> got = DecodeClientFrame(c.data);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message(), c.want.Message()) << c.name;
  }
}

TEST(DecodeClientFrame, FlagsByteAloneIsAnEmptyFrame) {
  base::Result<wire::ClientFrame> got = DecodeClientFrame(std::string(1, '\0'));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->message_case(), wire::ClientFrame::MESSAGE_NOT_SET);
}

TEST(DecodeClientFrame, DropsUnknownFields) {
  wire::ClientFrame known;
  known.mutable_flow_update()->set_consumed_bytes(5);
  // Field 99 (varint) at the top and field 77 inside the flow update.
  const std::string unknown_top("\x98\x06\x01", 3);
  const std::string nested = known.flow_update().SerializeAsString() + std::string("\xe8\x04\x02", 3);
  const std::string data = std::string(1, '\0') + unknown_top + "\x12" + std::string(1, char(nested.size())) + nested;

  base::Result<wire::ClientFrame> got = DecodeClientFrame(data);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->flow_update().consumed_bytes(), 5);
  EXPECT_EQ(got->SerializeAsString(), known.SerializeAsString());

  // A frame whose only field is unknown decodes with no member set.
  base::Result<wire::ClientFrame> only = DecodeClientFrame(std::string(1, '\0') + unknown_top);
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->message_case(), wire::ClientFrame::MESSAGE_NOT_SET);
}

TEST(DecodeClientFrame, GarbageIsADecodeError) {
  base::Result<wire::ClientFrame> got = DecodeClientFrame(std::string("\x00\x0a\x09\x01\x02", 5));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("decode client frame: ", 0), 0u) << got.error().Message();
  EXPECT_FALSE(base::Is(got.error(), ErrFrameTooLarge));
}

TEST(EncodeServerFrame, WritesFlagsThenFrameWithinTheLimit) {
  wire::ServerFrame notice;
  notice.mutable_notice()->set_kind(wire::SERVER_NOTICE_KIND_SHUTDOWN);
  base::Result<std::string> small = EncodeServerFrame(notice);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(*small, std::string(1, '\0') + notice.SerializeAsString());

  base::Result<std::string> largest = EncodeServerFrame(ServerFrameOfSize(kMaxServerFrameBytes - 1));
  ASSERT_TRUE(largest.ok()) << largest.error().Message();
  EXPECT_EQ(largest->size(), 6291456u);
  EXPECT_EQ((*largest)[0], '\0');

  base::Result<std::string> over = EncodeServerFrame(ServerFrameOfSize(kMaxServerFrameBytes));
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(base::Is(over.error(), ErrFrameTooLarge));
  EXPECT_EQ(over.error().Message(), "multiplex frame too large");
}

TEST(EncodeServerFrame, RefusesInvalidUTF8) {
  wire::ServerFrame frame;
  frame.mutable_terminal_bell()->set_session_name("bad\xc3");
  base::Result<std::string> got = EncodeServerFrame(frame);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "string field corvanta.wire.TerminalBell.session_name contains invalid UTF-8");
}

}  // namespace
}  // namespace corvanta::multiplexproto
