// The repaint tokenizer fed output in chunks: every byte belongs to exactly
// one token, in order, except an unfinished tail, and no token's recorded
// parameters outgrow their buffers.
#include <vector>

#include "fuzz/fuzz.h"
#include "server/internal/repaintcapture/tokenizer.h"

namespace rc = corvanta::repaintcapture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const corvanta::fuzz::Chunked in = corvanta::fuzz::SplitChunks(data, size);
  rc::Tokenizer t;
  int64_t next = 0;  // where the next token must start
  for (std::string_view chunk : in.chunks) {
    t.Feed(chunk, [&](const rc::Token& tok) {
      FUZZ_CHECK(tok.Start == next);
      FUZZ_CHECK(tok.End > tok.Start);
      FUZZ_CHECK(tok.paramsLen <= tok.params.size() && tok.interLen <= tok.inter.size() &&
                 tok.payloadLen <= tok.payload.size());
      next = tok.End;
    });
    FUZZ_CHECK(next <= t.Offset());
    int64_t pending = t.PendingStart();
    FUZZ_CHECK(pending == -1 ? next == t.Offset() : pending == next);
  }
  FUZZ_CHECK(t.Offset() == static_cast<int64_t>(in.payload.size()));
  return 0;
}
