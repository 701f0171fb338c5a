#include "base/format/format.h"
#include "base/json/detail.h"
#include "base/json/json.h"
#include "base/text/text.h"

namespace base::json {

ObjectReader::ObjectReader(const Value& object, std::string_view source)
    : ObjectReader(object, source, Options{}) {}

ObjectReader::ObjectReader(const Value& object, std::string_view source, Options options)
    : object_(object), source_(source), opt_(options), used_(object.Members().size(), false) {
  if (!object.IsObject() && !object.IsNull()) Fail(-1, detail::CannotUnmarshal(object, "", "object"));
}

Error ObjectReader::RequireKeys(std::initializer_list<std::string_view> keys) const {
  if (err_ && err_index_ < 0) return err_;  // not an object at all
  for (std::string_view k : keys) {
    if (!object_.Find(k)) return Errorf("missing required field %q", k);
  }
  return {};
}

int ObjectReader::Lookup(std::string_view key) {
  const std::vector<Member>& members = object_.Members();
  int found = -1;
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& name = members[i].key;
    if (name == key || (opt_.fold_case && text::EqualFold(name, key))) {
      used_[i] = true;
      found = static_cast<int>(i);
    }
  }
  return found;
}

void ObjectReader::Fail(int index, Error err) {
  // Whole-object errors (index -1) come first, then the earliest member.
  if (!err_ || index < err_index_) {
    err_ = std::move(err);
    err_index_ = index;
  }
}

Error ObjectReader::TypeError(int index, std::string_view key, std::string_view type) const {
  return detail::CannotUnmarshal(object_.Members()[static_cast<size_t>(index)].value, key, type);
}

const Value* ObjectReader::Present(std::string_view key, int* index) {
  *index = Lookup(key);
  if (*index < 0) return nullptr;
  const Value& v = object_.Members()[static_cast<size_t>(*index)].value;
  return v.IsNull() ? nullptr : &v;
}

ObjectReader& ObjectReader::String(std::string_view key, std::string* out) {
  int index;
  const Value* p = Present(key, &index);
  if (!p) return *this;
  const Value& v = *p;
  if (!v.IsString()) {
    Fail(index, TypeError(index, key, "string"));
  } else {
    *out = v.AsString();
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool* out) {
  int index;
  const Value* p = Present(key, &index);
  if (!p) return *this;
  const Value& v = *p;
  if (!v.IsBool()) {
    Fail(index, TypeError(index, key, "bool"));
  } else {
    *out = v.AsBool();
  }
  return *this;
}

template <class T>
ObjectReader& ObjectReader::Number(std::string_view key, T* out, Result<T> (Value::*as)() const,
                                   std::string_view type) {
  int index;
  const Value* v = Present(key, &index);
  if (!v) return *this;
  Result<T> r = (v->*as)();
  if (!r) {
    Fail(index, TypeError(index, key, type));
  } else {
    *out = *r;
  }
  return *this;
}

ObjectReader& ObjectReader::Int64(std::string_view key, int64_t* out) {
  return Number(key, out, &Value::AsInt64, "int64");
}

ObjectReader& ObjectReader::Uint64(std::string_view key, uint64_t* out) {
  return Number(key, out, &Value::AsUint64, "uint64");
}

ObjectReader& ObjectReader::Double(std::string_view key, double* out) {
  return Number(key, out, &Value::AsDouble, "float64");
}

ObjectReader& ObjectReader::Time(std::string_view key, base::Time* out) {
  int index;
  const Value* p = Present(key, &index);
  if (!p) return *this;
  const Value& v = *p;
  if (!v.IsString()) {
    Fail(index, TypeError(index, key, "time"));
    return *this;
  }
  Result<base::Time> t = ParseRFC3339Nano(v.AsString());
  if (!t) {
    Fail(index, t.error());
  } else {
    *out = *t;
  }
  return *this;
}

ObjectReader& ObjectReader::Strings(std::string_view key, std::optional<std::vector<std::string>>* out) {
  int index;
  const Value* p = Present(key, &index);
  if (!p) return *this;
  const Value& v = *p;
  if (!v.IsArray()) {
    Fail(index, TypeError(index, key, "[]string"));
    return *this;
  }
  std::vector<std::string> list;
  list.reserve(v.Items().size());
  for (const Value& item : v.Items()) {
    if (!item.IsString() && !item.IsNull()) {
      Fail(index, detail::CannotUnmarshal(item, key, "string"));
      return *this;
    }
    list.push_back(item.AsString());
  }
  *out = std::move(list);
  return *this;
}

ObjectReader& ObjectReader::Raw(std::string_view key, std::string* out) {
  int index = Lookup(key);
  if (index < 0) return *this;
  Value::Span span = object_.Members()[static_cast<size_t>(index)].value.span();
  if (span.end == 0 || span.end > source_.size()) {
    Fail(index, Errorf("json: raw member %q needs the text the object was parsed from", key));
    return *this;
  }
  out->assign(source_.substr(span.begin, span.end - span.begin));
  return *this;
}

const Value* ObjectReader::Get(std::string_view key) {
  int index = Lookup(key);
  return index < 0 ? nullptr : &object_.Members()[static_cast<size_t>(index)].value;
}

Error ObjectReader::Finish() const {
  if (opt_.disallow_unknown) {
    const std::vector<Member>& members = object_.Members();
    for (size_t i = 0; i < members.size(); ++i) {
      if (used_[i]) continue;
      if (err_ && err_index_ < static_cast<int>(i)) return err_;
      return Errorf("json: unknown field %q", members[i].key);
    }
  }
  return err_;
}

}  // namespace base::json
