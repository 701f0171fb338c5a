// The process's structured logger: an entry is a level, a lower-case message
// and key=value attributes, written as one line through the process line
// logger ("15:04:05 INFO message key=value"). Derived loggers carry fixed
// attributes that come before an entry's own. Entries below the logger's level
// are dropped before any value is turned into text.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/applog/writer.h"

namespace corvanta::applog {

enum class SlogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute. The value keeps its type until the entry is written.
struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, bool, base::Duration, base::Time, base::Error>;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, base::Duration v) : key(k), value(v) {}
  Attr(std::string_view k, base::Time v) : key(k), value(v) {}
  Attr(std::string_view k, const base::Error& v) : key(k), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string_view k, I v) : key(k) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }

  std::string key;
  Value value;
};

class StructuredLogger {
 public:
  // Writes to `out` (which must outlive every logger derived from this one);
  // entries below `level` are dropped.
  explicit StructuredLogger(LineLogger& out, SlogLevel level = SlogLevel::kInfo);

  // A logger whose lines start with `attrs`, after this logger's own.
  std::shared_ptr<StructuredLogger> With(std::initializer_list<Attr> attrs) const;
  std::shared_ptr<StructuredLogger> With(std::vector<Attr> attrs) const;

  bool Enabled(SlogLevel level) const;
  // Changes the level of this logger and of every logger derived from it.
  void SetLevel(SlogLevel level);

  void Log(SlogLevel level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(SlogLevel::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(SlogLevel::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(SlogLevel::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(SlogLevel::kError, msg, attrs); }

  // The line without its time of day: "INFO msg k=v".
  static std::string FormatEntry(SlogLevel level, std::string_view msg, const std::vector<Attr>& fixed,
                                 std::initializer_list<Attr> attrs);

 private:
  struct Core {
    Core(LineLogger& o, int l) : out(o), level(l) {}
    LineLogger& out;
    std::atomic<int> level;
  };
  StructuredLogger(std::shared_ptr<Core> core, std::vector<Attr> fixed)
      : core_(std::move(core)), fixed_(std::move(fixed)) {}

  std::shared_ptr<Core> core_;
  std::vector<Attr> fixed_;
};

// The process's default structured logger, at info level; never destroyed.
const std::shared_ptr<StructuredLogger>& DefaultStructured();

}  // namespace corvanta::applog
