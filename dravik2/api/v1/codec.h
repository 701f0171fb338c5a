// How the records of this package are read and written, and the text and time
// rules their checks share.
//
// A record lists its members once, in a static `Fields(visitor, record)` that
// names each member's key and flags; the same list drives decoding (a
// Decoder) and encoding (an Encoder), so the two cannot drift apart. A record
// with a decoder of its own declares `kDecode` (the prefix its errors are
// wrapped in and how strictly its text is checked); other records are only
// ever decoded inside one that has.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error/error.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "base/time/time.h"

namespace dravik2::api::v1::detail {

// Whether `value` is one of `set`.
inline bool oneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (s == value) return true;
  }
  return false;
}

// Valid UTF-8 of at most `max` bytes without a NUL byte (empty qualifies).
bool validDisplayAPI(std::string_view text, size_t max);
// Non-empty display text of at most `max` bytes without control characters.
bool validOpaqueAPI(std::string_view text, size_t max);
// Valid UTF-8 of at most `max` bytes without control characters (empty
// qualifies).
bool validDetailText(std::string_view text, size_t max);
// Empty, or 1 to 128 bytes of lower-case ASCII letters, digits, "_" and "-".
bool validReadDetailCode(std::string_view code);
// Empty, or valid UTF-8 of at most `max` bytes without NUL, CR or LF.
bool validReadOpaqueOptional(std::string_view text, size_t max);
// In UTC itself (read with "Z"), not before 1970, year at most 9999, whole
// milliseconds, and not the zero time.
bool canonicalAPITime(const base::Time& t);
// Strictly ascending byte order; an empty or absent list qualifies.
bool canonicalStrings(const std::vector<std::string>& list);
bool canonicalStrings(const std::optional<std::vector<std::string>>& list);

// How strictly a record's text is checked before it is decoded.
enum class Form {
  kPlain,    // standard decoding: of repeated members the last one wins
  kRead,     // valid UTF-8 and no repeated key first
  kPending,  // the same, with the pending interaction wording
};

struct DecodeSpec {
  std::string_view prefix;  // "decode observation"
  Form form = Form::kPlain;
};

// Member flags.
inline constexpr unsigned kRequired = 1;   // the key must be present when decoding (null counts)
inline constexpr unsigned kOmitEmpty = 2;  // left out of the encoding when empty or absent

template <class R>
concept HasDecoder = requires {
  R::kDecode;
};

// The UTF-8 and duplicate-key checks of the strict forms.
base::Error CheckForm(std::string_view text, Form form);

class Decoder;

// Decodes `value` (parsed from `source`) into `out`, which changes only on
// success; the texts are moved out of `value`, so that a large page is copied
// once. `checked`: the strict checks already covered the enclosing text.
template <class R>
base::Error DecodeValue(base::json::Value& value, std::string_view source, bool checked, R& out);

// Reads the members of one JSON object into a record's fields: unknown
// members are refused, names match without regard to case, a null leaves a
// field empty (a list absent). Errors: the first missing required key, then a
// nested record's error, then the earliest member's type error or the first
// unknown member.
class Decoder {
 public:
  // Texts are moved out of `object`.
  Decoder(base::json::Value& object, std::string_view source, bool checked, bool check_required);

  void Text(std::string_view key, std::string& out, unsigned flags = 0);
  void Uint64(std::string_view key, uint64_t& out, unsigned flags = 0);
  void Int64(std::string_view key, int64_t& out, unsigned flags = 0);
  void Int(std::string_view key, int& out, unsigned flags = 0);
  void Uint32(std::string_view key, std::optional<uint32_t>& out, unsigned flags = 0);
  void Bool(std::string_view key, bool& out, unsigned flags = 0);
  void Bool(std::string_view key, std::optional<bool>& out, unsigned flags = 0);
  void Time(std::string_view key, base::Time& out, unsigned flags = 0);
  void Time(std::string_view key, std::optional<base::Time>& out, unsigned flags = 0);
  void Strings(std::string_view key, std::optional<std::vector<std::string>>& out, unsigned flags = 0);

  template <class R>
  void Record(std::string_view key, R& out, unsigned flags = 0) {
    Require(key, flags);
    base::json::Value* v = Get(key);
    if (v == nullptr) return;
    Nested(DecodeValue(*v, source_, checked_, out));
  }
  template <class R>
  void Record(std::string_view key, std::optional<R>& out, unsigned flags = 0) {
    Require(key, flags);
    base::json::Value* v = Get(key);
    if (v == nullptr || v->IsNull()) return;
    R r{};
    if (Nested(DecodeValue(*v, source_, checked_, r))) out = std::move(r);
  }
  template <class R>
  void Records(std::string_view key, std::optional<std::vector<R>>& out, unsigned flags = 0) {
    Require(key, flags);
    base::json::Value* v = Get(key);
    if (v == nullptr || v->IsNull()) return;
    if (!v->IsArray()) {
      Nested(base::Errorf("json: cannot unmarshal %s into field %q of type array", KindName(*v), key));
      return;
    }
    std::vector<R> list(v->Items().size());
    for (size_t i = 0; i < list.size(); ++i) {
      if (!Nested(DecodeValue(v->Items()[i], source_, checked_, list[i]))) return;
    }
    out = std::move(list);
  }

  // Whether all is well so far.
  bool ok() const { return !nested_err_ && !missing_; }
  base::Error Finish();

