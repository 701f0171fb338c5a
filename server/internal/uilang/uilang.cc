#include "server/internal/uilang/uilang.h"

#include <atomic>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/text/text.h"

namespace corvanta::uilang {
namespace {

std::atomic<Lang> g_active{Lang::kEnglish};

using Index = std::unordered_map<std::string_view, std::string_view>;

// Built on first use and never changed, so readers need no lock.
const Index& ChineseIndex() {
  static const Index* const index = [] {
    auto* m = new Index();
    const auto entries = detail::Catalogue();
    m->reserve(entries.size());
    for (const auto& e : entries) m->emplace(e.en, e.zh_hans);
    return m;
  }();
  return *index;
}

bool StartsWithZh(std::string_view s) { return base::text::ToLower(s).starts_with("zh"); }

}  // namespace

std::string_view String(Lang lang) {
  switch (lang) {
    case Lang::kEnglish: return "en";
    case Lang::kSimplifiedChinese: return "zh-Hans";
  }
  return "en";
}

base::Result<Lang> Parse(std::string_view text) {
  const std::string norm = base::text::ToLower(base::text::TrimSpace(text));
  if (norm == "en" || norm == "en-us" || norm == "en_us") return Lang::kEnglish;
  if (norm == "zh" || norm == "zh-cn" || norm == "zh_cn" || norm == "zh-hans") return Lang::kSimplifiedChinese;
  return uilang::Errorf("unsupported language %q (supported: en, zh-Hans)", text);
}

Lang FromLocale(const EnvReader& getenv) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string value = getenv ? getenv(name) : std::string();
    const std::string_view trimmed = base::text::TrimSpace(value);
    if (trimmed.empty()) continue;
    return StartsWithZh(trimmed) ? Lang::kSimplifiedChinese : Lang::kEnglish;
  }
  return Lang::kEnglish;
}

Lang FromSystemLanguages(std::span<const std::string> languages) {
  if (!languages.empty() && StartsWithZh(languages.front())) return Lang::kSimplifiedChinese;
  return Lang::kEnglish;
}

Lang Active() { return g_active.load(std::memory_order_acquire); }

void SetActive(Lang lang) { g_active.store(lang, std::memory_order_release); }

std::string_view In(Lang lang, std::string_view text) {
  if (lang != Lang::kSimplifiedChinese) return text;
  const Index& index = ChineseIndex();
  const auto it = index.find(text);
  return it == index.end() ? text : it->second;
}

std::string_view T(std::string_view text) { return In(Active(), text); }

base::Error Error(std::string_view text) { return base::New(T(text)); }

base::Error Sentinel(std::string_view text) {
  return base::Error(std::make_shared<const SentinelError>(std::string(text)));
}

std::string SentinelError::Message() const { return std::string(T(text_)); }

}  // namespace corvanta::uilang
