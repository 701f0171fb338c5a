// Small incremental scanners over terminal byte streams: bells, OSC 9
// desktop notifications, colour replies leaking into visible text; and the
// stateless splitters of the phone's input (mouse reports, query replies).
//
// Scanners keep their state between calls, so a sequence split across chunks
// is found exactly as if it had come in one. They are not safe for concurrent
// use: each belongs to the one task that reads its stream. The free functions
// keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::termstream {

// Finds BEL bytes outside control strings (DCS, PM, APC, OSC).
class BellScanner {
 public:
  // True when at least one bell was found in `data`.
  bool Feed(std::string_view data);
  // True when nothing is pending (the scanner may be discarded).
  bool Idle() const;

 private:
  bool feedByte(uint8_t b);  // one byte inside a control string or after ESC

  bool inControlString = false;
  bool oscString = false;
  bool escPending = false;
  bool controlEsc = false;
  int utf8Remaining = 0;
};

// One desktop notification found in terminal output.
struct Notification {
  std::string Title;
  std::string Body;
  std::string Source;

  friend bool operator==(const Notification&, const Notification&) = default;
};

namespace detail {

// Gathers the payload of each OSC control string. The payload storage is
// reused from one OSC to the next, so feeding allocates at most once.
class oscCollector {
 public:
  // Consumes bytes of `data` up to and including the byte that completes an
  // OSC, or all of them. Returns the number consumed; when an OSC completed
  // within its payload limit, `*done` holds its payload, valid until the next
  // call.
  size_t feed(std::string_view data, size_t limit, std::optional<std::string_view>* done);
  bool idle() const;

 private:
  void startOSC();
  // Returns true when the byte completes the OSC.
  bool feedOSCByte(uint8_t b, size_t limit);
  void appendOSCPayload(uint8_t b, size_t limit);
  void finishOSC();

  bool escPending = false;
  bool inOSC = false;
  bool oscEsc = false;
  bool discardOSC = false;
  int utf8Remaining = 0;
  std::string payload;
};

// Decodes one tmux escape at the backslash that starts `s`: returns the byte
// and sets `*len` to the escape's length, or sets `*len` to 0 when the
// backslash is an ordinary byte.
uint8_t decodeTmuxEscape(std::string_view s, size_t* len);

// Calls `sink` with consecutive runs of the decoded bytes of tmux-escaped
// `text`, without building the decoded text.
template <class Sink>
void forEachDecodedRun(std::string_view text, Sink&& sink) {
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, '\\', text.size() - i);
    if (hit == nullptr) break;
    i = static_cast<const char*>(hit) - text.data();
    size_t len = 0;
    const char decoded = static_cast<char>(decodeTmuxEscape(text.substr(i), &len));
    if (len == 0) {
      ++i;
      continue;
    }
    if (i > start) sink(text.substr(start, i - start));
    sink(std::string_view(&decoded, 1));
    i += len;
    start = i;
  }
  if (start < text.size()) sink(text.substr(start));
}

// Feeds the decoded bytes of tmux-escaped `text` to `collector` and calls
// `on_payload` with the payload of every OSC completed, in order.
template <class F>
void feedEscapedOSC(std::string_view text, oscCollector& collector, size_t limit, F&& on_payload) {
  forEachDecodedRun(text, [&](std::string_view run) {
    while (!run.empty()) {
      std::optional<std::string_view> done;
      run.remove_prefix(collector.feed(run, limit, &done));
      if (done) on_payload(*done);
    }
  });
}

// The results of `parse` (an optional<T>) for every OSC completed in
// tmux-escaped `text`, in order; none without a collector.
template <class T, class Parse>
std::vector<T> collectEscapedOSC(std::string_view text, oscCollector* collector, size_t limit, Parse&& parse) {
  std::vector<T> found;
  if (collector == nullptr) return found;
  feedEscapedOSC(text, *collector, limit, [&](std::string_view payload) {
    if (std::optional<T> item = parse(payload)) found.push_back(std::move(*item));
  });
  return found;
}

}  // namespace detail

// Finds OSC 9 desktop notifications and yields their sanitised text.
class NotificationScanner {
 public:
  // The notifications completed in `data`, in order.
  std::vector<Notification> Feed(std::string_view data);
  bool Idle() const { return osc.idle(); }

 private:
  friend std::vector<Notification> ScanEscapedNotificationsWithScanner(std::string_view text,
                                                                       NotificationScanner* scanner);
  detail::oscCollector osc;
};

// Notices colour-query replies (OSC 10/11/12 "rgb:" answers) that leaked
// into visible output as plain text.
class OSCLeakScanner {
 public:
  // True when a leak was completed in `data`.
  bool Feed(std::string_view data);

 private:
  static constexpr size_t kWindowMax = 128;
  static constexpr size_t kWindowKeep = 64;

  bool feedByte(char b);
  bool appendPlain(char b);
  // Appends plain bytes without a colon while no pair is pending, ending in
  // the state that appending them one by one would leave.
  void appendPlainRun(const char* data, size_t n);
  void resetWindow();
  bool validPair(int a, int p) const;
  bool secondBodyComplete() const;

  uint8_t parserState = 0;
  size_t windowLen = 0;
  char plainWindow[kWindowMax + 1] = {};
  int rgbAnchor = -1;
  bool pairPending = false;
};

// True when the tmux-escaped `text` holds a bell; `scanner` carries state
// across calls, or a fresh scanner serves this call only when it is null.
bool ContainsEscapedBellWithScanner(std::string_view text, BellScanner* scanner);
inline bool ContainsEscapedBell(std::string_view text) { return ContainsEscapedBellWithScanner(text, nullptr); }

// The notifications completed in tmux-escaped `text`; none without a scanner.
std::vector<Notification> ScanEscapedNotificationsWithScanner(std::string_view text,
                                                              NotificationScanner* scanner);

// `data` without SGR and X10 mouse reports; unchanged (and not copied) when
// it holds none.
std::string StripMouseReports(std::string data);

// A stretch of the phone's input: typed bytes, or terminal query replies.
struct InputSegment {
  std::string_view Data;  // a sub-range of the input
  bool Reply = false;
};

// Splits input into typed runs and runs of query replies (device
// attributes, colour-scheme reports, OSC colour replies, XTVERSION).
std::vector<InputSegment> SplitQueryReplies(std::string_view data);

// `replies` read as replies from the start, without the OSC 4, 10 and 11
// colour replies among them, which the server answers itself; other replies
// are kept, and so is the rest from the first byte where no reply starts.
std::string DropColorReplies(std::string_view replies);

}  // namespace corvanta::termstream
