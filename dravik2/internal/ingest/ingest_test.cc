#include "dravik2/internal/ingest/ingest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace dravik2::ingest {
namespace {

// 2023-11-14T22:13:20Z.
constexpr int64_t kBaseMs = 1700000000000;

Binding TestBinding(std::string_view source_kind = kSourceClaudeHook) {
  Binding b;
  b.InstallationID = "inst";
  b.InstallationEpoch = 7;
  b.ScopeHandle = "scope";
  b.ProviderInstanceID = "prov";
  b.AgentKind = "claude";
  b.SourceKind = std::string(source_kind);
  b.CapabilityGeneration = 3;
  return b;
}

Envelope TestEnvelope() {
  Envelope e;
  e.SchemaVersion = std::string(kSchemaVersion);
  e.Binding = TestBinding();
  e.DeliveryID = "d-1";
  e.SourceVersion = "2.1.0";
  e.ObservedAt = base::Time::UnixMilli(kBaseMs + 123);
  e.Payload = "{}";
  return e;
}

constexpr char kBindingJSON[] =
    R"({"installation_id":"inst","installation_epoch":7,"scope_handle":"scope","provider_instance_id":"prov",)"
    R"("agent_kind":"claude","source_kind":"claude_hook","capability_generation":3})";

TEST(Envelope, CanonicalBytes) {
  Envelope e = TestEnvelope();
  e.Payload = R"( { "a" : "<x>&" , "b" : 1.50 , "a":null } )";
  base::Result<std::string> got = Canonical(e);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, std::string(R"({"schema_version":"dv2.observation.v1","binding":)") + kBindingJSON +
                      R"(,"delivery_id":"d-1","source_version":"2.1.0","observed_at":"2023-11-14T22:13:20.123Z",)"
                      R"("payload":{"a":"\u003cx\u003e\u0026","b":1.50,"a":null}})");

  // Texts escape quotes, backslashes, HTML characters and line separators
  // only; the source order stands between the time and the payload. The
  // payload keeps its escapes, repeated names and invalid UTF-8 as written.
  e.DeliveryID = "a<b>&\"c\\ \xE2\x80\xA8 \xC3\xA9";
  e.SourceOrder = "0007";
  e.Payload = "[\"\\u0041\xE2\x80\xA9\xFF\", 1e3 ,true]";
  got = Canonical(e);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, std::string(R"({"schema_version":"dv2.observation.v1","binding":)") + kBindingJSON +
                      "," R"("delivery_id":"a\u003cb\u003e\u0026\"c\\ \u2028 )" "\xC3\xA9" R"(","source_version":"2.1.0",)"
                      R"("observed_at":"2023-11-14T22:13:20.123Z","source_order":"0007",)"
                      "\"payload\":[\"\\u0041\\u2029\xFF\",1e3,true]}");
}

TEST(Envelope, ObservedAtFraction) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {{0, "2023-11-14T22:13:20Z"}, {5, "2023-11-14T22:13:20.005Z"}, {500, "2023-11-14T22:13:20.5Z"},
               {120, "2023-11-14T22:13:20.12Z"}};
  for (const auto& c : cases) {
    Envelope e = TestEnvelope();
    e.ObservedAt = base::Time::UnixMilli(kBaseMs + c.ms);
    base::Result<std::string> got = Canonical(e);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_NE(got->find(std::string("\"observed_at\":\"") + c.text + "\""), std::string::npos) << *got;
  }
}

TEST(Envelope, DigestFollowsCanonicalBytes) {
  Envelope a = TestEnvelope();
  a.Payload = R"({"k":["v",1]})";
  Envelope b = a;
  b.Payload = " {\n\t\"k\" : [ \"v\" , 1 ]\r\n} ";
  Envelope c = a;
  c.Payload = R"({"k":["\u0076",1]})";
  base::Result<Hash> da = Digest(a), db = Digest(b), dc = Digest(c);
  ASSERT_TRUE(da.ok() && db.ok() && dc.ok());
  EXPECT_EQ(*da, *db);
  EXPECT_NE(*da, *dc);
  // The digest changes with any member, the binding included.
  Envelope d = a;
  d.Binding.CapabilityGeneration = 4;
  EXPECT_NE(*Digest(d), *da);

  Envelope bad = a;
  bad.Payload = "{";
  EXPECT_EQ(Digest(bad).error(), ErrInvalidEnvelope);
}

