// The parsers of tmux's list output (panes, windows, sessions) and of its
// escaped free-text fields: a strict parse that succeeds agrees with the
// lenient one, which hands back every line it could not read.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/lines.h"
#include "server/internal/tmuxcli/format.h"

namespace tc = corvanta::tmuxcli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvanta::fuzz::AsText(data, size);
  const std::vector<std::string> lines = corvanta::fuzz::Lines(text);

  auto panes = tc::ParsePaneLines(lines);
  auto [lenient_panes, bad_panes] = tc::ParsePaneLinesLenient(lines);
  FUZZ_CHECK(lenient_panes.size() + bad_panes.size() <= lines.size());
  if (panes.ok()) {
    FUZZ_CHECK(*panes == lenient_panes);
    FUZZ_CHECK(bad_panes.empty());
  }
  auto windows = tc::ParseWindowLines(lines);
  auto [lenient_windows, bad_windows] = tc::ParseWindowLinesLenient(lines);
  FUZZ_CHECK(lenient_windows.size() + bad_windows.size() <= lines.size());
  if (windows.ok()) {
    FUZZ_CHECK(*windows == lenient_windows);
    FUZZ_CHECK(bad_windows.empty());
  }
  (void)tc::ParseSessionLines(lines);
  (void)tc::ParseSessionBytes(text);
  for (const std::string& line : lines) {
    base::Result<std::string> decoded = tc::DecodeFormatText(line);
    if (decoded.ok()) FUZZ_CHECK(decoded->size() <= line.size());
  }
  return 0;
}
