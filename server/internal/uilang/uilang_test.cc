#include "server/internal/uilang/uilang.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/text.h"

namespace corvanta::uilang {
namespace {

// Restores the process-wide language when a test ends.
class LangScope {
 public:
  explicit LangScope(Lang lang) : saved_(Active()) { SetActive(lang); }
  ~LangScope() { SetActive(saved_); }

 private:
  Lang saved_;
};

// The directives of a format, each as written ("%-5.2f", "%[2]d", "%%"),
// scanned the way the formatter scans them.
std::vector<std::string> Directives(std::string_view f) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = f.size();
  auto arg_index = [&] {
    if (i < n && f[i] == '[') {
      const size_t close = f.find(']', i);
      i = close == std::string_view::npos ? i + 1 : close + 1;
    }
  };
  auto number = [&] {
    if (i < n && f[i] == '*') {
      ++i;
      return;
    }
    while (i < n && f[i] >= '0' && f[i] <= '9') ++i;
  };
  while (i < n) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) break;
    i = pct + 1;
    while (i < n && std::string_view("#0+- ").find(f[i]) != std::string_view::npos) ++i;
    arg_index();
    number();
    if (i + 1 < n && f[i] == '.') {
      ++i;
      arg_index();
      number();
    }
    arg_index();
    if (i >= n) {
      out.emplace_back(f.substr(pct));
      break;
    }
    i += std::max<size_t>(1, base::text::DecodeRune(f.substr(i)).size);  // the verb may be any character
    out.emplace_back(f.substr(pct, i - pct));
  }
  return out;
}

TEST(Directives, ScansLikeTheFormatter) {
  const std::vector<std::string> want = {"%s", "%-5.2f", "%[2]*d", "%%", "%q", "%#o", "%语"};
  EXPECT_EQ(Directives("a %s b %-5.2f %[2]*d 100%% %q%#o %语"), want);
  EXPECT_EQ(Directives("tail %"), std::vector<std::string>{"%"});
}