TEST(Envelope, Validation) {
  using Mutate = std::function<void(Envelope&)>;
  const struct {
    const char* name;
    Mutate mutate;
    bool valid;
  } cases[] = {
      {"as built", [](Envelope&) {}, true},
      {"schema", [](Envelope& e) { e.SchemaVersion = "dv2.observation.v2"; }, false},
      {"epoch 0", [](Envelope& e) { e.Binding.InstallationEpoch = 0; }, false},
      {"epoch max", [](Envelope& e) { e.Binding.InstallationEpoch = kMaxStoredUint; }, true},
      {"epoch 2^63", [](Envelope& e) { e.Binding.InstallationEpoch = kMaxStoredUint + 1; }, false},
      {"generation 0", [](Envelope& e) { e.Binding.CapabilityGeneration = 0; }, false},
      {"agent kind", [](Envelope& e) { e.Binding.AgentKind = "gemini"; }, false},
      {"kinds not matched", [](Envelope& e) { e.Binding.AgentKind = "codex"; }, true},
      {"source kind", [](Envelope& e) { e.Binding.SourceKind = "claude_file"; }, false},
      {"empty scope", [](Envelope& e) { e.Binding.ScopeHandle.clear(); }, false},
      {"delivery 256 bytes", [](Envelope& e) { e.DeliveryID = std::string(256, 'd'); }, true},
      {"delivery 257 bytes", [](Envelope& e) { e.DeliveryID = std::string(257, 'd'); }, false},
      {"delivery tab", [](Envelope& e) { e.DeliveryID = "a\tb"; }, false},
      {"delivery U+0085", [](Envelope& e) { e.DeliveryID = "a\xC2\x85"; }, false},
      {"delivery DEL", [](Envelope& e) { e.DeliveryID = "a\x7F"; }, false},
      {"delivery bad UTF-8", [](Envelope& e) { e.DeliveryID = "a\xC3"; }, false},
      {"delivery space quote U+2028", [](Envelope& e) { e.DeliveryID = "a \"\xE2\x80\xA8"; }, true},
      {"source version empty", [](Envelope& e) { e.SourceVersion.clear(); }, false},
      {"source order tab", [](Envelope& e) { e.SourceOrder = "\t"; }, false},
      {"zero time", [](Envelope& e) { e.ObservedAt = base::Time(); }, false},
      {"1970", [](Envelope& e) { e.ObservedAt = base::Time::UnixMilli(0); }, true},
      {"1 ms before 1970", [](Envelope& e) { e.ObservedAt = base::Time::UnixMilli(-1); }, false},
      {"zero-offset zone", [](Envelope& e) { e.ObservedAt = base::Time::InFixedZone(kBaseMs / 1000, 0, 0); }, false},
      {"local zone", [](Envelope& e) { e.ObservedAt = base::Time::UnixMilli(kBaseMs).Local(); }, false},
      {"payload null", [](Envelope& e) { e.Payload = "null"; }, true},
      {"payload empty", [](Envelope& e) { e.Payload.clear(); }, false},
      {"payload two values", [](Envelope& e) { e.Payload = "1 2"; }, false},
      {"payload 1 MiB", [](Envelope& e) { e.Payload = "\"" + std::string(kMaxPayloadBytes - 2, 'x') + "\""; }, true},
      {"payload 1 MiB and a space",
       [](Envelope& e) { e.Payload = "\"" + std::string(kMaxPayloadBytes - 2, 'x') + "\" "; }, false},
      {"payload deep", [](Envelope& e) { e.Payload = std::string(10000, '[') + std::string(10000, ']'); }, true},
      {"payload too deep", [](Envelope& e) { e.Payload = std::string(10001, '[') + std::string(10001, ']'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope e = TestEnvelope();
    c.mutate(e);
    base::Error err = e.Validate();
    if (c.valid) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(Canonical(e).ok());
    } else {
      // Every refusal but the precision rule is the sentinel itself.
      EXPECT_EQ(err, ErrInvalidEnvelope) << (err ? err.Message() : "<nil>");
      EXPECT_EQ(Canonical(e).error(), ErrInvalidEnvelope);
    }
  }
}

TEST(Envelope, MillisecondRuleIsCheckedLast) {
  Envelope e = TestEnvelope();
  e.ObservedAt = base::Time::UnixMilli(kBaseMs).Add(base::Duration(1));
  base::Error err = e.Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid observation envelope: observed_at must use millisecond precision");
  EXPECT_NE(err, ErrInvalidEnvelope);
  EXPECT_TRUE(base::Is(err, ErrInvalidEnvelope));

  e.Payload = "{";
  EXPECT_EQ(e.Validate(), ErrInvalidEnvelope);
}

TEST(Envelope, YearAfter9999CannotBeEncoded) {
  Envelope e = TestEnvelope();
  e.ObservedAt = base::Time::Unix(253402300800);  // 10000-01-01T00:00:00Z
  EXPECT_FALSE(e.Validate());
  base::Result<std::string> got = Canonical(e);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "encode observation envelope: Time.MarshalJSON: year outside of range [0,9999]");
}

FileScanBatch TestBatch() {
  FileScanBatch b;
  b.Source.Binding = TestBinding(kSourceClaudeTranscript);
  b.Source.SourceVersion = "v1";
  b.Source.StreamID = "stream";
  b.Expected.Generation = 2;
  b.Expected.Offset = 100;
  b.Expected.SourceVersion = "v1";
  b.Expected.FileIdentity = "dev:ino";
  b.FileIdentity = "dev:ino";
  b.Records = {{100, 150, base::Time::UnixMilli(kBaseMs), "{}"}, {150, 151, base::Time::UnixMilli(kBaseMs), "1"}};
  b.CompleteOffset = 151;
  return b;
}

TEST(FileScanBatch, Validation) {
  using Mutate = std::function<void(FileScanBatch&)>;
  const struct {
    const char* name;
    Mutate mutate;
    bool valid;
  } cases[] = {
      {"as built", [](FileScanBatch&) {}, true},
      {"hook source", [](FileScanBatch& b) { b.Source.Binding.SourceKind = std::string(kSourceClaudeHook); }, false},
      {"source version 128", [](FileScanBatch& b) { b.Source.SourceVersion = std::string(128, 'v'); }, true},
      {"source version 129", [](FileScanBatch& b) { b.Source.SourceVersion = std::string(129, 'v'); }, false},
      {"no stream", [](FileScanBatch& b) { b.Source.StreamID.clear(); }, false},
      {"no file identity", [](FileScanBatch& b) { b.FileIdentity.clear(); }, false},
      {"nothing new", [](FileScanBatch& b) { b.Records.clear(), b.CompleteOffset = 100; }, true},
      {"no records but offset moved", [](FileScanBatch& b) { b.Records.clear(); }, false},
      {"gap", [](FileScanBatch& b) { b.Records[1].Offset = 151, b.Records[1].EndOffset = 152, b.CompleteOffset = 152; },
       false},
      {"overlap", [](FileScanBatch& b) { b.Records[1].Offset = 149; }, false},
      {"empty record", [](FileScanBatch& b) { b.Records[1].EndOffset = 150, b.CompleteOffset = 150; }, false},
      {"short of complete", [](FileScanBatch& b) { b.CompleteOffset = 160; }, false},
      {"record sub-millisecond",
       [](FileScanBatch& b) { b.Records[0].ObservedAt = base::Time::UnixMilli(kBaseMs).Add(base::Duration(1000)); },
       false},
      {"record before 1970", [](FileScanBatch& b) { b.Records[0].ObservedAt = base::Time::UnixMilli(-5); }, true},
      {"record zero time", [](FileScanBatch& b) { b.Records[0].ObservedAt = base::Time(); }, false},
      {"record payload", [](FileScanBatch& b) { b.Records[0].Payload = "{} {}"; }, false},
      {"reset from 0",
       [](FileScanBatch& b) {
         b.Reset = true;
         b.Records = {{0, 10, base::Time::UnixMilli(kBaseMs), "{}"}};
         b.CompleteOffset = 10;
       },
       true},
      {"reset from expected offset", [](FileScanBatch& b) { b.Reset = true; }, false},
      {"reset at the last generation",
       [](FileScanBatch& b) {
         b.Reset = true;
         b.Expected.Generation = kMaxStoredUint;
         b.Records.clear();
         b.CompleteOffset = 0;
       },
       false},
      {"generation 2^63", [](FileScanBatch& b) { b.Expected.Generation = kMaxStoredUint + 1; }, false},
      {"offset 2^63",
       [](FileScanBatch& b) {
         b.Expected.Offset = kMaxStoredUint + 1;
         b.Records.clear();
         b.CompleteOffset = b.Expected.Offset;
       },
       false},
      {"expected without identity", [](FileScanBatch& b) { b.Expected.FileIdentity.clear(); }, false},
      {"first commit",
       [](FileScanBatch& b) {
         b.Expected = FileCheckpoint{};
         b.Records = {{0, 10, base::Time::UnixMilli(kBaseMs), "{}"}};
         b.CompleteOffset = 10;
       },
       true},
      {"first commit as reset",
       [](FileScanBatch& b) {
         b.Expected = FileCheckpoint{};
         b.Reset = true;
         b.Records.clear();
         b.CompleteOffset = 0;
       },
       false},
      {"generation 0 with an offset",
       [](FileScanBatch& b) {
         b.Expected = FileCheckpoint{};
         b.Expected.Offset = 100;
       },
       false},
      {"generation 0 with a hash",
       [](FileScanBatch& b) {
         b.Expected = FileCheckpoint{};
         b.Expected.PrefixHash[31] = 1;
         b.Records = {{0, 10, base::Time::UnixMilli(kBaseMs), "{}"}};
         b.CompleteOffset = 10;
       },
       false},
      {"1000 records",
       [](FileScanBatch& b) {
         b.Records.clear();
         for (uint64_t i = 0; i < kMaxBatchRecords; ++i) b.Records.push_back({100 + i, 101 + i, base::Time::UnixMilli(0), "0"});
         b.CompleteOffset = 100 + kMaxBatchRecords;
       },
       true},
      {"1001 records",
       [](FileScanBatch& b) {
         b.Records.clear();
         for (uint64_t i = 0; i <= kMaxBatchRecords; ++i) b.Records.push_back({100 + i, 101 + i, base::Time::UnixMilli(0), "0"});
         b.CompleteOffset = 101 + kMaxBatchRecords;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileScanBatch b = TestBatch();
    c.mutate(b);
    base::Error err = b.Validate();
    if (c.valid) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err, ErrInvalidEnvelope) << (err ? err.Message() : "<nil>");
    }
  }
}

}  // namespace
}  // namespace dravik2::ingest
