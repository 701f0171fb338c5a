// Terminal output scanners (bells, desktop notifications, colour-reply leaks,
// program status) and the splitters of the phone's input. A scanner fed the
// output in chunks must find exactly what it finds in one piece; the input
// splitter's pieces must cover its input; strippers never grow their input.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "server/internal/termstream/programstatus.h"
#include "server/internal/termstream/termstream.h"

namespace ts = corvanta::termstream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const corvanta::fuzz::Chunked in = corvanta::fuzz::SplitChunks(data, size);
  const std::string_view whole = in.payload;

  {
    ts::BellScanner one, many;
    bool found_whole = one.Feed(whole);
    bool found_chunks = false;
    for (std::string_view c : in.chunks) found_chunks |= many.Feed(c);
    FUZZ_CHECK(found_whole == found_chunks);
    FUZZ_CHECK(one.Idle() == many.Idle());
  }
  {
    ts::NotificationScanner one, many;
    std::vector<ts::Notification> a = one.Feed(whole);
    std::vector<ts::Notification> b;
    for (std::string_view c : in.chunks) {
      for (auto& n : many.Feed(c)) b.push_back(std::move(n));
    }
    FUZZ_CHECK(a == b);
  }
  {
    ts::OSCLeakScanner one, many;
    bool found_whole = one.Feed(whole);
    bool found_chunks = false;
    for (std::string_view c : in.chunks) found_chunks |= many.Feed(c);
    FUZZ_CHECK(found_whole == found_chunks);
  }

  // tmux-escaped output arrives a line at a time.
  {
    ts::BellScanner bell;
    ts::NotificationScanner notes;
    ts::ProgramStatusScanner status;
    size_t start = 0;
    while (start <= whole.size()) {
      size_t end = whole.find('\n', start);
      if (end == std::string_view::npos) end = whole.size();
      std::string_view line = whole.substr(start, end - start);
      (void)ts::ContainsEscapedBellWithScanner(line, &bell);
      (void)ts::ScanEscapedNotificationsWithScanner(line, &notes);
      for (const ts::ProgramStatusEvent& e : ts::ScanEscapedProgramStatus(line, &status)) {
        FUZZ_CHECK(e.Report.App.size() <= 32);
        FUZZ_CHECK(!e.PromptStart || e.Report.State.empty());
      }
      start = end + 1;
    }
  }

  // The phone's input.
  std::vector<ts::InputSegment> segments = ts::SplitQueryReplies(whole);
  size_t pos = 0;
  for (const ts::InputSegment& s : segments) {
    FUZZ_CHECK(!s.Data.empty());
    FUZZ_CHECK(s.Data.data() == whole.data() + pos);
    pos += s.Data.size();
  }
  FUZZ_CHECK(pos == whole.size());
  FUZZ_CHECK(ts::StripMouseReports(std::string(whole)).size() <= whole.size());
  std::string kept = ts::DropColorReplies(whole);
  FUZZ_CHECK(kept.size() <= whole.size());
  // Colour replies go from anywhere in the leading run of replies (an OSC 12
  // reply before them stays), so what is kept is not a suffix; dropping again
  // finds nothing more.
  FUZZ_CHECK(ts::DropColorReplies(kept) == kept);
  return 0;
}
