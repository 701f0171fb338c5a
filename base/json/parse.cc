#include <cstddef>
#include <deque>
#include <memory>
#include <memory_resource>
#include <unordered_set>
#include <vector>

#include "base/format/format.h"
#include "base/json/detail.h"
#include "base/json/json.h"
#include "base/text/text.h"

namespace base::json {

const Error& ErrTooLarge = Sentinel("json: text too large");

namespace detail {

Error InvalidChar(unsigned char c, std::string_view context, size_t offset) {
  std::string msg = "invalid character ";
  if (c == '\'') {
    msg += "'\\''";
  } else if (c == '"') {
    msg += "'\"'";
  } else {
    // The byte read as a code point, quoted with the usual escapes.
    std::string q = Quote(text::EncodeRune(c));
    msg += '\'';
    msg.append(q, 1, q.size() - 2);
    msg += '\'';
  }
  msg += ' ';
  msg.append(context);
  return Error(std::make_shared<SyntaxError>(std::move(msg), offset));
}

Error UnexpectedEnd(size_t offset) {
  return Error(std::make_shared<SyntaxError>("unexpected end of JSON input", offset));
}

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The code point of a \uXXXX escape at s[k], or -1 when there is none.
int32_t Escape4(std::string_view s, size_t k) {
  if (k + 6 > s.size() || s[k] != '\\' || s[k + 1] != 'u') return -1;
  int32_t r = 0;
  for (size_t d = k + 2; d < k + 6; ++d) {
    if (!IsHex(static_cast<unsigned char>(s[d]))) return -1;
    r = r * 16 + HexValue(static_cast<unsigned char>(s[d]));
  }
  return r;
}

}  // namespace

void Unquote(std::string_view body, std::string& out) {
  size_t start = 0;
  size_t k = 0;
  const size_t n = body.size();
  while (k < n) {
    unsigned char c = static_cast<unsigned char>(body[k]);
    if (c != '\\' && c < 0x80) {
      ++k;
      continue;
    }
    out.append(body, start, k - start);
    if (c == '\\') {
      char e = body[k + 1];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int32_t r = Escape4(body, k);
          k += 6;
          if (r >= 0xD800 && r < 0xE000) {
            int32_t low = Escape4(body, k);
            if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              k += 6;
            } else {
              r = text::kRuneError;
            }
          }
          text::AppendRune(out, static_cast<text::Rune>(r));
          start = k;
          continue;
        }
        default: out += e; break;  // " \ /
      }
      k += 2;
    } else {
      text::Decoded d = text::DecodeRune(body.substr(k));
      if (d.rune == text::kRuneError && d.size == 1) {
        text::AppendRune(out, text::kRuneError);
      } else {
        out.append(body, k, d.size);
      }
      k += d.size;
    }
    start = k;
  }
  out.append(body, start, n - start);
}

bool ValidNumber(std::string_view text) {
  struct Probe {
    bool number = false;
    void Begin(bool, size_t) {}
    void End(bool, size_t) {}
    void Key(std::string_view, bool) {}
    void String(std::string_view, bool, size_t, size_t) {}
    void Number(std::string_view, size_t) { number = true; }
    void Literal(char, size_t) {}
  } probe;
  // A lone number with nothing around it; Scan would accept white space.
  if (text.empty() || IsSpace(static_cast<unsigned char>(text.front())) ||
      IsSpace(static_cast<unsigned char>(text.back()))) {
    return false;
  }
  return !Scan(text, 0, probe) && probe.number;
}

}  // namespace detail

namespace detail {

// Keys of the open objects, for finding a key repeated within one object.
// Keys needing no unescaping stay views into the text, and the first 16
// containers and 32 keys live in a buffer inside the tracker, so a typical
// record is checked without allocating; an object switches to a hash set at
// its 17th key so that the check stays linear.
class KeyTracker {
 public:
  KeyTracker() : arena_(buffer_, sizeof buffer_), frames_(&arena_), keys_(&arena_) {
    frames_.reserve(16);
    keys_.reserve(32);
  }

  void Open() { frames_.push_back({keys_.size(), nullptr}); }
  void Close() {
    keys_.resize(frames_.back().keys_start);
    frames_.pop_back();
  }
  size_t depth() const { return frames_.size(); }

  // The decoded key as a view that lives as long as the tracker and `text`.
  std::string_view Intern(std::string_view body, bool plain) {
    if (plain) return body;
    if (!owned_) owned_ = std::make_unique<std::deque<std::string>>();
    std::string& s = owned_->emplace_back();
    detail::Unquote(body, s);
    return s;
  }

  // Records `key` in the innermost object; false when it is already there.
  bool Insert(std::string_view key) {
    Frame& f = frames_.back();
    if (!f.set) {
      size_t recorded = keys_.size() - f.keys_start;
      if (recorded < kLinearKeys) {
        for (size_t k = f.keys_start; k < keys_.size(); ++k) {
          if (keys_[k] == key) return false;
        }
        keys_.push_back(key);
        return true;
      }
      f.set = std::make_unique<std::unordered_set<std::string_view>>();
      f.set->reserve(64);
      f.set->insert(keys_.begin() + static_cast<std::ptrdiff_t>(f.keys_start), keys_.end());
    }
    return f.set->insert(key).second;
  }

