// What the durable store reads back from text it does not control at the
// moment of reading: the catalogue and transcript page cursors that a client
// hands in, and archived envelopes. A cursor is accepted only as the exact
// text its record encodes to; an envelope that decodes and validates has a
// canonical form that decodes to the same canonical form.
#include <string>

#include "dravik2/internal/storage/sqlite/store.h"
#include "fuzz/fuzz.h"

namespace detail = dravik2::storage::sqlite::detail;

// The first byte picks the reader; the rest is its text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = corvanta::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      base::Result<detail::catalogCursor> c = detail::decodeCatalogCursor(text);
      if (c.ok() && !text.empty()) {
        base::Result<std::string> again = detail::encodeCatalogCursor(*c);
        FUZZ_CHECK(again.ok() && *again == text);
      }
      break;
    }
    case 1: {
      base::Result<detail::transcriptCursor> c = detail::decodeTranscriptCursor(text);
      if (c.ok() && !text.empty()) {
        base::Result<std::string> again = detail::encodeTranscriptCursor(*c);
        FUZZ_CHECK(again.ok() && *again == text);
      }
      break;
    }
    default: {
      base::Result<dravik2::ingest::Envelope> e = detail::decodeEnvelopeJSON(text);
      if (!e.ok() || e->Validate()) break;
      base::Result<std::string> canonical = dravik2::ingest::Canonical(*e);
      if (!canonical.ok()) break;  // a year past 9999 has no canonical form
      base::Result<dravik2::ingest::Envelope> back = detail::decodeEnvelopeJSON(*canonical);
      FUZZ_CHECK(back.ok() && !back->Validate());
      base::Result<std::string> again = dravik2::ingest::Canonical(*back);
      FUZZ_CHECK(again.ok() && *again == *canonical);
      break;
    }
  }
  return 0;
}
