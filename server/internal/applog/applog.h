// The process log: leveled entries under upper-case categories, one line per
// entry on standard error, debug output limited to chosen categories.
//
//   applog::Info("SERVER", "listening on %s", addr);
//   applog::Debug("WS", "frame %d", n);  // nothing is formatted unless WS is enabled
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/format/format.h"
#include "base/time/time.h"

namespace corvanta::applog {

// How much is written: info (errors, warnings, information), debug (adds
// debug entries of the allowed categories), verbose (adds verbose entries).
class Level {
 public:
  constexpr Level() = default;
  constexpr explicit Level(int32_t v) : v_(v) {}
  constexpr int32_t value() const { return v_; }
  // "debug", "verbose", or "info" for every other value.
  std::string_view String() const;
  constexpr auto operator<=>(const Level&) const = default;

 private:
  int32_t v_ = 0;
};
inline constexpr Level kInfo{0};
inline constexpr Level kDebug{1};
inline constexpr Level kVerbose{2};

// "", "info", "debug" or "verbose", trimmed and in any case.
base::Result<Level> ParseLevel(std::string_view text);
// Comma-separated words, trimmed, upper-cased, without blanks or repeats,
// sorted.
std::vector<std::string> ParseCategories(std::string_view text);

namespace detail {

template <class... A>
std::array<base::Arg, sizeof...(A) + 1> MakeArgs(const A&... args) {
  return {base::Arg(args)..., base::Arg(false)};
}

}  // namespace detail

// What the HTTP API, the WebSocket API and the updater log through; the
// process logger implements it, tests may pass a silent one.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void ErrorfArgs(std::string_view category, std::string_view format, std::span<const base::Arg> args) = 0;
  virtual void HTTPRequest(std::string_view method, std::string_view path, int status, int64_t length,
                           base::Duration elapsed) = 0;
  virtual void InfofArgs(std::string_view category, std::string_view format, std::span<const base::Arg> args) = 0;
  virtual void WarnfArgs(std::string_view category, std::string_view format, std::span<const base::Arg> args) = 0;

  template <class... A>
  void Errorf(std::string_view category, std::string_view format, const A&... args) {
    const auto list = detail::MakeArgs(args...);
    ErrorfArgs(category, format, std::span<const base::Arg>(list.data(), sizeof...(A)));
  }
  template <class... A>
  void Infof(std::string_view category, std::string_view format, const A&... args) {
    const auto list = detail::MakeArgs(args...);
    InfofArgs(category, format, std::span<const base::Arg>(list.data(), sizeof...(A)));
  }
  template <class... A>
  void Warnf(std::string_view category, std::string_view format, const A&... args) {
    const auto list = detail::MakeArgs(args...);
    WarnfArgs(category, format, std::span<const base::Arg>(list.data(), sizeof...(A)));
  }
};

class LineLogger;

namespace detail {

struct Palette;
class logStream;

// The set of categories that may write debug and verbose entries. Never
// changed once built.
class categoryFilter {
 public:
  // Items are trimmed and upper-cased; "*", or no non-blank item, allows all.
  explicit categoryFilter(std::span<const std::string> items);
  // "*" when all are allowed, else the names sorted and joined with ",".
  std::string String() const;
  // Whether the category, upper-cased but not trimmed, is allowed.
  bool allows(std::string_view category) const;

 private:
  bool all_ = false;
  std::set<std::string, std::less<>> names_;
};

enum class EntryKind { kError, kWarn, kInfo, kDebug, kVerbose };

class runtimeLogger final : public Logger {
 public:
  runtimeLogger(const Palette& palette, LineLogger& out, logStream& stream);
  ~runtimeLogger() override;
  runtimeLogger(const runtimeLogger&) = delete;
  runtimeLogger& operator=(const runtimeLogger&) = delete;

  // Replaces the debug categories, then the level; announces a level above
  // info in one line.
  void Configure(Level level, std::span<const std::string> categories);
  bool DebugEnabled(std::string_view category) const {
    const int32_t level = level_.load(std::memory_order_acquire);
    if (level != kDebug.value() && level != kVerbose.value()) return false;
    return filter_.load(std::memory_order_acquire)->allows(category);
  }
  bool VerboseEnabled(std::string_view category) const {
    if (level_.load(std::memory_order_acquire) != kVerbose.value()) return false;
    return filter_.load(std::memory_order_acquire)->allows(category);
  }

