#include "base/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testing/textrules.h"

namespace base::json {
namespace {

using corvanta::testing::CaseBytes;
using corvanta::testing::CaseFloat;
using corvanta::testing::CaseInt64;
using corvanta::testing::HexDecode;
using corvanta::testing::LoadTextRules;
using corvanta::testing::TextRuleCase;

// Writes one typed value of the text-rule files.
void WriteTyped(Writer& w, const nlohmann::json& in) {
  const std::string type = in.at("type").get<std::string>();
  const nlohmann::json value = in.contains("value") ? in.at("value") : nlohmann::json();
  if (type == "string") {
    w.String(CaseBytes(in, "value"));
  } else if (type == "float64") {
    w.Double(CaseFloat(value.get<std::string>()));
  } else if (type == "int64" || type == "rune") {
    w.Int(CaseInt64(value));
  } else if (type == "uint64") {
    w.Uint(std::stoull(value.get<std::string>()));
  } else if (type == "bool") {
    w.Bool(value.get<bool>());
  } else if (type == "null") {
    w.Null();
  } else if (type == "string_list") {
    std::vector<std::string> list;
    if (!value.is_null()) list = value.get<std::vector<std::string>>();
    w.Strings(value.is_null() ? nullptr : &list);
  } else if (type == "bytes") {
    const nlohmann::json& hex = in.at("value_hex");
    std::string bytes = hex.is_null() ? "" : HexDecode(hex.get<std::string>());
    w.Bytes(hex.is_null() ? nullptr : &bytes);
  } else if (type == "duration") {
    w.Duration(base::Duration(CaseInt64(value)));
  } else if (type == "time") {
    int64_t sec = CaseInt64(value.at("unix"));
    int64_t nanos = value.at("nanos").get<int64_t>();
    w.Time(value.contains("offset_seconds")
               ? base::Time::InFixedZone(sec, nanos, value.at("offset_seconds").get<int>())
               : base::Time::Unix(sec, nanos));
  } else if (type == "string_map") {
    std::map<std::string, std::string> map;
    if (!value.is_null()) map = value.get<std::map<std::string, std::string>>();
    w.StringMap(value.is_null() ? nullptr : &map);
  } else {
    ADD_FAILURE() << "unknown type " << type;
  }
}

WriteOptions CaseOptions(const nlohmann::json& c) {
  std::string indent = c.value("indent", "");
  WriteOptions o = indent.empty() ? WriteOptions{} : WriteOptions::Indented("", indent);
  o.escape_html = c.value("escape_html", true);
  return o;
}

void SortMembers(Value& v) {
  for (Value& item : v.Items()) SortMembers(item);
  std::stable_sort(v.Members().begin(), v.Members().end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  for (Member& m : v.Members()) SortMembers(m.value);
}

void CheckEncodeCase(const TextRuleCase& tc) {
  const nlohmann::json& c = tc.data;
  SCOPED_TRACE("line " + std::to_string(tc.line) + ": " + c.dump());
  Result<std::string> got = Error();
  if (c.at("fn") == "json_encode") {
    Writer w(CaseOptions(c));
    WriteTyped(w, c.at("in"));
    got = std::move(w).Finish();
  } else {
    // Decoded with numbers as written, re-encoded with members sorted by key.
    Result<Value> v = Parse(c.at("in").get<std::string>());
    ASSERT_TRUE(v.ok()) << v.error().Message();
    SortMembers(*v);
    got = Encode(*v, CaseOptions(c));
  }
  if (c.contains("err")) {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Message(), c.at("err").get<std::string>());
  } else {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, CaseBytes(c, "out"));
  }
}

TEST(JsonTextRules, EncodeAndReencode) {
  for (const TextRuleCase& tc : LoadTextRules("json_encode.jsonl")) CheckEncodeCase(tc);
}

// \b and \f are written as \u0008 and \u000c, like every other control byte.
TEST(JsonTextRules, VersionSensitiveControlEscapes) {
  int checked = 0;
  for (const TextRuleCase& tc : LoadTextRules("version_sensitive.jsonl", "json_encode")) {
    CheckEncodeCase(tc);
    ++checked;
  }
  EXPECT_EQ(checked, 1);
}

TEST(JsonParse, SyntaxErrorsUseReferenceWording) {
  struct Case {
    std::string text;
    std::string err;
    size_t offset;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"{\"a\":1} x", "invalid character 'x' after top-level value", 9},
      {"01", "invalid character '1' after top-level value", 2},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 8},
      {"{\"a\" 1}", "invalid character '1' after object key", 6},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 8},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string", 2},
      {"\"a\tb\"", "invalid character '\\t' in string literal", 3},
      // Long plain runs are passed over a word at a time; the byte that ends
      // one is still found exactly.
      {"\"abcdefghijklmnop\tq\"", "invalid character '\\t' in string literal", 18},
      {"[\"abcdefghijklmnopqrstuvw", "unexpected end of JSON input", 25},
      {"\"\\x\"", "invalid character 'x' in string escape code", 3},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"[\"abc", "unexpected end of JSON input", 5},
      {"[1", "unexpected end of JSON input", 2},
      // Where a byte is required at the end of input, the error names a space.
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"[1e+]", "invalid character ']' in exponent of numeric literal", 5},
      {"nul", "invalid character ' ' in literal null (expecting 'l')", 3},
      {"tRue", "invalid character 'R' in literal true (expecting 'r')", 2},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value", 1},
      {"\x01", "invalid character '\\x01' looking for beginning of value", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> v = Parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Message(), c.err);
    const SyntaxError* se = As<SyntaxError>(v.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->offset(), c.offset);
  }
}