uint64_t Fnv1a(uint64_t h, std::string_view s) {
  for (const unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

TEST(Catalogue, HoldsExactlyTheKnownKeys) {
  const auto entries = detail::Catalogue();
  std::set<std::string_view> keys;
  for (const auto& e : entries) EXPECT_TRUE(keys.insert(e.en).second) << "duplicate key: " << e.en;
  EXPECT_EQ(entries.size(), 1193u);

  // Pins the whole key set: any key added, dropped or edited by one byte
  // changes the digest of the sorted keys.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::string_view k : keys) h = Fnv1a(Fnv1a(h, k), std::string_view("\0", 1));
  EXPECT_EQ(h, 0xec58ebfc0b43792dULL);

  // Keys with escapes are stored decoded, and fixed errors other packages
  // declare are present.
  for (const std::string_view k : {
           std::string_view("Dravik hook %s results:\n"),
           std::string_view("config file not found: %s\nPlease run the installer first."),
           std::string_view("Use \"%s [command] --help\" for more information about a command."),
           std::string_view("  · System Settings → General → Login Items & Extensions → turn on Corvanta"),
           std::string_view("doctor found failed checks"),
           std::string_view("relay pairing did not complete"),
           std::string_view("Doctor did not finish."),
           std::string_view("The server did not start within 30 seconds."),
           std::string_view("incompatible server"),
           std::string_view("running server identity does not match local identity"),
           std::string_view("unsupported language %q (supported: en, zh-Hans)"),
       }) {
    EXPECT_TRUE(keys.contains(k)) << k;
  }
}

TEST(Catalogue, FixedTranslations) {
  const std::map<std::string_view, std::string_view> want = {
      {"this instance", "本实例"},
      {"(none)", "(无)"},
      {"Running", "运行中"},
      {"Corvanta Server: Running", "Corvanta Server: 运行中"},
      {"%d items need attention", "%d 项需要注意"},
      {"load Relay registration identity: %w", "无法加载 Relay 注册身份: %w"},
      {"Installed: %s\nThis file: %s", "已安装：%s\n此文件：%s"},
      {"macOS App", "macOS App"},
  };
  for (const auto& [en, zh] : want) EXPECT_EQ(In(Lang::kSimplifiedChinese, en), zh) << en;
}

TEST(Catalogue, TranslationsKeepDirectivesInOrder) {
  for (const auto& e : detail::Catalogue()) {
    SCOPED_TRACE(e.en);
    EXPECT_EQ(Directives(e.zh_hans), Directives(e.en));
    EXPECT_FALSE(e.zh_hans.empty());
    EXPECT_TRUE(base::text::ValidUTF8(e.zh_hans));
  }
}

TEST(Translate, FollowsTheActiveLanguage) {
  const std::string uncatalogued = "no such text";
  {
    LangScope en(Lang::kEnglish);
    EXPECT_EQ(Active(), Lang::kEnglish);
    const std::string_view running = "Running";
    EXPECT_EQ(T(running).data(), running.data());  // English is handed back, not copied
    EXPECT_EQ(T(uncatalogued), uncatalogued);
    EXPECT_EQ(Tf("%d items need attention", 3), "3 items need attention");
    EXPECT_EQ(In(Lang::kSimplifiedChinese, "Running"), "运行中");
  }
  {
    LangScope zh(Lang::kSimplifiedChinese);
    EXPECT_EQ(Active(), Lang::kSimplifiedChinese);
    EXPECT_EQ(T("Running"), "运行中");
    EXPECT_EQ(T("Running "), "Running ");  // keys match byte for byte
    EXPECT_EQ(T("running"), "running");
    EXPECT_EQ(T(uncatalogued), uncatalogued);
    EXPECT_EQ(Tf("%d items need attention", 3), "3 项需要注意");
    EXPECT_EQ(Tf("Installed: %s\nThis file: %s", "1.2", "1.1"), "已安装：1.2\n此文件：1.1");
    EXPECT_EQ(In(Lang::kEnglish, "Running"), "Running");
  }
}

TEST(Translate, Errors) {
  const base::Error cause = base::New("disk full");
  LangScope zh(Lang::kSimplifiedChinese);

  const base::Error wrapped = uilang::Errorf("load Relay registration identity: %w", cause);
  EXPECT_EQ(wrapped.Message(), "无法加载 Relay 注册身份: disk full");
  EXPECT_TRUE(base::Is(wrapped, cause));

  // A plain error keeps the language it was made in.
  const base::Error plain = Error("Running");
  SetActive(Lang::kEnglish);
  EXPECT_EQ(plain.Message(), "运行中");
}

TEST(Translate, SentinelFollowsLanguageOnEachRead) {
  LangScope en(Lang::kEnglish);
  const base::Error sentinel = Sentinel("Doctor did not finish.");
  const base::Error wrapped = base::Errorf("gui: %w", sentinel);
  EXPECT_EQ(sentinel.Message(), "Doctor did not finish.");

  SetActive(Lang::kSimplifiedChinese);
  EXPECT_EQ(sentinel.Message(), "诊断未完成。");
  EXPECT_TRUE(base::Is(wrapped, sentinel));
  EXPECT_FALSE(base::Is(Sentinel("Doctor did not finish."), sentinel));  // identity, not text

  SetActive(Lang::kEnglish);
  EXPECT_EQ(sentinel.Message(), "Doctor did not finish.");
}

TEST(Parse, AcceptedSpellings) {
  const struct {
    std::string_view in;
    Lang want;
  } cases[] = {
      {"en", Lang::kEnglish},        {"EN-us", Lang::kEnglish},    {"en_US", Lang::kEnglish},
      {" ZH_CN ", Lang::kSimplifiedChinese}, {"zh", Lang::kSimplifiedChinese},
      {"zh-cn", Lang::kSimplifiedChinese},   {"zh-Hans", Lang::kSimplifiedChinese},
      {"\tZH-HANS\n", Lang::kSimplifiedChinese},
  };
  for (const auto& c : cases) {
    const auto got = Parse(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_EQ(String(Lang::kEnglish), "en");
  EXPECT_EQ(String(Lang::kSimplifiedChinese), "zh-Hans");
}

TEST(Parse, RejectsOthersNamingTheInputAsGiven) {
  LangScope en(Lang::kEnglish);
  for (const std::string_view in : {"fr", "zh-TW", "english", ""}) {
    EXPECT_FALSE(Parse(in).ok()) << in;
  }
  EXPECT_EQ(Parse("fr").error().Message(), "unsupported language \"fr\" (supported: en, zh-Hans)");
  EXPECT_EQ(Parse(" fr ").error().Message(), "unsupported language \" fr \" (supported: en, zh-Hans)");

  SetActive(Lang::kSimplifiedChinese);
  EXPECT_EQ(Parse("fr").error().Message(), "不支持的语言 \"fr\" (支持：en、zh-Hans)");
}

TEST(FromLocale, FirstNonBlankVariableDecides) {
  const struct {
    std::map<std::string, std::string> env;
    Lang want;
  } cases[] = {
      {{}, Lang::kEnglish},
      {{{"LANG", "zh_CN.UTF-8"}}, Lang::kSimplifiedChinese},
      {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, Lang::kEnglish},
      {{{"LC_ALL", "  "}, {"LC_MESSAGES", "ZH_tw"}, {"LANG", "en_US"}}, Lang::kSimplifiedChinese},
      {{{"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "zh_CN"}}, Lang::kEnglish},
      {{{"LANG", " zh_CN "}}, Lang::kSimplifiedChinese},
  };
  for (const auto& c : cases) {
    const Lang got = FromLocale([&](const std::string& name) {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.env);
  }
  EXPECT_EQ(FromLocale(nullptr), Lang::kEnglish);
}

TEST(FromSystemLanguages, OnlyTheFirstEntryCounts) {
  const struct {
    std::vector<std::string> langs;
    Lang want;
  } cases[] = {
      {{}, Lang::kEnglish},
      {{"zh-Hans-CN"}, Lang::kSimplifiedChinese},
      {{"ZH-Hant"}, Lang::kSimplifiedChinese},
      {{"en-US", "zh-Hans"}, Lang::kEnglish},
  };
  for (const auto& c : cases) EXPECT_EQ(FromSystemLanguages(c.langs), c.want) << ::testing::PrintToString(c.langs);
}

}  // namespace
}  // namespace corvanta::uilang