 private:
  static constexpr size_t kLinearKeys = 16;
  struct Frame {
    size_t keys_start;
    std::unique_ptr<std::unordered_set<std::string_view>> set;
  };
  // Room for the reserved frames and keys; deeper or wider text grows on the
  // heap.
  alignas(std::max_align_t) std::byte buffer_[16 * sizeof(Frame) + 32 * sizeof(std::string_view)];
  std::pmr::monotonic_buffer_resource arena_;
  std::pmr::vector<Frame> frames_;
  std::pmr::vector<std::string_view> keys_;
  std::unique_ptr<std::deque<std::string>> owned_;
};

Error DuplicateKey(std::string_view key) { return Errorf("duplicate JSON object key %q", key); }

// Duplicate keys and the shallower nesting limit of the strict record check.
class DuplicateChecker {
 public:
  static constexpr size_t kMaxNesting = 128;

  void Begin(bool, size_t) {
    if (err_) return;
    if (keys_.depth() >= kMaxNesting) {
      err_ = Errorf("JSON nesting exceeds %d", kMaxNesting);
      return;
    }
    keys_.Open();
  }
  void End(bool, size_t) {
    if (!err_) keys_.Close();
  }
  void Key(std::string_view body, bool plain) {
    if (err_) return;
    std::string_view key = keys_.Intern(body, plain);
    if (!keys_.Insert(key)) err_ = DuplicateKey(key);
  }
  void String(std::string_view, bool, size_t, size_t) {}
  void Number(std::string_view, size_t) {}
  void Literal(char, size_t) {}

  const Error& error() const { return err_; }

 private:
  KeyTracker keys_;
  Error err_;
};

}  // namespace detail

using detail::DuplicateChecker;
using detail::DuplicateKey;
using detail::KeyTracker;

// Builds a Value from the walker's events.
class Builder {
 public:
  explicit Builder(bool reject_duplicates) : reject_duplicates_(reject_duplicates) {}

  void Begin(bool object, size_t offset) {
    if (err_) return;
    Value* v = Slot();
    v->kind_ = object ? Kind::kObject : Kind::kArray;
    v->span_.begin = offset;
    stack_.push_back(v);
    if (reject_duplicates_) keys_.Open();
  }
  void End(bool, size_t end) {
    if (err_) return;
    stack_.back()->span_.end = end;
    stack_.pop_back();
    if (reject_duplicates_) keys_.Close();
  }
  void Key(std::string_view body, bool plain) {
    if (err_) return;
    std::vector<Member>& members = stack_.back()->members_;
    if (reject_duplicates_) {
      std::string_view key = keys_.Intern(body, plain);
      if (!keys_.Insert(key)) {
        err_ = DuplicateKey(key);
        return;
      }
      members.push_back(Member{std::string(key), Value()});
    } else {
      Member& m = members.emplace_back();
      if (plain) {
        m.key.assign(body);
      } else {
        detail::Unquote(body, m.key);
      }
    }
  }
  void String(std::string_view body, bool plain, size_t begin, size_t end) {
    if (err_) return;
    Value* v = Slot();
    v->kind_ = Kind::kString;
    if (plain) {
      v->text_.assign(body);
    } else {
      detail::Unquote(body, v->text_);
    }
    v->span_ = {begin, end};
  }
  void Number(std::string_view text, size_t begin) {
    if (err_) return;
    Value* v = Slot();
    v->kind_ = Kind::kNumber;
    v->text_.assign(text);
    v->span_ = {begin, begin + text.size()};
  }
  void Literal(char first, size_t begin) {
    if (err_) return;
    Value* v = Slot();
    if (first == 'n') {
      v->span_ = {begin, begin + 4};
      return;
    }
    v->kind_ = Kind::kBool;
    v->bool_ = first == 't';
    v->span_ = {begin, begin + (v->bool_ ? 4 : 5)};
  }

  const Error& error() const { return err_; }
  Value& root() { return root_; }

 private:
  // Where the next value goes. Only the innermost container grows while it is
  // open, so the pointers on the stack stay valid.
  Value* Slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (top->kind_ == Kind::kArray) return &top->items_.emplace_back();
    return &top->members_.back().value;
  }

  bool reject_duplicates_;
  Value root_;
  std::vector<Value*> stack_;
  KeyTracker keys_;
  Error err_;
};

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return Errorf("%w: %d bytes, limit %d", ErrTooLarge, text.size(), options.max_bytes);
  }
  Builder b(options.reject_duplicates);
  if (Error e = detail::Scan(text, options.max_depth, b)) return e;
  if (b.error()) return b.error();
  return std::move(b.root());
}

Result<Value> ParseFirst(std::string_view text, size_t* end, const ParseOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return Errorf("%w: %d bytes, limit %d", ErrTooLarge, text.size(), options.max_bytes);
  }
  Builder b(options.reject_duplicates);
  size_t stop = 0;
  if (Error e = detail::Scan(text, options.max_depth, b, &stop)) {
    const SyntaxError* se = As<SyntaxError>(e);
    if (se != nullptr && se->offset() == text.size() && se->Message() == "unexpected end of JSON input") {
      bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
      return New(blank ? "EOF" : "unexpected EOF");
    }
    return e;
  }
  if (b.error()) return b.error();
  if (end != nullptr) *end = stop;
  return std::move(b.root());
}

Error RejectDuplicateJSONKeys(std::string_view text) {
  DuplicateChecker c;
  if (Error e = detail::Scan(text, detail::kReferenceMaxDepth, c)) return e;
  return c.error();
}

namespace {

struct NoHandler {
  void Begin(bool, size_t) {}
  void End(bool, size_t) {}
  void Key(std::string_view, bool) {}
  void String(std::string_view, bool, size_t, size_t) {}
  void Number(std::string_view, size_t) {}
  void Literal(char, size_t) {}
};

}  // namespace

bool Valid(std::string_view text) {
  NoHandler h;
  return !detail::Scan(text, detail::kReferenceMaxDepth, h);
}

}  // namespace base::json
