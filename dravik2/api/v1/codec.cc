#include "dravik2/api/v1/codec.h"

#include <algorithm>

#include "base/text/text.h"
#include "dravik2/api/v1/limits.h"
#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/wireutil/wireutil.h"

namespace dravik2::api::v1::detail {

bool validDisplayAPI(std::string_view text, size_t max) {
  return text.size() <= max && text.find('\0') == std::string_view::npos && base::text::ValidUTF8(text);
}

bool validOpaqueAPI(std::string_view text, size_t max) {
  return !text.empty() && validDisplayAPI(text, max) && !domain::ContainsControlCharacter(text);
}

bool validDetailText(std::string_view text, size_t max) {
  return text.size() <= max && base::text::ValidUTF8(text) && !domain::ContainsControlCharacter(text);
}

bool validReadDetailCode(std::string_view code) {
  if (code.size() > static_cast<size_t>(kMaxReadDetailCodeBytes)) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

bool validReadOpaqueOptional(std::string_view text, size_t max) {
  return text.size() <= max && text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos &&
         base::text::ValidUTF8(text);
}

bool canonicalAPITime(const base::Time& t) {
  if (t.IsZero() || t.zone() != base::Time::Zone::kUTC) return false;
  if (t.Civil().year > 9999) return false;
  return t.UnixMilliseconds() >= 0 && t.Nanosecond() % 1000000 == 0;
}

bool canonicalStrings(const std::vector<std::string>& list) {
  return std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()) == list.end();
}

bool canonicalStrings(const std::optional<std::vector<std::string>>& list) { return !list || canonicalStrings(*list); }

base::Error CheckForm(std::string_view text, Form form) {
  if (form == Form::kPlain) return {};
  if (!base::text::ValidUTF8(text)) {
    return base::New(form == Form::kRead ? "read contract JSON is not valid UTF-8"
                                         : "pending interaction JSON is not valid UTF-8");
  }
  return wireutil::RejectDuplicateJSONKeys(text);
}

namespace {

base::json::ObjectReader::Options ReaderOptions() {
  base::json::ObjectReader::Options o;
  o.disallow_unknown = true;
  o.fold_case = true;
  return o;
}

}  // namespace

Decoder::Decoder(base::json::Value& object, std::string_view source, bool checked, bool check_required)
    : object_(object),
      reader_(object, source, ReaderOptions()),
      source_(source),
      checked_(checked),
      check_required_(check_required) {}

void Decoder::Require(std::string_view key, unsigned flags) {
  // Required keys are compared exactly, in the order the record lists them.
  if (!check_required_ || !(flags & kRequired) || missing_) return;
  if (object_.Find(key) == nullptr) missing_ = key;
}

bool Decoder::Nested(base::Error err) {
  if (!err) return true;
  if (!nested_err_) nested_err_ = std::move(err);
  return false;
}

std::string_view Decoder::KindName(const base::json::Value& v) {
  switch (v.kind()) {
    case base::json::Kind::kNull: return "null";
    case base::json::Kind::kBool: return "bool";
    case base::json::Kind::kNumber: return "number";
    case base::json::Kind::kString: return "string";
    case base::json::Kind::kArray: return "array";
    case base::json::Kind::kObject: return "object";
  }
  return "value";
}

base::json::Value* Decoder::Get(std::string_view key) {
  // The reader looks members up in object_, which this decoder may change.
  return const_cast<base::json::Value*>(reader_.Get(key));
}

void Decoder::Text(std::string_view key, std::string& out, unsigned flags) {
  Require(key, flags);
  base::json::Value* v = Get(key);
  if (v == nullptr || v->IsNull()) return;
  if (std::string* s = v->MutableString()) {
    out = std::move(*s);
  } else {
    reader_.String(key, &out);  // records the type error
  }
}

void Decoder::Uint64(std::string_view key, uint64_t& out, unsigned flags) {
  Require(key, flags);
  reader_.Uint64(key, &out);
}

void Decoder::Int64(std::string_view key, int64_t& out, unsigned flags) {
  Require(key, flags);
  reader_.Int64(key, &out);
}

void Decoder::Int(std::string_view key, int& out, unsigned flags) {
  Require(key, flags);
  int64_t v = out;
  reader_.Int64(key, &v);
  // Records hold small counts; a wider value is as invalid as a fraction.
  if (v < INT32_MIN || v > INT32_MAX) {
    Nested(base::Errorf("json: cannot unmarshal number %d into field %q of type int", v, key));
    return;
  }
  out = static_cast<int>(v);
}

void Decoder::Uint32(std::string_view key, std::optional<uint32_t>& out, unsigned flags) {
  Require(key, flags);
  const base::json::Value* member = reader_.Get(key);
  if (member == nullptr || member->IsNull()) return;
  base::Result<uint64_t> r = member->AsUint64();
  if (!r) {
    uint64_t ignored = 0;
    reader_.Uint64(key, &ignored);  // records the type error
  } else if (*r > UINT32_MAX) {
    Nested(base::Errorf("json: cannot unmarshal number %s into field %q of type uint32", member->NumberText(), key));
  } else {
    out = static_cast<uint32_t>(*r);
  }
}

void Decoder::Bool(std::string_view key, bool& out, unsigned flags) {
  Require(key, flags);
  reader_.Bool(key, &out);
}

void Decoder::Bool(std::string_view key, std::optional<bool>& out, unsigned flags) {
  Require(key, flags);
  const base::json::Value* member = reader_.Get(key);
  if (member == nullptr || member->IsNull()) return;
  if (member->IsBool()) {
    out = member->AsBool();
  } else {
    bool ignored = false;
    reader_.Bool(key, &ignored);  // records the type error
  }
}

void Decoder::Time(std::string_view key, base::Time& out, unsigned flags) {
  Require(key, flags);
  reader_.Time(key, &out);
}

void Decoder::Time(std::string_view key, std::optional<base::Time>& out, unsigned flags) {
  Require(key, flags);
  const base::json::Value* member = reader_.Get(key);
  if (member == nullptr || member->IsNull()) return;
  if (member->IsString()) {
    if (base::Result<base::Time> t = base::ParseRFC3339Nano(member->AsString())) {
      out = *t;
      return;
    }
  }
  base::Time ignored;
  reader_.Time(key, &ignored);  // records the error
}

void Decoder::Strings(std::string_view key, std::optional<std::vector<std::string>>& out, unsigned flags) {
  Require(key, flags);
  reader_.Strings(key, &out);
}

base::Error Decoder::Finish() {
  // Not an object at all: the reader's error says so.
  if (!object_.IsObject() && !object_.IsNull()) return reader_.Finish();
  if (missing_) return base::Errorf("missing required field %q", *missing_);
  if (nested_err_) return nested_err_;
  return reader_.Finish();
}

void Encoder::Text(std::string_view key, const std::string& v, unsigned flags) {
  if ((flags & kOmitEmpty) && v.empty()) return;
  w_.Key(key).String(v);
}

void Encoder::Uint64(std::string_view key, uint64_t v, unsigned flags) {
  if ((flags & kOmitEmpty) && v == 0) return;
  w_.Key(key).Uint(v);
}

void Encoder::Int64(std::string_view key, int64_t v, unsigned flags) {
  if ((flags & kOmitEmpty) && v == 0) return;
  w_.Key(key).Int(v);
}

void Encoder::Int(std::string_view key, int v, unsigned flags) { Int64(key, v, flags); }

void Encoder::Uint32(std::string_view key, const std::optional<uint32_t>& v, unsigned flags) {
  if (!v) {
    if (!(flags & kOmitEmpty)) w_.Key(key).Null();
    return;
  }
  w_.Key(key).Uint(*v);
}

void Encoder::Bool(std::string_view key, bool v, unsigned flags) {
  if ((flags & kOmitEmpty) && !v) return;
  w_.Key(key).Bool(v);
}

void Encoder::Bool(std::string_view key, const std::optional<bool>& v, unsigned flags) {
  if (!v) {
    if (!(flags & kOmitEmpty)) w_.Key(key).Null();
    return;
  }
  w_.Key(key).Bool(*v);
}

// A time value is always written; only an absent optional one can be left out.
void Encoder::Time(std::string_view key, const base::Time& v, unsigned) { w_.Key(key).Time(v); }

void Encoder::Time(std::string_view key, const std::optional<base::Time>& v, unsigned flags) {
  if (!v) {
    if (!(flags & kOmitEmpty)) w_.Key(key).Null();
    return;
  }
  w_.Key(key).Time(*v);
}

void Encoder::Strings(std::string_view key, const std::optional<std::vector<std::string>>& v, unsigned flags) {
  if ((flags & kOmitEmpty) && (!v || v->empty())) return;
  w_.Key(key).Strings(v ? &*v : nullptr);
}

}  // namespace dravik2::api::v1::detail