TEST(JsonParse, DuplicateKeysRefusedUnlessAllowed) {
  Result<Value> v = Parse(R"({"a":1,"a":2})");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "duplicate JSON object key \"a\"");

  // A syntax error anywhere wins over an earlier duplicate.
  v = Parse(R"({"a":1,"a":2} x)");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "invalid character 'x' after top-level value");

  ParseOptions lenient;
  lenient.reject_duplicates = false;
  v = Parse(R"({"a":1,"a":2})", lenient);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Members().size(), 2u);
  EXPECT_EQ(v->Find("a")->NumberText(), "2");  // the last one wins
}

TEST(JsonParse, SizeLimitCheckedBeforeParsing) {
  ParseOptions small;
  small.max_bytes = 8;
  Result<Value> v = Parse("[1,2,3,4,", small);  // 9 bytes and invalid
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(Is(v.error(), ErrTooLarge)) << v.error().Message();
  EXPECT_TRUE(Parse("[1,2,3,4]", ParseOptions{.max_bytes = 9}).ok());
}

TEST(JsonParse, NestingLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(kDefaultMaxDepth)).ok());
  Result<Value> v = Parse(nested(kDefaultMaxDepth + 1));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "invalid character '[' exceeded max depth");

  ParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(Parse(R"({"a":[1]})", shallow).ok());
  EXPECT_FALSE(Parse(R"({"a":[{}]})", shallow).ok());
}

TEST(JsonParse, StringsDecodeEscapesAndInvalidUTF8) {
  Result<Value> v = Parse("[\"a\xff\\u00e9\\ud83d\\ude00\\ud800x\\/\\n\", \"\xe4\xb8\xad\"]");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->Items()[0].AsString(), "a\xef\xbf\xbd\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx/\n");
  EXPECT_EQ(v->Items()[1].AsString(), "\xe4\xb8\xad");
}

TEST(JsonValue, NumbersExact) {
  Result<Value> v = Parse("[18446744073709551615, -9223372036854775808, 1.5, 1e400, 1e-400, -0]");
  ASSERT_TRUE(v.ok());
  const std::vector<Value>& n = v->Items();
  EXPECT_EQ(*n[0].AsUint64(), 18446744073709551615u);
  EXPECT_EQ(n[0].AsInt64().error().Message(), "json: cannot unmarshal number 18446744073709551615 into int64");
  EXPECT_EQ(*n[1].AsInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(n[1].AsUint64().ok());
  EXPECT_FALSE(n[2].AsInt64().ok());
  EXPECT_EQ(*n[2].AsDouble(), 1.5);
  EXPECT_EQ(n[3].AsDouble().error().Message(), "json: cannot unmarshal number 1e400 into float64");
  EXPECT_EQ(*n[4].AsDouble(), 0.0);
  EXPECT_EQ(*n[5].AsInt64(), 0);
  EXPECT_FALSE(Value("1").AsInt64().ok());
}

TEST(JsonWrite, ParsedDocumentWrittenBackUnchanged) {
  const std::string text = R"({"price":1.50,"z":[1e2,-0,12345678901234567890],"a":"x"})";
  Result<Value> v = Parse(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*Encode(*v), text);  // member order and number text kept
}

TEST(JsonWrite, StreamingWriter) {
  Writer w;
  w.BeginObject().Key("html").String("<a&b>").Key("n").Int(-3).Key("u").Uint(7);
  w.Key("f").Double(0.1).Key("ok").Bool(false).Key("nil").Null().Key("num").Number("1.50");
  w.Key("l").BeginArray().EndArray().EndObject();
  Result<std::string> out = std::move(w).Finish();
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, R"({"html":"\u003ca\u0026b\u003e","n":-3,"u":7,"f":0.1,"ok":false,"nil":null,)"
                  R"("num":1.50,"l":[]})");
}

