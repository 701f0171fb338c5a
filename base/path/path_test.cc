#include "base/path/path.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/textrules.h"

namespace base::path {
namespace {

using corvanta::testing::LoadTextRules;
using Json = nlohmann::json;

// Runs `check` on every case of `fn` in path.jsonl, naming the line on failure.
void ForEachCase(const char* fn, const std::function<void(const Json&)>& check) {
  for (const auto& c : LoadTextRules("path.jsonl", fn)) {
    SCOPED_TRACE("path.jsonl:" + std::to_string(c.line));
    check(c.data);
  }
}

std::string In(const Json& c) { return c.at("in").get<std::string>(); }

TEST(PathRules, EveryCaseHasAChecker) {
  const std::vector<std::string> known = {"path_clean",  "path_join",  "path_base",
                                          "path_dir",    "path_ext",   "path_is_abs",
                                          "path_split",  "path_match", "path_rel"};
  for (const auto& c : LoadTextRules("path.jsonl")) {
    std::string fn = c.data.at("fn");
    EXPECT_NE(std::find(known.begin(), known.end(), fn), known.end()) << "line " << c.line << ": " << fn;
  }
}

TEST(PathRules, ElementFunctions) {
  const std::pair<const char*, std::function<std::string(const std::string&)>> fns[] = {
      {"path_clean", [](const std::string& s) { return Clean(s); }},
      {"path_base", [](const std::string& s) { return Base(s); }},
      {"path_dir", [](const std::string& s) { return Dir(s); }},
      {"path_ext", [](const std::string& s) { return Ext(s); }},
  };
  for (const auto& f : fns) {
    ForEachCase(f.first, [&](const Json& c) {
      EXPECT_EQ(f.second(In(c)), c.at("out").get<std::string>()) << f.first;
    });
  }
  ForEachCase("path_is_abs", [](const Json& c) { EXPECT_EQ(IsAbs(In(c)), c.at("out").get<bool>()); });
  ForEachCase("path_split", [](const Json& c) {
    auto [dir, file] = Split(In(c));
    EXPECT_EQ(dir, c.at("out").at(0).get<std::string>());
    EXPECT_EQ(file, c.at("out").at(1).get<std::string>());
  });
}

TEST(PathRules, Join) {
  ForEachCase("path_join", [](const Json& c) {
    auto elems = c.at("in").get<std::vector<std::string>>();
    EXPECT_EQ(Join(elems), c.at("out").get<std::string>());
  });
  // The variadic form goes through the same rules.
  EXPECT_EQ(Join("/a", std::string("b/"), std::string_view("../c")), "/a/c");
  EXPECT_EQ(Join("", ""), "");
}

TEST(PathRules, Match) {
  ForEachCase("path_match", [](const Json& c) {
    std::string pattern = c.at("pattern"), name = c.at("name");
    base::Result<bool> got = Match(pattern, name);
    if (c.contains("err")) {
      ASSERT_FALSE(got.ok()) << pattern;
      EXPECT_TRUE(base::Is(got.error(), ErrBadPattern));
      EXPECT_EQ(got.error().Message(), c.at("err").get<std::string>());
    } else {
      ASSERT_TRUE(got.ok()) << pattern << ": " << got.error().Message();
      EXPECT_EQ(*got, c.at("out").get<bool>()) << pattern << " vs " << name;
    }
  });
}

TEST(PathRules, Rel) {
  ForEachCase("path_rel", [](const Json& c) {
    std::string from = c.at("base"), to = c.at("target");
    base::Result<std::string> got = Rel(from, to);
    if (c.contains("err")) {
      ASSERT_FALSE(got.ok()) << from << " -> " << to;
      EXPECT_EQ(got.error().Message(), c.at("err").get<std::string>());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.at("out").get<std::string>());
    }
  });
}

}  // namespace
}  // namespace base::path