  template <class... A>
  void Error(std::string_view category, std::string_view format, const A&... args) {
    Emit(EntryKind::kError, category, format, args...);
  }
  template <class... A>
  void Warn(std::string_view category, std::string_view format, const A&... args) {
    Emit(EntryKind::kWarn, category, format, args...);
  }
  template <class... A>
  void Info(std::string_view category, std::string_view format, const A&... args) {
    Emit(EntryKind::kInfo, category, format, args...);
  }
  // The arguments are not even converted unless the category is enabled.
  template <class... A>
  void Debug(std::string_view category, std::string_view format, const A&... args) {
    if (DebugEnabled(category)) Emit(EntryKind::kDebug, category, format, args...);
  }
  template <class... A>
  void Verbose(std::string_view category, std::string_view format, const A&... args) {
    if (VerboseEnabled(category)) Emit(EntryKind::kVerbose, category, format, args...);
  }
  // Flushes the process writer, writes the line straight to standard error
  // and ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatal(std::string_view category, std::string_view format, const A&... args) {
    const auto list = MakeArgs(args...);
    FatalArgs(category, format, std::span<const base::Arg>(list.data(), sizeof...(A)));
  }

  void ErrorfArgs(std::string_view category, std::string_view format, std::span<const base::Arg> args) override {
    Write(EntryKind::kError, category, format, args);
  }
  void InfofArgs(std::string_view category, std::string_view format, std::span<const base::Arg> args) override {
    Write(EntryKind::kInfo, category, format, args);
  }
  void WarnfArgs(std::string_view category, std::string_view format, std::span<const base::Arg> args) override {
    Write(EntryKind::kWarn, category, format, args);
  }
  [[noreturn]] void FatalArgs(std::string_view category, std::string_view format, std::span<const base::Arg> args);

  // Typed traffic entries; each writes only when its category is enabled for
  // debug output, and none is published to the recent-entry stream.
  void TmuxCommand(std::string_view command, std::span<const std::string> args, std::string_view output,
                   const base::Error& err);
  void WSMessage(std::string_view direction, std::string_view client, std::string_view type,
                 std::string_view payload);
  void HTTPRequest(std::string_view method, std::string_view path, int status, int64_t length,
                   base::Duration elapsed) override;
  void PTYActivity(std::string_view id, std::string_view event, std::string_view detail);
  void ControlNotification(std::string_view session, std::string_view line);
  void ControlCommand(std::string_view session, std::string_view command, std::string_view reply);
  void ControlAction(std::string_view session, std::string_view action, std::string_view detail,
                     std::string_view phase, const base::Error& err);

  // Writes an entry whose level check (if any) has passed.
  void Write(EntryKind kind, std::string_view category, std::string_view format, std::span<const base::Arg> args);

 private:
  template <class... A>
  void Emit(EntryKind kind, std::string_view category, std::string_view format, const A&... args) {
    const auto list = MakeArgs(args...);
    Write(kind, category, format, std::span<const base::Arg>(list.data(), sizeof...(A)));
  }
  // The tag, a space and the grey "[word]" that open most lines; `room` is
  // what the caller will add.
  std::string BeginLine(std::string_view tag, std::string_view word, size_t room = 0) const;
  // A text in its colour; no colour means no reset either.
  struct Part {
    std::string_view color;
    std::string_view text;
  };
  // Each part after a single space.
  void AppendParts(std::string& line, std::initializer_list<Part> parts) const;

  const Palette& palette_;
  LineLogger& out_;
  logStream& stream_;
  std::atomic<int32_t> level_{0};
  std::atomic<const categoryFilter*> filter_;
  // Every filter ever stored stays alive: readers hold it without a lock.
  std::mutex filters_mu_;
  std::vector<std::unique_ptr<const categoryFilter>> filters_;
};

}  // namespace detail

// The process logger: info level, every category, until configured.
detail::runtimeLogger& Default();

template <class... A>
void Info(std::string_view category, std::string_view format, const A&... args) {
  Default().Info(category, format, args...);
}
template <class... A>
void Warn(std::string_view category, std::string_view format, const A&... args) {
  Default().Warn(category, format, args...);
}
template <class... A>
void Debug(std::string_view category, std::string_view format, const A&... args) {
  Default().Debug(category, format, args...);
}

// Returns when every line logged so far is on standard error.
void FlushAsync();
// Drains and stops the process writer; later lines go straight to standard
// error. The last step of a server run.
void CloseAsync();

// Plain functions for tmux control clients to be handed.
void ControlCommand(std::string_view session, std::string_view command, std::string_view reply);
void ControlNotification(std::string_view session, std::string_view line);

}  // namespace corvanta::applog
