// Readers of text from agents' own files: repository URLs found in their
// metadata, and JSONL files read backwards. A sanitised URL keeps only an
// https or ssh scheme and a host, and sanitising it again changes nothing;
// the backwards reader returns exactly the file's complete records, last
// first, each without a newline and at the offsets it reports; the forward
// line reader covers every byte once, returns each record within its bound
// exactly and marks the longer ones.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "dravik2/internal/detailutil/detailutil.h"
#include "dravik2/internal/sourcefile/linereader.h"
#include "dravik2/internal/sourcefile/sourcefile.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = corvanta::fuzz::AsText(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    std::optional<std::string> clean = dravik2::detailutil::SanitizeRepository(text);
    if (!clean.has_value()) return 0;
    FUZZ_CHECK(clean->rfind("https://", 0) == 0 || clean->rfind("ssh://", 0) == 0);
    FUZZ_CHECK(clean->find('#') == std::string::npos);
    if (clean->size() <= 4096) FUZZ_CHECK(dravik2::detailutil::SanitizeRepository(*clean) == clean);
    return 0;
  }
  int fd = ::memfd_create("agentfile", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return 0;
  }
  dravik2::sourcefile::ReverseLines r;
  r.File = fd;
  r.Offset = static_cast<int64_t>(text.size());
  r.MaxRecord = 1 + data[0] % 64;
  int64_t last_start = r.Offset + 1;
  for (int i = 0; i <= static_cast<int>(text.size()) + 1; ++i) {
    auto rec = r.Next(base::Background());
    if (!rec.ok()) {
      FUZZ_CHECK(base::Is(rec.error(), dravik2::sourcefile::ErrRecordExceedsBound));
      auto skipped = r.SkipRecord(base::Background(), 1 << 20);
      FUZZ_CHECK(skipped.ok() && skipped->Start <= skipped->End && skipped->End < last_start);
      last_start = skipped->Start;
      continue;
    }
    if (!rec->Found) break;
    FUZZ_CHECK(rec->End < last_start && rec->Start <= rec->End);
    FUZZ_CHECK(rec->End - rec->Start <= r.MaxRecord);
    FUZZ_CHECK(text[static_cast<size_t>(rec->End)] == '\n');
    FUZZ_CHECK(rec->Bytes == text.substr(static_cast<size_t>(rec->Start), static_cast<size_t>(rec->End - rec->Start)));
    FUZZ_CHECK(rec->Bytes.find('\n') == std::string::npos);
    last_start = rec->Start;
  }
  ::close(fd);

  // Forward, through a buffer small enough that records span fills.
  size_t off = 0;
  dravik2::sourcefile::LineReader fwd(
      [&, at = size_t{0}](char* buf, size_t n) mutable -> base::Result<size_t> {
        n = std::min(n, text.size() - at);
        std::copy_n(text.data() + at, n, buf);
        at += n;
        return n;
      },
      1 + data[0] % 17);
  const int64_t bound = r.MaxRecord + 1;
  for (;;) {
    dravik2::sourcefile::Line line = fwd.Next(bound);
    FUZZ_CHECK(!line.Err);
    const std::string_view rest = text.substr(off);
    const size_t nl = rest.find('\n');
    FUZZ_CHECK(static_cast<size_t>(line.Consumed) == (nl == std::string_view::npos ? rest.size() : nl + 1));
    FUZZ_CHECK(line.Newline == (nl != std::string_view::npos));
    FUZZ_CHECK(line.Oversized == (line.Consumed > bound));
    if (!line.Oversized) FUZZ_CHECK(line.Bytes == rest.substr(0, line.Newline ? nl : rest.size()));
    off += static_cast<size_t>(line.Consumed);
    if (!line.Newline) break;
  }
  FUZZ_CHECK(off == text.size());
  return 0;
}
