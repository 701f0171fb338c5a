#include <array>
#include <charconv>
#include <cmath>

#include "base/base64/base64.h"
#include "base/format/format.h"
#include "base/json/detail.h"
#include "base/json/json.h"
#include "base/text/text.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are inside a string.
constexpr std::array<bool, 128> SafeTable(bool escape_html) {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  if (escape_html) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 128> kSafe = SafeTable(false);
constexpr std::array<bool, 128> kHTMLSafe = SafeTable(true);

Error Misuse(std::string_view what) { return Errorf("json: writer misuse: %s", what); }

}  // namespace

namespace detail {

void AppendDouble(std::string& out, double v) {
  // The shortest digits come from the scientific form; fixed-form to_chars
  // would print every digit of the exact binary value of large numbers.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);

  double abs = std::fabs(v);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    out.append(mantissa);
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    // e-07 is written e-7; positive exponents here are 21 or more.
    char e[8];
    auto er = std::to_chars(e, e + sizeof e, exp10 < 0 ? -exp10 : exp10);
    out.append(e, er.ptr);
    return;
  }
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digit_buf[24];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digit_buf[count++] = c;
  }
  std::string_view digits(digit_buf, count);
  const int n = static_cast<int>(count);
  if (exp10 >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp10 - (n - 1)), '0');
  } else if (exp10 >= 0) {
    out.append(digits.substr(0, static_cast<size_t>(exp10 + 1)));
    out += '.';
    out.append(digits.substr(static_cast<size_t>(exp10 + 1)));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  }
}

Error CheckFinite(double v) {
  if (std::isnan(v)) return New("json: unsupported value: NaN");
  if (std::isinf(v)) return New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return {};
}

}  // namespace detail

// Copies already-encoded JSON through a Writer: structure and white space are
// the writer's, strings and numbers stay exactly as written except for the
// HTML and line-separator escapes.
class RawCopier {
 public:
  explicit RawCopier(Writer& w) : w_(w) {}

  void Begin(bool object, size_t) { w_.Open(object ? '{' : '['); }
  void End(bool object, size_t) { w_.Close(object ? '}' : ']'); }
  void Key(std::string_view body, bool) {
    if (!w_.BeginKey()) return;
    CopyString(body);
    w_.EndKey();
  }
  void String(std::string_view body, bool, size_t, size_t) {
    if (!w_.BeforeValue()) return;
    CopyString(body);
    w_.AfterValue();
  }
  void Number(std::string_view text, size_t) { Verbatim(text); }
  void Literal(char first, size_t) { Verbatim(first == 't' ? "true" : first == 'f' ? "false" : "null"); }

 private:
  void Verbatim(std::string_view text) {
    if (!w_.BeforeValue()) return;
    w_.out_.append(text);
    w_.AfterValue();
  }
  void CopyString(std::string_view body) {
    std::string& out = w_.out_;
    out += '"';
    if (!w_.opt_.escape_html) {
      out.append(body);
    } else {
      size_t start = 0;
      for (size_t i = 0; i < body.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (c == '<' || c == '>' || c == '&') {
          out.append(body, start, i - start);
          out.append("\\u00");
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          start = i + 1;
        } else if (c == 0xE2 && i + 2 < body.size() && static_cast<unsigned char>(body[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(body[i + 2]) & ~1) == 0xA8) {
          out.append(body, start, i - start);
          out.append("\\u202");
          out += kHex[body[i + 2] & 0xF];
          i += 2;
          start = i + 1;
        }
      }
      out.append(body, start, body.size() - start);
    }
    out += '"';
  }

  Writer& w_;
};

Writer::Writer(WriteOptions options) : opt_(std::move(options)) { out_.reserve(128); }

void Writer::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

void Writer::Newline(size_t depth) {
  out_ += '\n';
  out_ += opt_.prefix;
  for (size_t i = 0; i < depth; ++i) out_ += opt_.indent;
}

bool Writer::BeforeValue() {
  if (err_) return false;
  if (after_key_) {
    after_key_ = false;
    return true;
  }
  if (stack_.empty()) {
    if (done_) {
      Fail(Misuse("second top-level value"));
      return false;
    }
    return true;
  }
  Frame& f = stack_.back();
  if (f.object) {
    Fail(Misuse("object member without a key"));
    return false;
  }
  if (f.count++ > 0) out_ += ',';
  if (opt_.indented) Newline(stack_.size());
  return true;
}

void Writer::AfterValue() {
  if (stack_.empty()) done_ = true;
  // Dropped in pieces so that the buffer is reused rather than grown.
  if (opt_.length_only && out_.size() >= 4096) {
    dropped_ += out_.size();
    out_.clear();
  }
}

bool Writer::BeginKey() {
  if (err_) return false;
  if (stack_.empty() || !stack_.back().object || after_key_) {
    Fail(Misuse("key outside an object"));
    return false;
  }
  if (stack_.back().count++ > 0) out_ += ',';
  if (opt_.indented) Newline(stack_.size());
  return true;
}

void Writer::EndKey() {
  out_ += opt_.indented ? ": " : ":";
  after_key_ = true;
}

void Writer::Open(char c) {
  if (!BeforeValue()) return;
  out_ += c;
  stack_.push_back({c == '{', 0});
}

void Writer::Close(char c) {
  if (err_) return;
  if (stack_.empty() || stack_.back().object != (c == '}') || after_key_) {
    Fail(Misuse("unbalanced end of container"));
    return;
  }
  Frame f = stack_.back();
  stack_.pop_back();
  if (opt_.indented && f.count > 0) Newline(stack_.size());
  out_ += c;
  AfterValue();
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}
Writer& Writer::EndObject() {
  Close('}');
  return *this;
}
Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}
Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (BeginKey()) {
    AppendEscaped(key);
    EndKey();
  }
  return *this;
}

