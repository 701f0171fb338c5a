// The transcript route's answer: a 500-item read page of about 8 MB
// converted to its wire message and encoded as the route does it, against
// encoding the already converted message alone, in the same run; and the
// peak heap the conversion adds against the encoded size. Times are CPU
// times of the measuring thread.
//
//   agent_transcript_bench [rounds]   (default 20)
#include <cstdio>
#include <cstdlib>

#include "bench/heap_counter.h"
#include "bench/transcript_page.h"
#include "dravik2/reads.h"
#include "server/internal/httpapi/body.h"
#include "server/internal/httpapi/v2/dravik2_wire.h"

int main(int argc, char** argv) {
  namespace wire = corvanta::httpapi::v2::detail;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  dravik2::TranscriptReadOutcome outcome;
  outcome.Page = bench::Page();

  corvanta::wire::DravikTranscriptReadOutcome converted = wire::wireDravikTranscriptOutcome(outcome);
  auto encoded = corvanta::httpapi::marshalWire(converted);
  if (!encoded.ok()) {
    std::fprintf(stderr, "encode failed: %s\n", encoded.error().Message().c_str());
    return 1;
  }
  const size_t encoded_size = encoded->size();
  std::printf("transcript page: %zu items, %.2f MB encoded\n", outcome.Page->Items->size(),
              static_cast<double>(encoded_size) / 1e6);

  double route = bench::BestMillis(rounds, [&] {
    auto msg = wire::wireDravikTranscriptOutcome(outcome);
    if (!corvanta::httpapi::marshalWire(msg).ok()) std::abort();
  });
  double encode = bench::BestMillis(rounds, [&] {
    if (!corvanta::httpapi::marshalWire(converted).ok()) std::abort();
  });

  const size_t before = heap::live.load();
  heap::peak.store(before);
  {
    auto msg = wire::wireDravikTranscriptOutcome(outcome);
    (void)msg;
  }
  const size_t conversion_peak = heap::peak.load() - before;

  std::printf("encode alone            %8.2f ms\n", encode);
  std::printf("convert + encode        %8.2f ms  (%.2fx the encode; target at most 2x)\n", route, route / encode);
  std::printf("conversion peak heap    %8.2f MB  (%.2fx the encoded size; target at most 3x)\n",
              static_cast<double>(conversion_peak) / 1e6,
              static_cast<double>(conversion_peak) / static_cast<double>(encoded_size));
  return 0;
}
