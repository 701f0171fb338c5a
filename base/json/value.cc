#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "base/format/format.h"
#include "base/json/detail.h"
#include "base/json/json.h"

namespace base::json {

namespace {

const std::string kEmpty;

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

template <class T>
Result<T> ParseInteger(const Value& v, std::string_view type) {
  const std::string& s = v.NumberText();
  T out{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (!v.IsNumber() || ec != std::errc() || end != s.data() + s.size()) {
    return detail::CannotUnmarshal(v, "", type);
  }
  return out;
}

}  // namespace

namespace detail {

Error CannotUnmarshal(const Value& v, std::string_view field, std::string_view type) {
  std::string what(KindName(v.kind()));
  if (v.IsNumber()) what += " " + v.NumberText();
  if (field.empty()) return Errorf("json: cannot unmarshal %s into %s", what, type);
  return Errorf("json: cannot unmarshal %s into field %q of type %s", what, field, type);
}

}  // namespace detail

Value Value::Number(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::Int(int64_t i) { return Number(std::to_string(i)); }
Value Value::Uint(uint64_t u) { return Number(std::to_string(u)); }

Result<Value> Value::Double(double d) {
  if (Error e = detail::CheckFinite(d)) return e;
  std::string text;
  detail::AppendDouble(text, d);
  return Number(std::move(text));
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object() { return Object(std::vector<Member>()); }

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

const std::string& Value::AsString() const { return kind_ == Kind::kString ? text_ : kEmpty; }
const std::string& Value::NumberText() const { return kind_ == Kind::kNumber ? text_ : kEmpty; }

Result<int64_t> Value::AsInt64() const { return ParseInteger<int64_t>(*this, "int64"); }
Result<uint64_t> Value::AsUint64() const { return ParseInteger<uint64_t>(*this, "uint64"); }

Result<double> Value::AsDouble() const {
  if (kind_ != Kind::kNumber) return detail::CannotUnmarshal(*this, "", "float64");
  double out = 0;
  auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow too; an underflow reads as (signed) zero.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    errno = 0;
    out = strtod_l(text_.c_str(), nullptr, c_locale);
    if (std::isinf(out)) return detail::CannotUnmarshal(*this, "", "float64");
    return out;
  }
  if (ec != std::errc() || end != text_.data() + text_.size()) {
    return detail::CannotUnmarshal(*this, "", "float64");
  }
  return out;
}

const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value& Value::Append(Value v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kArray;
  return items_.emplace_back(std::move(v));
}

Value& Value::Add(std::string key, Value v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kObject;
  return members_.emplace_back(Member{std::move(key), std::move(v)}).value;
}

}  // namespace base::json