TEST(JsonWrite, IndentWithPrefix) {
  Writer w(WriteOptions::Indented(">", "\t"));
  w.BeginObject().Key("a").BeginArray().Int(1).Int(2).EndArray().Key("b").BeginObject().EndObject().EndObject();
  EXPECT_EQ(*std::move(w).Finish(), "{\n>\t\"a\": [\n>\t\t1,\n>\t\t2\n>\t],\n>\t\"b\": {}\n>}");
}

TEST(JsonWrite, RawValuesCompactedAsWritten) {
  const std::string raw = " { \"s\" : \"<\\/\xe2\x80\xa8\xff\" , \"n\" : [ 1.0 , {} ] } ";
  struct Case {
    WriteOptions options;
    std::string want;
  };
  WriteOptions plain;
  plain.escape_html = false;
  const Case cases[] = {
      {WriteOptions{}, "{\"r\":{\"s\":\"\\u003c\\/\\u2028\xff\",\"n\":[1.0,{}]}}"},
      {plain, "{\"r\":{\"s\":\"<\\/\xe2\x80\xa8\xff\",\"n\":[1.0,{}]}}"},
      {WriteOptions::Indented("", " "),
       "{\n \"r\": {\n  \"s\": \"\\u003c\\/\\u2028\xff\",\n  \"n\": [\n   1.0,\n   {}\n  ]\n }\n}"},
  };
  for (const Case& c : cases) {
    Writer w(c.options);
    w.BeginObject().Key("r").Raw(raw).EndObject();
    Result<std::string> out = std::move(w).Finish();
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }

  Writer empty;
  empty.Raw("");
  EXPECT_EQ(*std::move(empty).Finish(), "null");

  Writer bad;
  bad.BeginArray().Raw("{\"a\":1} x").EndArray();
  Result<std::string> out = std::move(bad).Finish();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "json: invalid raw value: invalid character 'x' after top-level value");
}

TEST(JsonWrite, ErrorsStick) {
  struct Case {
    const char* name;
    void (*write)(Writer&);
    std::string err;
  };
  const Case cases[] = {
      {"value without key", [](Writer& w) { w.BeginObject().Int(1).EndObject(); },
       "json: writer misuse: object member without a key"},
      {"open container", [](Writer& w) { w.BeginArray(); }, "json: writer misuse: incomplete value"},
      {"two top-level values", [](Writer& w) { w.Int(1).Int(2); },
       "json: writer misuse: second top-level value"},
      {"invalid number", [](Writer& w) { w.BeginArray().Number("01").EndArray(); },
       "json: invalid number literal \"01\""},
      {"NaN inside array", [](Writer& w) { w.BeginArray().Double(std::nan("")).Int(1).EndArray(); },
       "json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.write(w);
    Result<std::string> out = std::move(w).Finish();
    ASSERT_FALSE(out.ok()) << *out;
    EXPECT_EQ(out.error().Message(), c.err);
  }
}

TEST(RejectDuplicateJSONKeys, Cases) {
  auto keys = [](int n, int repeat) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    if (repeat >= 0) s += "\"k" + std::to_string(repeat) + "\":0,";
    s.back() = '}';
    return s;
  };
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    std::string err;  // "" for success
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate JSON object key \"a\""},
      {R"({"a":1,"\u0061":2})", "duplicate JSON object key \"a\""},
      {"{\"\xff\":1,\"\xfe\":2}", "duplicate JSON object key \"\xef\xbf\xbd\""},
      {R"([{"a":1},{"a":1}])", ""},
      {R"({"a":{"a":1},"b":{"a":2}})", ""},
      {keys(40, 29), "duplicate JSON object key \"k29\""},
      {keys(40, -1), ""},
      {nested(128), ""},
      {nested(129), "JSON nesting exceeds 128"},
      {std::string(129, '[') + "1" + std::string(129, ']'), "JSON nesting exceeds 128"},
      {R"({"a":1}{"a":1})", "invalid character '{' after top-level value"},
      // The text must be valid before any key is compared.
      {R"({"a":1,"a":2} x)", "invalid character 'x' after top-level value"},
      {R"({"a":1,"a":2,"b":})", "invalid character '}' looking for beginning of value"},
      {R"({"a":1,"a":2,)", "unexpected end of JSON input"},
      {"  \"x\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    Error err = RejectDuplicateJSONKeys(c.text);
    EXPECT_EQ(err.Message(), c.err);
  }
}

TEST(Valid, SyntaxOnly) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {" null ", true},
      {R"({"a":1,"a":2})", true},
      {"\"\xff\xfe\"", true},
      {nested(10000), true},
      {nested(10001), false},
      {"1 2", false},
      {"", false},
      {"{\"a\":}", false},
      {"\"a\x01\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(Valid(c.text), c.valid);
  }
}

