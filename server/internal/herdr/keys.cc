#include "server/internal/herdr/keys.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/text/text.h"

namespace corvanta::herdr {
namespace {

using base::text::Rune;

constexpr std::array<std::pair<std::string_view, std::string_view>, 23> keyNameAliases{{
    {"arrow_left", "left"},
    {"arrow_right", "right"},
    {"arrow_up", "up"},
    {"arrow_down", "down"},
    {"escape", "esc"},
    {"return", "enter"},
    {"bs", "backspace"},
    {"shifttab", "shift+tab"},
    {"shift_tab", "shift+tab"},
    {"shiftescape", "shift+esc"},
    {"shift_escape", "shift+esc"},
    {"shift_esc", "shift+esc"},
    {"shiftenter", "shift+enter"},
    {"shift_enter", "shift+enter"},
    {"ctrlj", "ctrl+j"},
    {"ctrl_j", "ctrl+j"},
    {"ctrlr", "ctrl+r"},
    {"ctrl_r", "ctrl+r"},
    {"pageup", "page_up"},
    {"page_up", "page_up"},
    {"pagedown", "page_down"},
    {"page_down", "page_down"},
    {"c-c", "ctrl+c"},
}};

enum Modifier { kCtrl, kAlt, kShift };

constexpr std::array<std::pair<std::string_view, Modifier>, 6> modifierAliases{{
    {"ctrl", kCtrl},
    {"control", kCtrl},
    {"alt", kAlt},
    {"option", kAlt},
    {"meta", kAlt},
    {"shift", kShift},
}};

constexpr std::array<std::string_view, 23> sendKeysBaseNames{
    "left",         "right",     "up",    "down",    "enter",     "esc",       "tab",   "backspace",
    "space",        "minus",     "comma", "period",  "slash",     "backslash", "quote", "double_quote",
    "double-quote", "semicolon", "colon", "percent", "ampersand", "backtick",  "plus"};

constexpr std::array<std::string_view, 8> refusedKeyNames{"home",   "end",      "insert",  "delete",
                                                          "pageup", "pagedown", "page_up", "page_down"};

template <typename Table>
bool contains(const Table& table, std::string_view name) {
  for (std::string_view v : table) {
    if (v == name) return true;
  }
  return false;
}

std::optional<std::string_view> aliasOf(std::string_view name) {
  for (const auto& [alias, canonical] : keyNameAliases) {
    if (alias == name) return canonical;
  }
  return std::nullopt;
}

std::optional<Modifier> modifierOf(std::string_view part) {
  for (const auto& [alias, mod] : modifierAliases) {
    if (alias == part) return mod;
  }
  return std::nullopt;
}

struct Modifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;

  void Add(Modifier m) {
    if (m == kCtrl) ctrl = true;
    if (m == kAlt) alt = true;
    if (m == kShift) shift = true;
  }
  bool Any() const { return ctrl || alt || shift; }
  // xterm's modifier parameter of modified cursor and function keys.
  char Param() const { return static_cast<char>('1' + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0)); }
};

std::vector<std::string_view> splitPlus(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find('+', start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string canonicalizeKeyName(std::string_view name) {
  std::string lower = base::text::ToLower(base::text::TrimSpace(name));
  if (auto canonical = aliasOf(lower)) return std::string(*canonical);
  // A base name spelt with an underscore is herdr's own name, not a chord.
  if (lower.find('_') == std::string::npos || contains(sendKeysBaseNames, lower)) return lower;
  for (char& c : lower) {
    if (c == '_') c = '+';
  }
  if (auto canonical = aliasOf(lower)) return std::string(*canonical);
  return lower;
}

// The function-key number 1..12 of a name "f<n>", leading zeros allowed.
std::optional<int> functionKeyNumber(std::string_view base) {
  if (base.size() < 2 || base[0] != 'f') return std::nullopt;
  int n = 0;
  for (char c : base.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > 12) return std::nullopt;
  }
  if (n < 1) return std::nullopt;
  return n;
}

// The one character a base consists of, if it is exactly one.
std::optional<Rune> singleRune(std::string_view base) {
  if (base.empty()) return std::nullopt;
  base::text::Decoded d = base::text::DecodeRune(base);
  if (d.size != base.size() || d.rune == base::text::kRuneError) return std::nullopt;
  return d.rune;
}

bool validSendKeysBase(std::string_view base) {
  if (contains(sendKeysBaseNames, base)) return true;
  if (base.size() > 1 && base[0] == 'f') return functionKeyNumber(base).has_value();
  std::optional<Rune> r = singleRune(base);
  if (!r) return false;
  return *r > 0xFF || !base::text::IsControl(*r);
}

std::string joinKey(const Modifiers& mods, std::string_view base) {
  std::string key;
  if (mods.ctrl) key += "ctrl+";
  if (mods.alt) key += "alt+";
  if (mods.shift) key += "shift+";
  key += base;
  return key;
}

std::pair<Modifiers, std::string_view> splitCanonical(std::string_view key) {
  if (key == "shift+tab") return {Modifiers{}, key};
  std::vector<std::string_view> parts = splitPlus(key);
  Modifiers mods;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (auto m = modifierOf(parts[i])) mods.Add(*m);
  }
  return {mods, parts.back()};
}

