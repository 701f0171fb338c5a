#include "server/internal/httpapi/body.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "server/internal/httpapi/stream.h"
#include "server/internal/httpapi/testwriter_for_test.h"
#include "server/internal/wirepb/http_common.pb.h"
#include "server/internal/wirepb/http_sessions.pb.h"
#include "server/internal/wirepb/session.pb.h"

namespace corvanta::httpapi {
namespace {

// A body that hands out a fixed text.
class StringBody : public netadapter::Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Error Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

netadapter::Request Post(std::string content_type, std::optional<std::string> body, int64_t length = -2) {
  netadapter::Request r;
  r.method = "POST";
  r.target = "/v3/api/sessions";
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  if (body) {
    r.content_length = length == -2 ? static_cast<int64_t>(body->size()) : length;
    r.body = std::make_shared<StringBody>(*body);
  } else {
    r.content_length = 0;
  }
  return r;
}

TEST(DecodeProtoBody, ContentTypeSizeAndDecodeRules) {
  wire::SessionCreateRequest sample;
  sample.set_name("work");
  const std::string encoded = sample.SerializeAsString();
  struct Case {
    const char* name;
    netadapter::Request req;
    BodyOptions opts;
    int status;  // 0: accepted
    std::string error;
  };
  BodyOptions own;
  own.InvalidMessage = "bad window body";
  own.InvalidCode = "invalid_request";
  Case cases[] = {
      {"text/plain, empty", Post("text/plain", std::string()), {}, 415, "Content-Type must be application/x-protobuf"},
      {"no type, empty", Post("", std::string()), {}, 0, ""},
      {"no type, no body", Post("", std::nullopt), {}, 0, ""},
      {"protobuf, empty", Post("application/x-protobuf", std::string()), {}, 0, ""},
      {"no type, bytes", Post("", encoded), {}, 415, "Content-Type must be application/x-protobuf"},
      {"charset and case", Post("application/X-Protobuf; charset=utf-8", encoded), {}, 0, ""},
      {"undecodable", Post("application/x-protobuf", "\xff\xff\xff"), {}, 400, "invalid request body"},
      {"undecodable, route's text", Post("application/x-protobuf", "\xff\xff\xff"), own, 400, "bad window body"},
      {"declared too large", Post("application/x-protobuf", "x", 65537), {}, 413, "request body too large"},
      {"too large when read", Post("application/x-protobuf", std::string(65537, 'x'), -1), {}, 413,
       "request body too large"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingWriter w;
    wire::SessionCreateRequest got;
    got.set_cwd("stale");
    bool ok = DecodeProtoBody(w, c.req, &got, c.opts);
    EXPECT_EQ(ok, c.status == 0);
    EXPECT_TRUE(got.cwd().empty());
    if (c.status == 0) {
      EXPECT_EQ(w.status, 0);
      if (std::string(c.name) == "charset and case") {
        EXPECT_EQ(got.name(), "work");
      }
      continue;
    }
    EXPECT_EQ(w.status, c.status);
    wire::ErrorResponse resp;
    ASSERT_TRUE(resp.ParseFromString(w.body));
    EXPECT_EQ(resp.error(), c.error);
    EXPECT_EQ(resp.code(), c.opts.InvalidCode.empty() ? 0 : wire::ERROR_CODE_INVALID_REQUEST);
  }
}

TEST(WriteProtoResponse, RepairsTextButNeverIdentifiers) {
  wire::SessionSummaryList list;
  auto* s = list.add_sessions();
  s->set_sid("$1");
  s->set_name(std::string("a\xff" "b"));
  testing::RecordingWriter w;
  ASSERT_TRUE(WriteProtoResponse(nullptr, w, 200, list));
  EXPECT_EQ(w.header_.Get("Content-Type"), "application/x-protobuf");
  wire::SessionSummaryList back;
  ASSERT_TRUE(back.ParseFromString(w.body));
  EXPECT_EQ(back.sessions(0).name(), "a\xEF\xBF\xBD" "b");

  s->set_sid(std::string("$\xff"));
  testing::RecordingWriter bad;
  EXPECT_FALSE(WriteProtoResponse(nullptr, bad, 200, list));
  EXPECT_EQ(bad.status, 500);
  wire::ErrorResponse resp;
  ASSERT_TRUE(resp.ParseFromString(bad.body));
  EXPECT_EQ(resp.error(), "encode response failed");
  EXPECT_EQ(resp.code(), wire::ERROR_CODE_INTERNAL);
  EXPECT_EQ(resp.backend_failures_size(), 0);
}

TEST(WriteProtoResponse, MapKeysListsAndNestedTextAreRepaired) {
  wire::SessionExecuteCommandRequest msg;
  (*msg.mutable_arguments())[std::string("k\xff")].set_string_value(std::string("v\xfe"));
  (*msg.mutable_arguments())["ok"].mutable_list_value()->add_values()->set_string_value(std::string("\xc0x"));
  sanitizeMessageUTF8(&msg);
  ASSERT_EQ(msg.arguments().size(), 2u);
  EXPECT_EQ(msg.arguments().at("k\xEF\xBF\xBD").string_value(), "v\xEF\xBF\xBD");
  EXPECT_EQ(msg.arguments().at("ok").list_value().values(0).string_value(), "\xEF\xBF\xBDx");
}

TEST(WriteProtoResponse, BudgetReservesTheEncodedSizeAndReleasesOnce) {
  wire::SessionSummaryList list;
  list.add_sessions()->set_name(std::string("n\xff"));
  const size_t want = [&] {
    wire::SessionSummaryList repaired = list;
    sanitizeMessageUTF8(&repaired);
    return repaired.ByteSizeLong();
  }();
  {
    testing::RecordingWriter inner;
    testing::BudgetWriter w(inner);
    EXPECT_TRUE(WriteProtoResponse(nullptr, w, 200, list));
    ASSERT_EQ(w.reserved.size(), 1u);
    EXPECT_EQ(w.reserved[0], static_cast<int64_t>(want));
    EXPECT_EQ(w.releases, 1);
    EXPECT_EQ(inner.body.size(), want);
  }
  // A refused budget: nothing is written, whether encoded here or before.
  const std::function<bool(ResponseWriter&)> writes[] = {
      [&](ResponseWriter& w) { return WriteProtoResponse(nullptr, w, 200, list); },
      [&](ResponseWriter& w) { return WriteEncodedResponse(nullptr, w, 200, std::string("bytes")); },
  };
  for (const auto& write : writes) {
    testing::RecordingWriter inner;
    testing::BudgetWriter w(inner);
    w.refuse = true;
    EXPECT_FALSE(write(w));
    EXPECT_EQ(w.releases, 0);
    EXPECT_EQ(inner.header_writes, 0);
    EXPECT_TRUE(inner.body.empty());
  }
  {
    // An identifier that cannot be sent: released all the same.
    wire::SessionSummaryList bad;
    bad.add_sessions()->set_sid(std::string("\xff"));
    testing::RecordingWriter inner;
    testing::BudgetWriter w(inner);
    EXPECT_FALSE(WriteProtoResponse(nullptr, w, 200, bad));
    EXPECT_EQ(inner.status, 500);
    EXPECT_EQ(w.releases, static_cast<int>(w.reserved.size()));
  }
}

// Splits a delimited stream into its messages; false on a torn frame.
bool SplitFrames(std::string_view data, std::vector<std::string>* out) {
  while (!data.empty()) {
    uint64_t len = 0;
    int shift = 0;
    size_t i = 0;
    for (;; ++i) {
      if (i >= data.size() || shift > 63) return false;
      len |= static_cast<uint64_t>(data[i] & 0x7f) << shift;
      shift += 7;
      if ((data[i] & 0x80) == 0) break;
    }
    data.remove_prefix(i + 1);
    if (len > data.size()) return false;
    out->emplace_back(data.substr(0, len));
    data.remove_prefix(len);
  }
  return true;
}

TEST(DelimitedStream, CommitsLazilyAndFramesWithAVarint) {
  testing::FlushingWriter w;
  w.flush_error = base::New("flush failed");
  DelimitedStream stream(w);
  EXPECT_FALSE(stream.Committed());
  EXPECT_EQ(w.header_writes, 0);
  EXPECT_TRUE(stream.Commit());
  EXPECT_TRUE(stream.Committed());
  EXPECT_EQ(w.header_.Get("Content-Type"), "application/x-protobuf-delimited");
  EXPECT_FALSE(stream.Commit());  // once only
  EXPECT_EQ(w.header_writes, 1);
  w.flush_error = {};

  for (size_t size : {size_t{300}, size_t{127}, size_t{0}}) {
    SCOPED_TRACE(size);
    wire::ErrorResponse msg;
    if (size > 0) msg.set_error(std::string(size - 3, 'e'));  // tag, two-byte length
    if (size == 127) msg.set_error(std::string(size - 2, 'e'));
    ASSERT_EQ(msg.ByteSizeLong(), size);
    w.body.clear();
    ASSERT_FALSE(stream.Send(msg));
    std::string want_prefix = size == 300 ? "\xAC\x02" : size == 127 ? "\x7F" : std::string(1, '\0');
    EXPECT_EQ(w.body.substr(0, want_prefix.size()), want_prefix);
    EXPECT_EQ(w.body.size(), want_prefix.size() + size);
  }
}

TEST(DelimitedStream, ConcurrentSendsGiveWholeFrames) {
  testing::FlushingWriter w;
  DelimitedStream stream(w);
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        wire::ErrorResponse msg;
        msg.set_error(std::string(static_cast<size_t>(1 + (i * 37 + t) % 400), static_cast<char>('a' + t)));
        EXPECT_FALSE(stream.Send(msg));
      }
    });
  }
  for (auto& s : senders) s.join();
  std::vector<std::string> frames;
  ASSERT_TRUE(SplitFrames(w.body, &frames));
  ASSERT_EQ(frames.size(), 8000u);
  for (const std::string& f : frames) {
    wire::ErrorResponse msg;
    ASSERT_TRUE(msg.ParseFromString(f));
    ASSERT_FALSE(msg.error().empty());
    EXPECT_EQ(msg.error().find_first_not_of(msg.error()[0]), std::string::npos);
  }
}

}  // namespace
}  // namespace corvanta::httpapi
