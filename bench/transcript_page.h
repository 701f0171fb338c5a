// A large transcript read page and CPU timing, shared by the benchmarks
// that convert, encode or decode one.
#pragma once

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dravik2/api/v1/transcript.h"
#include "dravik2/internal/identity/identity.h"

namespace bench {

namespace v1 = dravik2::api::v1;

inline std::string Filler(size_t n, int seed) {
  static const char* kWords[] = {"the ", "parser ", "reads ", "\"quoted\" ", "café ", "tab\t", "line\n", "<tag> ",
                                 "value ", "x = y; "};
  std::string s;
  for (int i = seed; s.size() < n; ++i) s += kWords[i % 10];
  return s;
}

// About 8 MB: 500 items of text, tool calls with presentations and diffs, and
// tool results.
inline v1::TranscriptReadPage Page() {
  v1::TranscriptReadPage p;
  p.SchemaVersion = "dv2.transcript-read-page.v1";
  p.SessionRef = *dravik2::identity::EncodeSessionRef("claude:origin-1:0f8fad5b-d9cb-469f-a165-70867728950e");
  p.SnapshotToken = "snap-42";
  p.ChangeToken = 42;
  p.Coverage = {"complete", "", "rev-9"};
  p.Items.emplace();
  base::Time t = *base::ParseRFC3339("2024-01-02T03:04:05Z");
  for (int i = 0; i < 500; ++i) {
    v1::TranscriptItem item;
    item.ItemID = "item-" + std::to_string(100000 + i);
    item.Revision = 1;
    item.PresentationAt = t.Add(base::Millisecond * i);
    item.SourceKinds = std::vector<std::string>{"hook", "jsonl"};
    item.ContentBlocks.emplace();
    switch (i % 3) {
      case 0:
        item.Kind = "assistant";
        item.Role = "assistant";
        item.ContentBlocks->push_back({"thinking", Filler(2000, i), "", "", "", "", "", std::nullopt});
        item.ContentBlocks->push_back({"text", Filler(12000, i + 1), "", "", "", "", "", std::nullopt});
        break;
      case 1: {
        item.Kind = "tool_call";
        item.Role = "assistant";
        v1::ToolPresentation pres;
        pres.Category = "edit";
        pres.DisplayName = "Edit";
        pres.Target = "/src/app/module_" + std::to_string(i) + ".cc";
        pres.Files = std::vector<v1::ToolFileChange>{
            {pres.Target, "--- a\n+++ b\n@@ -1,40 +1,40 @@\n" + Filler(8000, i)}};
        pres.Questions = std::vector<v1::ToolQuestion>{};
        item.ContentBlocks->push_back({"tool_call", "", "Edit", "toolu_" + std::to_string(i),
                                       "{\"file_path\":\"" + pres.Target + "\",\"old\":\"" + Filler(3000, i) + "\"}",
                                       "", "", pres});
        break;
      }
      default:
        item.Kind = "tool_result";
        item.Role = "tool";
        item.ContentBlocks->push_back(
            {"tool_result", Filler(14000, i), "", "toolu_" + std::to_string(i - 1), "", "", "", std::nullopt});
        break;
    }
    p.Items->push_back(std::move(item));
  }
  p.Anchor = v1::TranscriptScrollAnchor{p.Items->back().ItemID, 1};
  return p;
}

// This thread's CPU time in milliseconds: other work on a shared machine
// does not count.
inline double CPUMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The fastest of `rounds` runs of f, in milliseconds of CPU time.
template <class F>
double BestMillis(int rounds, F f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    double start = CPUMillis();
    f();
    best = std::min(best, CPUMillis() - start);
  }
  return best;
}

}  // namespace bench