void Writer::AppendEscaped(std::string_view s) {
  const std::array<bool, 128>& safe = opt_.escape_html ? kHTMLSafe : kSafe;
  out_ += '"';
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      out_.append(s, start, i - start);
      switch (b) {
        case '"':
        case '\\':
          out_ += '\\';
          out_ += static_cast<char>(b);
          break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          // Other control bytes (\b and \f included) and, when escaping
          // HTML, < > &.
          out_ += "\\u00";
          out_ += kHex[b >> 4];
          out_ += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    text::Decoded d = text::DecodeRune(s.substr(i));
    if (d.rune == text::kRuneError && d.size == 1) {
      out_.append(s, start, i - start);
      out_ += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out_.append(s, start, i - start);
      out_ += "\\u202";
      out_ += kHex[d.rune & 0xF];
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out_.append(s, start, n - start);
  out_ += '"';
}

Writer& Writer::String(std::string_view s) {
  if (BeforeValue()) {
    AppendEscaped(s);
    AfterValue();
  }
  return *this;
}

template <class I>
Writer& Writer::Integer(I v) {
  if (BeforeValue()) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    AfterValue();
  }
  return *this;
}

Writer& Writer::Int(int64_t v) { return Integer(v); }
Writer& Writer::Uint(uint64_t v) { return Integer(v); }

Writer& Writer::Double(double v) {
  if (Error e = detail::CheckFinite(v)) {
    Fail(std::move(e));
  } else if (BeforeValue()) {
    detail::AppendDouble(out_, v);
    AfterValue();
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  if (BeforeValue()) {
    out_ += v ? "true" : "false";
    AfterValue();
  }
  return *this;
}

Writer& Writer::Null() {
  if (BeforeValue()) {
    out_ += "null";
    AfterValue();
  }
  return *this;
}

Writer& Writer::Number(std::string_view text) {
  if (text.empty()) text = "0";
  if (!detail::ValidNumber(text)) {
    Fail(Errorf("json: invalid number literal %q", text));
  } else if (BeforeValue()) {
    out_.append(text);
    AfterValue();
  }
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  if (json.empty()) return Null();
  if (err_) return *this;
  RawCopier copier(*this);
  if (Error e = detail::Scan(json, detail::kReferenceMaxDepth, copier)) Fail(Errorf("json: invalid raw value: %w", e));
  return *this;
}

Writer& Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return Null();
    case Kind::kBool: return Bool(v.AsBool());
    case Kind::kNumber: return Number(v.NumberText());
    case Kind::kString: return String(v.AsString());
    case Kind::kArray:
      BeginArray();
      for (const Value& item : v.Items()) Write(item);
      return EndArray();
    case Kind::kObject:
      BeginObject();
      for (const Member& m : v.Members()) Key(m.key).Write(m.value);
      return EndObject();
  }
  return *this;
}

Writer& Writer::Bytes(std::string_view b) {
  if (!BeforeValue()) return *this;
  out_ += '"';
  base64::StdEncoding.AppendEncode(out_, b);
  out_ += '"';
  AfterValue();
  return *this;
}

Writer& Writer::Bytes(const std::string* b) { return b ? Bytes(std::string_view(*b)) : Null(); }

Writer& Writer::Duration(base::Duration d) { return Int(d.Nanoseconds()); }

Writer& Writer::Time(const base::Time& t) {
  int year = t.Civil().year;
  if (year < 0 || year > 9999) {
    Fail(New("Time.MarshalJSON: year outside of range [0,9999]"));
    return *this;
  }
  return String(t.FormatRFC3339Nano());
}

Writer& Writer::Strings(const std::vector<std::string>& list) {
  BeginArray();
  for (const std::string& s : list) String(s);
  return EndArray();
}

Writer& Writer::Strings(const std::vector<std::string>* list) { return list ? Strings(*list) : Null(); }

Writer& Writer::StringMap(const std::map<std::string, std::string>& map) {
  // std::map orders std::string keys bytewise (as unsigned char).
  BeginObject();
  for (const auto& [k, v] : map) Key(k).String(v);
  return EndObject();
}

Writer& Writer::StringMap(const std::map<std::string, std::string>* map) { return map ? StringMap(*map) : Null(); }

Result<std::string> Writer::Finish() && {
  if (err_) return err_;
  if (!done_) return Misuse("incomplete value");
  return std::move(out_);
}

Result<std::string> Encode(const Value& v, const WriteOptions& options) {
  Writer w(options);
  w.Write(v);
  return std::move(w).Finish();
}

}  // namespace base::json
