#include "server/internal/applog/applog.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/sync/task.h"
#include "base/text/text.h"
#include "server/internal/applog/colors.h"
#include "server/internal/applog/stream.h"
#include "server/internal/applog/writer.h"

namespace corvanta::applog {

std::string_view Level::String() const {
  if (v_ == kDebug.value()) return "debug";
  if (v_ == kVerbose.value()) return "verbose";
  return "info";
}

base::Result<Level> ParseLevel(std::string_view text) {
  const std::string word = base::text::ToLower(base::text::TrimSpace(text));
  if (word.empty() || word == "info") return kInfo;
  if (word == "debug") return kDebug;
  if (word == "verbose") return kVerbose;
  return base::Errorf("invalid log level %q (use info, debug or verbose)", text);
}

std::vector<std::string> ParseCategories(std::string_view text) {
  std::set<std::string> words;
  while (true) {
    const size_t comma = text.find(',');
    std::string word = base::text::ToUpper(base::text::TrimSpace(text.substr(0, comma)));
    if (!word.empty()) words.insert(std::move(word));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return {words.begin(), words.end()};
}

namespace detail {
namespace {

// Upper-cases ASCII categories into `buf` without allocating; others (rare)
// take the full Unicode mapping into `slow`.
std::string_view UpperCategory(std::string_view category, std::span<char> buf, std::string& slow) {
  bool lower = false;
  for (char c : category) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      slow = base::text::ToUpper(category);
      return slow;
    }
    lower = lower || (c >= 'a' && c <= 'z');
  }
  if (!lower) return category;
  if (category.size() > buf.size()) {
    slow = base::text::ToUpper(category);
    return slow;
  }
  for (size_t i = 0; i < category.size(); ++i) {
    const char c = category[i];
    buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return {buf.data(), category.size()};
}

}  // namespace

categoryFilter::categoryFilter(std::span<const std::string> items) {
  for (const std::string& item : items) {
    std::string word = base::text::ToUpper(base::text::TrimSpace(item));
    if (word == "*") all_ = true;
    if (!word.empty()) names_.insert(std::move(word));
  }
  if (names_.empty()) all_ = true;
}

std::string categoryFilter::String() const {
  if (all_) return "*";
  std::string out;
  for (const std::string& name : names_) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

bool categoryFilter::allows(std::string_view category) const {
  if (all_) return true;
  char buf[64];
  std::string slow;
  return names_.find(UpperCategory(category, buf, slow)) != names_.end();
}

runtimeLogger::runtimeLogger(const Palette& palette, LineLogger& out, logStream& stream)
    : palette_(palette), out_(out), stream_(stream) {
  filters_.push_back(std::make_unique<const categoryFilter>(std::span<const std::string>()));
  filter_.store(filters_.back().get(), std::memory_order_release);
}

runtimeLogger::~runtimeLogger() = default;

void runtimeLogger::Configure(Level level, std::span<const std::string> categories) {
  const categoryFilter* filter;
  {
    std::lock_guard lock(filters_mu_);
    filters_.push_back(std::make_unique<const categoryFilter>(categories));
    filter = filters_.back().get();
  }
  filter_.store(filter, std::memory_order_release);
  level_.store(level.value(), std::memory_order_release);
  if (level > kInfo) {
    std::string line(palette_.green);
    line += "Log level ";
    line += level.String();
    line += ", debug categories ";
    line += filter->String();
    line += palette_.reset;
    out_.Print(line);
  }
}

std::string runtimeLogger::BeginLine(std::string_view tag, std::string_view word, size_t room) const {
  std::string line;
  line.reserve(tag.size() + word.size() + room + 32);
  line += tag;
  line += ' ';
  line += palette_.grey;
  line += '[';
  line += word;
  line += ']';
  line += palette_.reset;
  return line;
}

void runtimeLogger::AppendParts(std::string& line, std::initializer_list<Part> parts) const {
  for (const Part& part : parts) {
    line += ' ';
    if (part.color.empty()) {
      line += part.text;
      continue;
    }
    line += part.color;
    line += part.text;
    line += palette_.reset;
  }
}

void runtimeLogger::Write(EntryKind kind, std::string_view category, std::string_view format,
                          std::span<const base::Arg> args) {
  const std::string msg = base::SprintfArgs(format, args);
  struct Style {
    const std::string& tag;
    std::string_view color;         // none for info
    std::string_view stream_level;  // none for verbose: not published
  };
  const Style style = [&]() -> Style {
    switch (kind) {
      case EntryKind::kError:
        return {palette_.tag_error, palette_.red, "error"};
      case EntryKind::kWarn:
        return {palette_.tag_warn, palette_.yellow, "warn"};
      case EntryKind::kInfo:
        return {palette_.tag_info, {}, "info"};
      case EntryKind::kDebug:
        return {palette_.tag_debug, palette_.yellow, "debug"};
      case EntryKind::kVerbose:
        break;
    }
    return {palette_.tag_verbose, palette_.yellow, {}};
  }();
  if (!style.stream_level.empty()) stream_.publishEntry(style.stream_level, category, msg);

  std::string line = BeginLine(style.tag, category, msg.size());
  AppendParts(line, {{style.color, msg}});
  out_.Print(line);
}

void runtimeLogger::FatalArgs(std::string_view category, std::string_view format,
                              std::span<const base::Arg> args) {
  const std::string msg = base::SprintfArgs(format, args);
  FlushAsync();
  std::string line = BeginLine(palette_.tag_fatal, category, msg.size());
  AppendParts(line, {{palette_.red, msg}});
  line += '\n';
  fallbackStderrWrite(line);
  std::_Exit(1);
}

namespace {

// The log objects of the process. Never destroyed: any thread may log until
// the process ends, static destructors included.
struct ProcessLog {
  const Palette& palette = ProcessPalette();
  FdSink stderr_sink{STDERR_FILENO};
  asyncWriter writer{stderr_sink};
  LineLogger line{writer, palette.on};
  logStream stream{kStreamCapacity};
  runtimeLogger logger{palette, line, stream};
};

ProcessLog& Process() {
  static ProcessLog* const log = [] {
    auto* p = new ProcessLog();
    // Whatever is still queued when the process returns from main is written out.
    std::atexit([] { FlushAsync(); });
    base::SetTaskFailureHandler([](std::string_view task, std::string_view what) {
      Default().Error("TASK", "task %s: uncaught exception: %s", task, what);
    });
    return p;
  }();
  return *log;
}

// Set up before main, so the colour mode is fixed at process start.
[[maybe_unused]] const ProcessLog& process_at_start = Process();

}  // namespace

logStream& processStream() { return Process().stream; }

}  // namespace detail

detail::runtimeLogger& Default() { return detail::Process().logger; }

LineLogger& SharedLineLogger() { return detail::Process().line; }

void FlushAsync() { detail::Process().writer.Flush(); }

void CloseAsync() { detail::Process().writer.Close(); }

void ControlCommand(std::string_view session, std::string_view command, std::string_view reply) {
  Default().ControlCommand(session, command, reply);
}

void ControlNotification(std::string_view session, std::string_view line) {
  Default().ControlNotification(session, line);
}

}  // namespace corvanta::applog