std::string functionKeySequence(std::string_view base, bool ctrl, bool alt, bool shift) {
  std::optional<int> n = functionKeyNumber(base);
  if (!n) return "";
  Modifiers mods{ctrl, alt, shift};
  if (*n <= 4) {
    char final = static_cast<char>('P' + (*n - 1));
    if (!mods.Any()) return std::string("\x1bO") + final;
    return std::string("\x1b[1;") + mods.Param() + final;
  }
  static constexpr std::array<std::string_view, 8> codes{"15", "17", "18", "19", "20", "21", "23", "24"};
  std::string seq = "\x1b[" + std::string(codes[static_cast<size_t>(*n - 5)]);
  if (mods.Any()) {
    seq += ';';
    seq += mods.Param();
  }
  seq += '~';
  return seq;
}

std::string namedKeySequence(std::string_view base, const Modifiers& mods) {
  static constexpr std::array<std::pair<std::string_view, char>, 4> arrows{
      {{"up", 'A'}, {"down", 'B'}, {"right", 'C'}, {"left", 'D'}}};
  for (const auto& [name, final] : arrows) {
    if (base != name) continue;
    if (!mods.Any()) return std::string("\x1b[") + final;
    return std::string("\x1b[1;") + mods.Param() + final;
  }
  if (base == "esc") {
    if (!mods.shift) return "\x1b";
    return mods.ctrl && !mods.alt ? "\x1b[27;6~" : "\x1b[27;2~";
  }
  if (base == "tab") return mods.shift ? "\x1b[Z" : "\t";
  if (base == "enter") {
    if (!mods.shift) return mods.ctrl ? "\n" : "\r";
    return mods.ctrl && !mods.alt ? "\x1b[13;6~" : "\x1b[13;2~";
  }
  if (base == "space") return mods.ctrl ? std::string(1, '\0') : " ";
  if (base == "backspace") return mods.ctrl ? "\x08" : "\x7f";
  if (base.size() > 1 && base[0] == 'f') return functionKeySequence(base, mods.ctrl, mods.alt, mods.shift);
  std::optional<Rune> r = singleRune(base);
  if (!r || *r >= 0x80) return "";
  char c = static_cast<char>(*r);
  char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (mods.ctrl && !mods.alt && lower >= 'a' && lower <= 'z') return std::string(1, static_cast<char>(lower - 0x60));
  if (mods.alt) return std::string("\x1b") + lower;
  return std::string(1, c);
}

std::string fallbackKeyBytes(std::string_view key) {
  auto [mods, base] = splitCanonical(key);
  if (base == "shift+tab" || (base == "tab" && mods.shift)) return "\x1b[Z";
  return namedKeySequence(base, mods);
}

struct Encoded {
  std::string key;
  std::string bytes;
  bool ok = false;
};

Encoded encodeSendKeys(std::string_view canonical) {
  Modifiers mods;
  std::optional<std::string_view> base;
  for (std::string_view raw : splitPlus(canonical)) {
    std::string_view part = base::text::TrimSpace(raw);
    if (part.empty()) return {};
    if (auto m = modifierOf(part)) {
      mods.Add(*m);
      continue;
    }
    if (base) return {};
    base = part;
  }
  if (!base) return {};
  std::string key;
  if (*base == "tab" && mods.shift) {
    Modifiers rest = mods;
    rest.shift = false;
    key = joinKey(rest, "shift+tab");
  } else {
    std::string_view b = *base;
    if (b == "escape") b = "esc";
    if (b == "return") b = "enter";
    if (b == "bs") b = "backspace";
    if (!validSendKeysBase(b)) return {};
    key = joinKey(mods, b);
  }
  std::string bytes = fallbackKeyBytes(key);
  return {std::move(key), std::move(bytes), true};
}

}  // namespace

WSKeyClassification ClassifyWSKey(std::string_view name) {
  std::string_view trimmed = base::text::TrimSpace(name);
  if (trimmed.empty()) return {};
  std::string canonical = canonicalizeKeyName(trimmed);
  if (canonical == "page_up") return {WSKeyScroll, "", "\x1b[5~", true};
  if (canonical == "page_down") return {WSKeyScroll, "", "\x1b[6~", true};
  if (contains(refusedKeyNames, canonical)) return {};
  Encoded enc = encodeSendKeys(canonical);
  if (!enc.ok) return {};
  return {WSKeySend, std::move(enc.key), std::move(enc.bytes), true};
}

}  // namespace corvanta::herdr
