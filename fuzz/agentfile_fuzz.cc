// Readers of text from agents' own files: repository URLs found in their
// metadata, and JSONL files read backwards. A sanitised URL keeps only an
// https or ssh scheme and a host, and sanitising it again changes nothing;
// the backwards reader returns exactly the file's complete records, last
// first, each without a newline and at the offsets it reports.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "dravik2/internal/detailutil/detailutil.h"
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
  return 0;
}
