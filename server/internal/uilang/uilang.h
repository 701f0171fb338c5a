// The language of the texts people read (command line, diagnostics, desktop
// window, menu bar, installers, pairing page). Code is written with English
// texts; T turns one into the active language through a catalogue keyed by
// the exact English text. The server's log stays in English.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/format/format.h"

#if defined(__clang__)
#define CORVANTA_UILANG_LIFETIMEBOUND [[clang::lifetimebound]]
#else
#define CORVANTA_UILANG_LIFETIMEBOUND
#endif

namespace corvanta::uilang {

enum class Lang : uint8_t {
  kEnglish,            // "en"
  kSimplifiedChinese,  // "zh-Hans"
};

// The text form: "en" or "zh-Hans".
std::string_view String(Lang lang);

// "en", "en-us", "en_us" and "zh", "zh-cn", "zh_cn", "zh-hans" in any case,
// surrounded by any white space; anything else is an error.
base::Result<Lang> Parse(std::string_view text);

// Reads one environment variable; "" when unset.
using EnvReader = std::function<std::string(const std::string& name)>;

// The first non-blank of LC_ALL, LC_MESSAGES and LANG decides: Chinese when
// it starts with "zh", English otherwise (so LC_ALL=C beats LANG=zh_CN).
Lang FromLocale(const EnvReader& getenv);

// Only the first preferred language counts.
Lang FromSystemLanguages(std::span<const std::string> languages);

// The process-wide language; English until set. Safe from any thread.
Lang Active();
void SetActive(Lang lang);

// `text` in `lang`: the catalogue's translation, or `text` itself when the
// language is English or the catalogue lacks the text. The result refers to
// `text` or to the static catalogue, so it must not outlive a temporary.
std::string_view In(Lang lang, std::string_view text CORVANTA_UILANG_LIFETIMEBOUND);
// In(Active(), text).
std::string_view T(std::string_view text CORVANTA_UILANG_LIFETIMEBOUND);

// The translated format, formatted with `args`.
template <class... A>
std::string Tf(std::string_view format, const A&... args) {
  return base::Sprintf(T(format), args...);
}

// An error with the translated, formatted message; each %w argument stays
// reachable as a cause.
template <class... A>
base::Error Errorf(std::string_view format, const A&... args) {
  return base::Errorf(T(format), args...);
}

// A plain error of the text translated now; later language changes do not
// affect it.
base::Error Error(std::string_view text);

// A fixed error whose message is translated each time it is read, so it
// follows the active language. Declare once and compare with base::Is:
//   inline const base::Error ErrDoctorFailed = uilang::Sentinel("doctor found failed checks");
base::Error Sentinel(std::string_view text);

// The node behind a Sentinel; `text()` is the English text.
class SentinelError : public base::ErrorNode {
 public:
  explicit SentinelError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string Message() const override;

 private:
  std::string text_;
};

namespace detail {
struct CatalogueEntry {
  std::string_view en;
  std::string_view zh_hans;
};
// Every entry of the catalogue, in table order.
std::span<const CatalogueEntry> Catalogue();
}  // namespace detail

}  // namespace corvanta::uilang
