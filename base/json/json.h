// JSON values, a strict parser, a byte-exact writer and a small record reader.
//
// Reading is strict: a size limit checked before parsing, exactly one value
// with only white space around it, no object repeating a key, a nesting
// limit, numbers kept as written (exact 64-bit integers). Syntax errors use the
// reference decoder's wording, because record errors embed them.
//
// Writing reproduces the reference encoder byte for byte: compact, members in
// the order written, `<` `>` `&` escaped unless turned off, U+2028/U+2029
// always escaped, invalid UTF-8 as \ufffd, shortest round-trip floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"

namespace base::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

// A JSON value that keeps member order and the exact text of numbers.
class Value {
 public:
  // Byte range of a parsed value in the text it was parsed from.
  struct Span {
    size_t begin = 0;
    size_t end = 0;
  };

  // Constructors are defined below Member, which must be complete first.
  Value();  // null
  Value(bool b);              // NOLINT
  Value(std::string s);       // NOLINT
  Value(std::string_view s);  // NOLINT
  Value(const char* s);       // NOLINT
  // Numbers go through Int/Uint/Double/Number; this keeps 5 from becoming true.
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T) = delete;
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  // A number written exactly as `text` (not checked here; the writer refuses
  // an invalid literal).
  static Value Number(std::string text);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  // Fails for NaN and infinities as the writer does.
  static Result<Value> Double(double v);
  static Value Array(std::vector<Value> items = {});
  static Value Object();  // empty
  static Value Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  // false unless a bool.
  bool AsBool() const { return kind_ == Kind::kBool && bool_; }
  // The decoded string; "" unless a string.
  const std::string& AsString() const;
  // The string itself, for a reader that takes it over; null unless a
  // string.
  std::string* MutableString() { return kind_ == Kind::kString ? &text_ : nullptr; }
  // The number as written; "" unless a number.
  const std::string& NumberText() const;
  // Exact conversions: an integer literal within range (no fraction, no
  // exponent); AsDouble takes any number in the double range.
  Result<int64_t> AsInt64() const;
  Result<uint64_t> AsUint64() const;
  Result<double> AsDouble() const;

  // Elements of an array (empty for other kinds).
  const std::vector<Value>& Items() const { return items_; }
  std::vector<Value>& Items() { return items_; }
  // Members of an object, in document order (empty for other kinds).
  const std::vector<Member>& Members() const { return members_; }
  std::vector<Member>& Members() { return members_; }
  // The last member named exactly `key`, or nullptr.
  const Value* Find(std::string_view key) const;

  // Appends to an array / object (a null becomes one) and returns the new
  // element.
  Value& Append(Value v);
  Value& Add(std::string key, Value v);

  // Where the parser found this value; {0, 0} for built values.
  Span span() const { return span_; }

 private:
  friend class Builder;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;  // string contents or number text
  std::vector<Value> items_;
  std::vector<Member> members_;
  Span span_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(bool b) : kind_(Kind::kBool), bool_(b) {}
inline Value::Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
inline Value::Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
inline Value::Value(const char* s) : kind_(Kind::kString), text_(s) {}
inline Value::~Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;

// ---------------------------------------------------------------------------
// Reading

// A syntax error; its message is the reference decoder's text, `offset` the
// number of bytes read when the error was found.
class SyntaxError : public ErrorNode {
 public:
  SyntaxError(std::string msg, size_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Message() const override { return msg_; }
  size_t offset() const { return offset_; }

 private:
  std::string msg_;
  size_t offset_;
};

// Matched (base::Is) by the error of a text over the size limit.
extern const Error& ErrTooLarge;

inline constexpr size_t kDefaultMaxBytes = 64 << 20;
// Deep enough for any record, shallow enough that recursive walks over a
// parsed value stay far from the stack limit.
inline constexpr size_t kDefaultMaxDepth = 1000;

struct ParseOptions {
  size_t max_bytes = kDefaultMaxBytes;  // 0: no limit
  size_t max_depth = kDefaultMaxDepth;  // open arrays/objects at once
  bool reject_duplicates = true;        // "duplicate JSON object key %q"
};

// Parses exactly one JSON value. Syntax errors come before duplicate keys:
// the whole text is checked even after a duplicate is seen. Invalid UTF-8 in
// strings decodes as U+FFFD.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// Reads one JSON value from the front of `text`, as a stream decoder reads
// the first of several: what follows the value is not looked at. `end` (may
// be null) receives the offset just past the value. Errors are Parse's, but
// "EOF" when `text` holds only white space and "unexpected EOF" when the
// value is cut short.
Result<Value> ParseFirst(std::string_view text, size_t* end, const ParseOptions& options = {});

// Nothing when `text` is one valid JSON value in which no object, at any
// depth, repeats a key (compared after unescaping) and at most 128 containers
// are open at once; otherwise the syntax error, "duplicate JSON object key %q"
// or "JSON nesting exceeds 128".
Error RejectDuplicateJSONKeys(std::string_view text);

// Whether `text` is exactly one JSON value with only white space around it,
// nested at most 10,000 deep. Syntax only: repeated keys and bytes inside
// strings that are not valid UTF-8 are accepted, as Writer::Raw copies them.
bool Valid(std::string_view text);

// ---------------------------------------------------------------------------
// Writing

struct WriteOptions {
  bool escape_html = true;
  // Only the length is wanted: written text is dropped as it piles up, so a
  // large document is measured without holding it. size() counts all of it;
  // buffer() and Finish() keep only what came last.
  bool length_only = false;
  // Multi-line output: each element on its own line starting with `prefix`
  // and one `indent` per level; ": " after keys; empty containers stay {} / [].
  bool indented = false;
  std::string prefix;
  std::string indent;

