// Colour queries in program output, and the palette the phone sends: the
// scanner finds the same queries whether the stream comes whole or in chunks,
// each query's bytes are in the stream and its reply is well formed; cutting
// queries out never grows the text; a palette of any text is refused or
// complete.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "server/internal/hostcolors/hostcolors.h"

namespace hc = corvanta::hostcolors;

namespace {

std::vector<std::string> Raws(const std::vector<hc::Query>& qs) {
  std::vector<std::string> out;
  for (const hc::Query& q : qs) out.push_back(q.Raw);
  return out;
}

void CheckPalette(std::string_view text) {
  // Lines: foreground, background, then ANSI colours.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  while (lines.size() < 2) lines.emplace_back();
  std::vector<std::string> ansi(lines.begin() + 2, lines.end());
  auto palette = hc::ParsePalette(lines[0], lines[1], ansi);
  if (!palette.ok()) return;
  FUZZ_CHECK(*palette != nullptr);
  hc::Scanner s;
  for (const hc::Query& q : s.Feed("\x1b]10;?\x07\x1b]11;?\x1b\\\x1b]4;0;?;255;?\x1b\\")) {
    FUZZ_CHECK(!q.Reply(palette->get()).empty());
  }
}

}  // namespace

// The first byte's low bit picks the palette; otherwise it seeds the chunks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    CheckPalette(corvanta::fuzz::AsText(data + 1, size - 1));
    return 0;
  }
  corvanta::fuzz::Chunked in = corvanta::fuzz::SplitChunks(data, size);
  hc::Scanner whole, chunked;
  const std::vector<hc::Query> a = whole.Feed(in.payload);
  std::vector<hc::Query> b;
  for (std::string_view c : in.chunks) {
    for (hc::Query& q : chunked.Feed(c)) b.push_back(std::move(q));
  }
  FUZZ_CHECK(Raws(a) == Raws(b));
  for (const hc::Query& q : a) {
    FUZZ_CHECK(in.payload.find(q.Raw) != std::string_view::npos);
    FUZZ_CHECK(q.code() == 4 || q.code() == 10 || q.code() == 11);
    FUZZ_CHECK(q.Reply(nullptr).empty());
  }
  const std::string removed = hc::Remove(in.payload);
  FUZZ_CHECK(removed.size() <= in.payload.size());
  return 0;
}