 private:
  static std::string_view KindName(const base::json::Value& v);
  // The member that `key` reads (marked as read), or null.
  base::json::Value* Get(std::string_view key);
  void Require(std::string_view key, unsigned flags);
  // Keeps the first error of a nested record; true when `err` is null.
  bool Nested(base::Error err);

  base::json::Value& object_;
  base::json::ObjectReader reader_;
  std::string_view source_;
  bool checked_;
  bool check_required_;
  std::optional<std::string_view> missing_;
  base::Error nested_err_;
};

// Writes a record's fields as the members of one object.
class Encoder {
 public:
  explicit Encoder(base::json::Writer& w) : w_(w) {}

  void Text(std::string_view key, const std::string& v, unsigned flags = 0);
  void Uint64(std::string_view key, uint64_t v, unsigned flags = 0);
  void Int64(std::string_view key, int64_t v, unsigned flags = 0);
  void Int(std::string_view key, int v, unsigned flags = 0);
  void Uint32(std::string_view key, const std::optional<uint32_t>& v, unsigned flags = 0);
  void Bool(std::string_view key, bool v, unsigned flags = 0);
  void Bool(std::string_view key, const std::optional<bool>& v, unsigned flags = 0);
  void Time(std::string_view key, const base::Time& v, unsigned flags = 0);
  void Time(std::string_view key, const std::optional<base::Time>& v, unsigned flags = 0);
  void Strings(std::string_view key, const std::optional<std::vector<std::string>>& v, unsigned flags = 0);

  template <class R>
  void Record(std::string_view key, const R& r, unsigned = 0);
  template <class R>
  void Record(std::string_view key, const std::optional<R>& r, unsigned flags = 0) {
    if (!r) {
      if (!(flags & kOmitEmpty)) w_.Key(key).Null();
      return;
    }
    Record(key, *r);
  }
  template <class R>
  void Records(std::string_view key, const std::optional<std::vector<R>>& list, unsigned flags = 0);

 private:
  base::json::Writer& w_;
};

template <class R>
void EncodeRecord(base::json::Writer& w, const R& r) {
  w.BeginObject();
  Encoder e(w);
  R::Fields(e, r);
  w.EndObject();
}

template <class R>
void Encoder::Record(std::string_view key, const R& r, unsigned) {
  w_.Key(key);
  EncodeRecord(w_, r);
}

template <class R>
void Encoder::Records(std::string_view key, const std::optional<std::vector<R>>& list, unsigned flags) {
  if (!list || list->empty()) {
    if (flags & kOmitEmpty) return;
    if (!list) {
      w_.Key(key).Null();
      return;
    }
  }
  w_.Key(key).BeginArray();
  for (const R& r : *list) EncodeRecord(w_, r);
  w_.EndArray();
}

template <class R>
base::Error DecodeValue(base::json::Value& value, std::string_view source, bool checked, R& out) {
  if constexpr (HasDecoder<R>) {
    constexpr DecodeSpec spec = R::kDecode;
    if (spec.form != Form::kPlain && !checked) {
      // Nested inside a record read the plain way: check this member's text.
      base::json::Value::Span span = value.span();
      if (base::Error e = CheckForm(source.substr(span.begin, span.end - span.begin), spec.form)) {
        return base::Errorf("%s: %w", spec.prefix, e);
      }
    }
    R plain{};
    Decoder d(value, source, checked || spec.form != Form::kPlain, true);
    R::Fields(d, plain);
    if (base::Error e = d.Finish()) return base::Errorf("%s: %w", spec.prefix, e);
    out = std::move(plain);
  } else {
    R plain{};
    Decoder d(value, source, checked, false);
    R::Fields(d, plain);
    if (base::Error e = d.Finish()) return e;
    out = std::move(plain);
  }
  return {};
}

// Decodes a whole text into a record with a decoder of its own: the form's
// checks, then the standard parse, then the record's fields. `out` changes
// only on success; every error is wrapped in the record's prefix.
template <class R>
base::Error DecodeRecord(std::string_view data, R& out) {
  constexpr DecodeSpec spec = R::kDecode;
  if (base::Error e = CheckForm(data, spec.form)) return base::Errorf("%s: %w", spec.prefix, e);
  base::json::ParseOptions options;
  options.max_bytes = 0;  // each record bounds its own input
  options.reject_duplicates = false;
  base::Result<base::json::Value> v = base::json::Parse(data, options);
  if (!v) return base::Errorf("%s: %w", spec.prefix, v.error());
  return DecodeValue(*v, data, spec.form != Form::kPlain, out);
}

// The length of a record's compact encoding, or nothing when it cannot be
// encoded.
template <class R>
std::optional<size_t> EncodedSize(const R& r) {
  base::json::WriteOptions options;
  options.length_only = true;  // measured, not kept: pages run to megabytes
  base::json::Writer w(options);
  EncodeRecord(w, r);
  if (w.error()) return std::nullopt;
  return w.size();
}

// The record can be encoded in at most `limit` bytes.
template <class R>
bool encodesWithin(const R& r, size_t limit) {
  std::optional<size_t> size = EncodedSize(r);
  return size && *size <= limit;
}

// The compact encoding of a record.
template <class R>
base::Result<std::string> Marshal(const R& r) {
  base::json::Writer w;
  EncodeRecord(w, r);
  return std::move(w).Finish();
}

}  // namespace dravik2::api::v1::detail
