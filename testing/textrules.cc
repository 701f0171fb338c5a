#include "testing/textrules.h"

#include <charconv>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

namespace corvanta::testing {

std::vector<TextRuleCase> LoadTextRules(std::string_view file, std::string_view fn) {
  std::vector<TextRuleCase> out;
  std::string path = SourcePath("base/testdata/textrules/" + std::string(file));
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) continue;
    auto obj = nlohmann::json::parse(line);
    if (!fn.empty() && obj.value("fn", "") != fn) continue;
    out.push_back({n, std::move(obj)});
  }
  if (!fn.empty() && out.empty()) ADD_FAILURE() << "no cases for " << fn << " in " << file;
  return out;
}

std::string HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

int64_t CaseInt64(const nlohmann::json& value) { return std::stoll(value.get<std::string>()); }

double CaseFloat(const std::string& text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

bool CaseHas(const nlohmann::json& obj, std::string_view key) {
  std::string k(key);
  return obj.contains(k) || obj.contains(k + "_hex");
}

std::string CaseBytes(const nlohmann::json& obj, std::string_view key) {
  std::string k(key);
  if (obj.contains(k)) return obj.at(k).get<std::string>();
  if (obj.contains(k + "_hex")) return HexDecode(obj.at(k + "_hex").get<std::string>());
  ADD_FAILURE() << "case has no member " << k;
  return {};
}

}  // namespace corvanta::testing
