#include "server/internal/applog/slog.h"

#include <cstdio>

#include "base/format/format.h"
#include "base/text/text.h"

namespace corvanta::applog {

namespace {

std::string_view LevelName(SlogLevel level) {
  switch (level) {
    case SlogLevel::kDebug:
      return "DEBUG";
    case SlogLevel::kInfo:
      return "INFO";
    case SlogLevel::kWarn:
      return "WARN";
    case SlogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

// Whether a key or value must be quoted to be read back as one token.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    const base::text::Decoded d = base::text::DecodeRune(s.substr(i));
    if ((d.rune == base::text::kRuneError && d.size == 1) || base::text::IsSpace(d.rune) ||
        !base::text::IsPrint(d.rune)) {
      return true;
    }
    i += d.size;
  }
  return false;
}

void AppendText(std::string& line, std::string_view s) {
  if (NeedsQuoting(s)) {
    line += base::Sprintf("%q", s);
  } else {
    line += s;
  }
}

// RFC 3339 with exactly three fraction digits.
std::string MillisTime(const base::Time& t) {
  std::string s = t.FormatRFC3339();
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", t.Nanosecond() / 1'000'000);
  // The seconds end at byte 19 for every four-digit year.
  if (s.size() >= 19) s.insert(19, frac);
  return s;
}

struct ValueText {
  std::string operator()(const std::string& v) const { return v; }
  std::string operator()(int64_t v) const { return std::to_string(v); }
  std::string operator()(uint64_t v) const { return std::to_string(v); }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(base::Duration v) const { return v.String(); }
  std::string operator()(const base::Time& v) const { return MillisTime(v); }
  std::string operator()(const base::Error& v) const { return v ? v.Message() : "<nil>"; }
};

void AppendAttr(std::string& line, const Attr& a) {
  line += ' ';
  AppendText(line, a.key);
  line += '=';
  AppendText(line, std::visit(ValueText{}, a.value));
}

}  // namespace

StructuredLogger::StructuredLogger(LineLogger& out, SlogLevel level)
    : core_(std::make_shared<Core>(out, static_cast<int>(level))) {}

std::shared_ptr<StructuredLogger> StructuredLogger::With(std::initializer_list<Attr> attrs) const {
  return With(std::vector<Attr>(attrs));
}

std::shared_ptr<StructuredLogger> StructuredLogger::With(std::vector<Attr> attrs) const {
  std::vector<Attr> fixed = fixed_;
  fixed.insert(fixed.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  return std::shared_ptr<StructuredLogger>(new StructuredLogger(core_, std::move(fixed)));
}

bool StructuredLogger::Enabled(SlogLevel level) const {
  return static_cast<int>(level) >= core_->level.load(std::memory_order_relaxed);
}

void StructuredLogger::SetLevel(SlogLevel level) { core_->level.store(static_cast<int>(level)); }

void StructuredLogger::Log(SlogLevel level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  core_->out.Print(FormatEntry(level, msg, fixed_, attrs));
}

std::string StructuredLogger::FormatEntry(SlogLevel level, std::string_view msg, const std::vector<Attr>& fixed,
                                          std::initializer_list<Attr> attrs) {
  std::string line(LevelName(level));
  line += ' ';
  line += msg;
  for (const Attr& a : fixed) AppendAttr(line, a);
  for (const Attr& a : attrs) AppendAttr(line, a);
  return line;
}

const std::shared_ptr<StructuredLogger>& DefaultStructured() {
  static const auto* const logger = new std::shared_ptr<StructuredLogger>(
      std::make_shared<StructuredLogger>(SharedLineLogger()));
  return *logger;
}

}  // namespace corvanta::applog
