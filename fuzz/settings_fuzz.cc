// The settings file as the user (or any program) left it, and the duration
// texts its retention settings hold. What the reader accepts has trimmed
// values, and writing it to a new file reads back the same; a parsed
// duration prints as a text that parses to the same value.
#include <cctype>
#include <string>

#include "base/time/time.h"
#include "fuzz/fuzz.h"
#include "fuzz/scratch.h"
#include "server/internal/config/config.h"

namespace {

bool Trimmed(std::string_view s) {
  return s.empty() || (!std::isspace(static_cast<unsigned char>(s.front())) &&
                       !std::isspace(static_cast<unsigned char>(s.back())));
}

void CheckSettings(std::string_view text) {
  namespace config = corvanta::config;
  const std::string path = corvanta::fuzz::WriteScratch("config.toml", text);
  base::Result<config::SettingsMap> read = config::Read(path);
  if (!read.ok()) return;
  for (const auto& [key, value] : *read) {
    FUZZ_CHECK(!key.empty());
    FUZZ_CHECK(Trimmed(value));
  }
  for (const auto& [key, value] : *read) {
    if (config::ValidateEntry(key, value)) return;  // not writable as read: nothing to compare
  }
  const std::string copy = corvanta::fuzz::WriteScratch("copy.toml", "");
  if (config::WriteKeys(copy, *read)) return;
  base::Result<config::SettingsMap> back = config::Read(copy);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(*back == *read);
}

void CheckDuration(std::string_view text) {
  base::Result<base::Duration> d = base::ParseDuration(text);
  if (!d.ok()) return;
  base::Result<base::Duration> back = base::ParseDuration(d->String());
  FUZZ_CHECK(back.ok() && *back == *d);
}

}  // namespace

// The first byte picks the parser; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = corvanta::fuzz::AsText(data + 1, size - 1);
  if (data[0] & 1) {
    CheckDuration(text);
  } else {
    CheckSettings(text);
  }
  return 0;
}
