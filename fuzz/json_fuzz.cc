// base/json: the strict parser, the syntax check, the duplicate-key check,
// raw copying through the writer and the object reader, all given the same
// text, must agree with each other; what one accepts, encoding and parsing
// again must reproduce.
#include <string>

#include "base/json/json.h"
#include "fuzz/fuzz.h"

using corvanta::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  const bool valid = base::json::Valid(text);

  // The parser with the syntax check's limits accepts exactly what it does.
  base::json::ParseOptions loose;
  loose.max_bytes = 0;
  loose.max_depth = 10000;
  loose.reject_duplicates = false;
  base::Result<base::json::Value> v = base::json::Parse(text, loose);
  FUZZ_CHECK(v.ok() == valid);
  if (!base::json::RejectDuplicateJSONKeys(text)) FUZZ_CHECK(valid);
  if (base::json::Parse(text).ok()) FUZZ_CHECK(valid);

  // Raw copying compacts once and for all.
  base::json::Writer raw;
  raw.Raw(text);
  base::Result<std::string> copied = std::move(raw).Finish();
  FUZZ_CHECK(copied.ok() == (valid || text.empty()));
  if (copied.ok() && valid) {
    FUZZ_CHECK(base::json::Valid(*copied));
    FUZZ_CHECK(copied->size() <= text.size() * 6);
    base::json::Writer again;
    again.Raw(*copied);
    base::Result<std::string> twice = std::move(again).Finish();
    FUZZ_CHECK(twice.ok() && *twice == *copied);
  }

  if (!v.ok()) return 0;
  // Encoding is a fixed point after one round.
  base::Result<std::string> encoded = base::json::Encode(*v);
  FUZZ_CHECK(encoded.ok());
  base::Result<base::json::Value> back = base::json::Parse(*encoded, loose);
  FUZZ_CHECK(back.ok());
  base::Result<std::string> reencoded = base::json::Encode(*back);
  FUZZ_CHECK(reencoded.ok() && *reencoded == *encoded);

  // Each member's source bytes are one valid value.
  if (v->IsObject()) {
    base::json::ObjectReader reader(*v, text);
    for (const auto& m : v->Members()) {
      std::string member;
      reader.Raw(m.key, &member);
      // Empty when the name does not read back (invalid UTF-8 in it).
      if (!member.empty()) FUZZ_CHECK(base::json::Valid(member));
      std::string s;
      reader.String(m.key, &s);
    }
    (void)reader.Finish();
  }
  return 0;
}