  static WriteOptions Indented(std::string prefix, std::string indent) {
    WriteOptions o;
    o.indented = true;
    o.prefix = std::move(prefix);
    o.indent = std::move(indent);
    return o;
  }
};

// Streaming writer: records emit their members in declared order. The first
// error (unsupported float, invalid raw or number text, misuse) sticks and
// later calls do nothing.
class Writer {
 public:
  explicit Writer(WriteOptions options = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The name of the next member.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // Shortest form that reads back exactly; NaN/Inf fail.
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A number literal written exactly as given ("" writes 0).
  Writer& Number(std::string_view text);
  // Already-encoded JSON, written compacted (and indented in indented mode);
  // "" writes null.
  Writer& Raw(std::string_view json);
  Writer& Write(const Value& v);

  // Typed helpers.
  Writer& Bytes(std::string_view b);  // standard base64
  Writer& Bytes(const std::string* b);  // nullptr writes null
  Writer& Duration(base::Duration d);  // nanoseconds
  Writer& Time(const base::Time& t);   // RFC 3339 with nanoseconds
  Writer& Strings(const std::vector<std::string>& list);
  Writer& Strings(const std::vector<std::string>* list);  // nullptr writes null
  // Keys in byte order.
  Writer& StringMap(const std::map<std::string, std::string>& map);
  Writer& StringMap(const std::map<std::string, std::string>* map);  // nullptr writes null

  // The first error, or null.
  const Error& error() const { return err_; }
  // The text written so far.
  const std::string& buffer() const { return out_; }
  // The length of the text written so far.
  size_t size() const { return dropped_ + out_.size(); }
  // The finished text, or the first error (also when a container is open).
  Result<std::string> Finish() &&;

 private:
  struct Frame {
    bool object;
    size_t count;
  };
  friend class RawCopier;

  // Separators and checks before a value / key; false when nothing may be
  // written.
  bool BeforeValue();
  void AfterValue();
  bool BeginKey();
  void EndKey();
  void Newline(size_t depth);
  void Open(char c);
  void Close(char c);
  void Fail(Error err);
  void AppendEscaped(std::string_view s);
  template <class I>
  Writer& Integer(I v);

  WriteOptions opt_;
  std::string out_;
  std::vector<Frame> stack_;
  size_t dropped_ = 0;  // bytes written and dropped (length_only)
  bool after_key_ = false;
  bool done_ = false;  // a complete top-level value was written
  Error err_;
};

// Encodes `v` (members in their stored order).
Result<std::string> Encode(const Value& v, const WriteOptions& options = {});

// ---------------------------------------------------------------------------
// Decoding records field by field

// Reads the members of one object into typed fields. A JSON null leaves the
// field as it was. Member names match exactly or, with fold_case, without
// regard to letter case; the last matching member wins. Errors are collected
// and Finish returns the one of the earliest member in the document.
class ObjectReader {
 public:
  struct Options {
    bool disallow_unknown = false;  // members no getter asked for fail Finish
    bool fold_case = true;
  };

  // `object` (and `source`, the text it was parsed from, used by Raw) must
  // outlive the reader. A null value reads as an empty object; any other
  // non-object fails.
  explicit ObjectReader(const Value& object, std::string_view source = {});
  ObjectReader(const Value& object, std::string_view source, Options options);

  // "missing required field %q" for the first of `keys` absent (compared
  // exactly; a null member counts as present); first the error of a value
  // that is not an object.
  Error RequireKeys(std::initializer_list<std::string_view> keys) const;

  ObjectReader& String(std::string_view key, std::string* out);
  ObjectReader& Bool(std::string_view key, bool* out);
  ObjectReader& Int64(std::string_view key, int64_t* out);
  ObjectReader& Uint64(std::string_view key, uint64_t* out);
  ObjectReader& Double(std::string_view key, double* out);
  ObjectReader& Time(std::string_view key, base::Time* out);  // RFC 3339 string
  // null leaves `out` unset (an absent list), [] gives an empty list.
  ObjectReader& Strings(std::string_view key, std::optional<std::vector<std::string>>* out);
  // The member's exact source bytes (needs `source`); null included.
  ObjectReader& Raw(std::string_view key, std::string* out);
  // The member's value for nested decoding, or nullptr when absent.
  const Value* Get(std::string_view key);

  // The earliest error, then (when disallowed) the first unknown member.
  Error Finish() const;

 private:
  // Index of the member that `key` reads, or -1.
  int Lookup(std::string_view key);
  // The member's value unless it is absent or null.
  const Value* Present(std::string_view key, int* index);
  // Keeps the error of the earliest member (-1: the object itself).
  void Fail(int index, Error err);
  Error TypeError(int index, std::string_view key, std::string_view type) const;
  template <class T>
  ObjectReader& Number(std::string_view key, T* out, Result<T> (Value::*as)() const, std::string_view type);

  const Value& object_;
  std::string_view source_;
  Options opt_;
  std::vector<bool> used_;
  int err_index_ = 0;
  Error err_;
};

}  // namespace base::json
