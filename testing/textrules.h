// Loader for the reference text-rule cases under base/testdata/textrules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/sourcedir.h"

namespace corvanta::testing {

struct TextRuleCase {
  int line = 0;          // 1-based line in the file, for failure messages
  nlohmann::json data;   // the whole case object
};

// Reads every case of `file` (e.g. "format.jsonl") whose "fn" equals `fn`
// (all cases when `fn` is empty). Fails the current test if the file is missing.
std::vector<TextRuleCase> LoadTextRules(std::string_view file, std::string_view fn = {});

// The byte string stored under `key` or under `key + "_hex"` (hex-decoded).
std::string CaseBytes(const nlohmann::json& obj, std::string_view key);

// Whether `key` or `key + "_hex"` is present.
bool CaseHas(const nlohmann::json& obj, std::string_view key);

std::string HexDecode(std::string_view hex);

// A big integer stored as a decimal string ("-42").
int64_t CaseInt64(const nlohmann::json& value);

// A float64 text as the cases write it: shortest decimal, "NaN", "+Inf", "-Inf", "-0".
double CaseFloat(const std::string& text);

}  // namespace corvanta::testing