struct Record {
  std::string name = "unset";
  int64_t count = -1;
  uint64_t size = 0;
  bool on = false;
  double ratio = 0;
  base::Time at;
  std::optional<std::vector<std::string>> tags;
  std::string raw;
};

Error ReadRecord(std::string_view text, Record& r, ObjectReader::Options options = {}) {
  Result<Value> v = Parse(text);
  if (!v) return v.error();
  ObjectReader in(*v, text, options);
  if (Error e = in.RequireKeys({"name", "count"})) return e;
  in.String("name", &r.name).Int64("count", &r.count).Uint64("size", &r.size).Bool("on", &r.on);
  in.Double("ratio", &r.ratio).Time("at", &r.at).Strings("tags", &r.tags).Raw("raw", &r.raw);
  return in.Finish();
}

TEST(ObjectReader, ReadsTypedMembers) {
  const std::string text =
      R"({"name":"n","count":-5,"size":18446744073709551615,"ON":true,"ratio":0.25,)"
      R"("at":"2024-01-02T03:04:05.123Z","tags":["a","b"],"raw":{ "x" : 1.0 },"extra":1})";
  Record r;
  Error err = ReadRecord(text, r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.count, -5);
  EXPECT_EQ(r.size, 18446744073709551615u);
  EXPECT_TRUE(r.on);  // letter case ignored
  EXPECT_EQ(r.ratio, 0.25);
  EXPECT_EQ(r.at.FormatRFC3339Nano(), "2024-01-02T03:04:05.123Z");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.raw, R"({ "x" : 1.0 })");

  // null leaves fields as they were; a null list stays absent, [] is present.
  Record n;
  ASSERT_FALSE(ReadRecord(R"({"name":null,"count":null,"tags":null})", n));
  EXPECT_EQ(n.name, "unset");
  EXPECT_EQ(n.count, -1);
  EXPECT_FALSE(n.tags.has_value());
  ASSERT_FALSE(ReadRecord(R"({"name":"","count":1,"tags":[]})", n));
  EXPECT_TRUE(n.tags.has_value() && n.tags->empty());
}

TEST(ObjectReader, Errors) {
  struct Case {
    std::string text;
    bool strict;
    std::string err;
  };
  const Case cases[] = {
      {R"({"name":"x"})", false, "missing required field \"count\""},
      {R"({"count":1})", false, "missing required field \"name\""},
      {R"({"name":"x","count":1,"extra":2})", true, "json: unknown field \"extra\""},
      {R"({"name":"x","count":1.5})", false, "json: cannot unmarshal number 1.5 into field \"count\" of type int64"},
      {R"({"name":"x","count":1,"size":-1})", false,
       "json: cannot unmarshal number -1 into field \"size\" of type uint64"},
      {R"({"name":"x","count":1,"tags":[1]})", false,
       "json: cannot unmarshal number 1 into field \"tags\" of type string"},
      // The earliest member's error is reported, whatever the getter order.
      {R"({"name":"x","count":1,"extra":2,"on":"yes"})", true, "json: unknown field \"extra\""},
      {R"({"on":"yes","name":7,"count":1,"extra":2})", true,
       "json: cannot unmarshal string into field \"on\" of type bool"},
      {R"([1])", false, "json: cannot unmarshal array into object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    ObjectReader::Options options;
    options.disallow_unknown = c.strict;
    EXPECT_EQ(ReadRecord(c.text, r, options).Message(), c.err);
  }
}

TEST(JsonWrite, LengthOnlyCountsWhatItDrops) {
  Value doc = Value::Array();
  for (int i = 0; i < 300; ++i) doc.Append(Value(std::string(100, 'a') + "<\u2028\xff\"" + std::to_string(i)));
  std::string full = *Encode(doc);
  WriteOptions options;
  options.length_only = true;
  Writer w(options);
  w.Write(doc);
  EXPECT_EQ(w.size(), full.size());
  EXPECT_LT(w.buffer().size(), full.size());
  EXPECT_TRUE(full.ends_with(w.buffer()));
}

TEST(ParseFirst, ReadsOneValueAndStops) {
  struct Case {
    std::string text;
    std::string err;  // "" when a value is read
    size_t end;
  };
  const Case cases[] = {
      {R"({"a":1} {"b":2})", "", 8},
      {R"({"a":1}x)", "", 7},
      {"12 ", "", 3},
      {"[1,", "unexpected EOF", 0},
      {"  \n", "EOF", 0},
      {"", "EOF", 0},
      {R"({"a" 1})", "invalid character '1' after object key", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t end = 99;
    Result<Value> v = ParseFirst(c.text, &end);
    if (!c.err.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Message(), c.err);
      EXPECT_EQ(end, 99u);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(end, c.end);
  }
}

}  // namespace
}  // namespace base::json
