#include "server/internal/httpapi/wire_sessions.h"

#include <gtest/gtest.h>

#include "server/internal/httpapi/body.h"
#include "server/internal/httpapi/testwriter_for_test.h"
#include "server/internal/sessionwire/sessionwire.h"
#include "server/internal/wirepb/http_common.pb.h"
#include "server/internal/wirepb/http_sessions.pb.h"

namespace corvanta::httpapi {
namespace {

// What the direct encoding must equal: the messages built and encoded.
base::Result<std::string> builtAndMarshalled(const std::vector<transport::SessionDTO>& sessions) {
  wire::SessionSummaryList list;
  for (const auto& s : sessions) *list.add_sessions() = sessionwire::SessionSummary(s);
  return marshalWire(list);
}

transport::SessionDTO fullSession() {
  transport::SessionDTO s;
  s.SID = "$7";
  s.Name = "work";
  s.CWD = "/home/u/src";
  s.DefaultCWD = "/home/u";
  s.Windows = 300;  // two-byte varint
  s.Created = "1765116300";
  s.Attached = true;
  s.Backend = "tmux";
  s.ServerID = std::string(64, 'a');
  s.BackendInstanceID = "tmuxd:" + std::string(32, 'b');
  transport::SessionCapabilitiesDTO caps;
  caps.Windows = caps.PaneCWD = caps.TerminalScroll = true;
  caps.TargetSwitch = false;  // known and false: still sent
  caps.ZoomPane = true;
  caps.ScreenSelect = false;
  s.Capabilities = caps;
  return s;
}

TEST(EncodeSessionSummaryList, SameBytesAsTheBuiltMessages) {
  transport::SessionDTO empty;
  transport::SessionDTO full = fullSession();
  transport::SessionDTO noCaps = full;
  noCaps.Capabilities.reset();
  noCaps.CWD.clear();
  noCaps.Attached = false;
  noCaps.Windows = 0;
  transport::SessionDTO blankCaps = empty;
  blankCaps.Capabilities = transport::SessionCapabilitiesDTO{};  // an empty message, still present
  transport::SessionDTO invalidText = full;
  invalidText.Name = "n\xff\xfe";
  invalidText.CWD = "/tmp/\xc3";
  invalidText.DefaultCWD = "\xff";
  invalidText.Created = "1\xff";
  invalidText.Backend = "\xe2\x82";
  transport::SessionDTO long_ = full;
  long_.CWD = std::string(200, 'c');  // two-byte lengths, for the field and the session
  long_.Name = "caf\xc3\xa9 \xe2\x9c\x93";

  std::vector<transport::SessionDTO> everyShortLength;  // short texts are copied piecewise
  for (size_t n = 0; n <= 17; ++n) {
    transport::SessionDTO s = full;
    s.Name.clear();
    for (size_t i = 0; i < n; ++i) s.Name.push_back(static_cast<char>('a' + i));
    everyShortLength.push_back(s);
  }

  const std::vector<std::vector<transport::SessionDTO>> cases = {
      {}, {empty}, {full}, {noCaps}, {blankCaps}, {invalidText}, {long_}, {full, empty, invalidText, long_, noCaps},
      everyShortLength,
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto want = builtAndMarshalled(cases[i]);
    ASSERT_TRUE(want.ok()) << want.error().Message();
    auto got = EncodeSessionSummaryList(cases[i]);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, *want);

    std::vector<transport::SessionDTO> withoutDefaultCWD = cases[i];
    for (auto& s : withoutDefaultCWD) s.DefaultCWD.clear();
    auto omitted = EncodeSessionSummaryList(cases[i], DefaultCWDField::kOmit);
    ASSERT_TRUE(omitted.ok()) << omitted.error().Message();
    EXPECT_EQ(*omitted, *builtAndMarshalled(withoutDefaultCWD));
  }
}

TEST(EncodeSessionSummaryList, InvalidIdentifierFailsAsMarshalWireDoes) {
  for (auto field : {&transport::SessionDTO::SID, &transport::SessionDTO::ServerID,
                     &transport::SessionDTO::BackendInstanceID}) {
    std::vector<transport::SessionDTO> sessions = {fullSession(), fullSession()};
    sessions[1].*field = "id\xff";
    sessions[1].Name = "\xff";  // repairable text does not hide it
    auto want = builtAndMarshalled(sessions);
    auto got = EncodeSessionSummaryList(sessions);
    ASSERT_FALSE(want.ok());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), want.error().Message());
  }
}

TEST(WriteEncodedResponse, ReservesTheSizeAndAnswersAFailureWith500) {
  const std::string bytes = *EncodeSessionSummaryList({fullSession()});
  {
    testing::RecordingWriter inner;
    testing::BudgetWriter w(inner);
    EXPECT_TRUE(WriteEncodedResponse(nullptr, w, 200, bytes));
    EXPECT_EQ(w.reserved, std::vector<int64_t>{static_cast<int64_t>(bytes.size())});
    EXPECT_EQ(w.releases, 1);
    EXPECT_EQ(inner.status, 200);
    EXPECT_EQ(inner.header_.Get("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(inner.body, bytes);
  }
  {
    testing::RecordingWriter w;
    EXPECT_FALSE(WriteEncodedResponse(nullptr, w, 200, base::New("string field x contains invalid UTF-8")));
    EXPECT_EQ(w.status, 500);
    wire::ErrorResponse resp;
    ASSERT_TRUE(resp.ParseFromString(w.body));
    EXPECT_EQ(resp.error(), "encode response failed");
    EXPECT_EQ(resp.code(), wire::ERROR_CODE_INTERNAL);
  }
}

}  // namespace
}  // namespace corvanta::httpapi
