// Decoding and validating a large transcript read page against a plain parse
// of the same bytes, and validating it (with its size check) against a plain
// encode, in the same run. Times are CPU times of the measuring thread.
//
//   transcript_bench [rounds]   (default 20)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "bench/transcript_page.h"
#include "dravik2/api/v1/transcript.h"

using bench::BestMillis;
using bench::Page;
namespace v1 = dravik2::api::v1;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const v1::TranscriptReadPage page = Page();
  if (base::Error e = page.Validate()) {
    std::fprintf(stderr, "page invalid: %s\n", e.Message().c_str());
    return 1;
  }
  const std::string text = *page.MarshalJSON();
  std::printf("read page: %zu items, %.2f MB\n", page.Items->size(), static_cast<double>(text.size()) / 1e6);

  double parse = BestMillis(rounds, [&] {
    if (!base::json::Parse(text).ok()) std::abort();
  });
  double decode = BestMillis(rounds, [&] {
    v1::TranscriptReadPage p;
    if (base::Error e = p.UnmarshalJSON(text)) std::abort();
  });
  double encode = BestMillis(rounds, [&] {
    if (!page.MarshalJSON().ok()) std::abort();
  });
  double validate = BestMillis(rounds, [&] {
    if (page.Validate()) std::abort();
  });
  std::printf("plain parse        %8.2f ms\n", parse);
  std::printf("decode + validate  %8.2f ms  (%.2fx the parse; target at most 3x)\n", decode, decode / parse);
  std::printf("plain encode       %8.2f ms\n", encode);
  std::printf("validate           %8.2f ms  (%.2fx the encode; target at most 1.5x)\n", validate, validate / encode);
  return 0;
}
