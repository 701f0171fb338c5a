#include "server/internal/herdr/keys.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanta::herdr {
namespace {

struct KeyCase {
  std::string name;
  WSKeyKind kind;
  std::string key;
  std::string bytes;
};

TEST(ClassifyWSKeyTest, KeysGiveCanonicalNameAndBytes) {
  const KeyCase cases[] = {
      {" Enter ", WSKeySend, "enter", "\r"},
      {"RETURN", WSKeySend, "enter", "\r"},
      {"ctrl+c", WSKeySend, "ctrl+c", "\x03"},
      {"c-c", WSKeySend, "ctrl+c", "\x03"},
      {"ctrl_a", WSKeySend, "ctrl+a", "\x01"},
      {"ctrl+ctrl+a", WSKeySend, "ctrl+a", "\x01"},
      {"ctrl+[", WSKeySend, "ctrl+[", "["},
      {"shift+a", WSKeySend, "shift+a", "a"},
      {"shift+tab", WSKeySend, "shift+tab", "\x1b[Z"},
      {"shifttab", WSKeySend, "shift+tab", "\x1b[Z"},
      {"shift_tab", WSKeySend, "shift+tab", "\x1b[Z"},
      {"ctrl+shift+tab", WSKeySend, "ctrl+shift+tab", "\x1b[Z"},
      {"page_up", WSKeyScroll, "", "\x1b[5~"},
      {"PageUp", WSKeyScroll, "", "\x1b[5~"},
      {"Page_Down", WSKeyScroll, "", "\x1b[6~"},
      {"f5", WSKeySend, "f5", "\x1b[15~"},
      {"f05", WSKeySend, "f05", "\x1b[15~"},
      {"f12", WSKeySend, "f12", "\x1b[24~"},
      {"shift+f1", WSKeySend, "shift+f1", "\x1b[1;2P"},
      {"ctrl+alt+shift+f10", WSKeySend, "ctrl+alt+shift+f10", "\x1b[21;8~"},
      {"alt+x", WSKeySend, "alt+x",
       "\x1b"
       "x"},
      {"option+x", WSKeySend, "alt+x",
       "\x1b"
       "x"},
      {"up", WSKeySend, "up", "\x1b[A"},
      {"Control+Shift+Up", WSKeySend, "ctrl+shift+up", "\x1b[1;6A"},
      {"shift+ctrl+up", WSKeySend, "ctrl+shift+up", "\x1b[1;6A"},
      {"arrow_left", WSKeySend, "left", "\x1b[D"},
      {"ctrl+escape", WSKeySend, "ctrl+esc", "\x1b"},
      {"shift_escape", WSKeySend, "shift+esc", "\x1b[27;2~"},
      {"ctrl+shift+esc", WSKeySend, "ctrl+shift+esc", "\x1b[27;6~"},
      {"shift+return", WSKeySend, "shift+enter", "\x1b[13;2~"},
      {"ctrl+enter", WSKeySend, "ctrl+enter", "\n"},
      {"ctrl+space", WSKeySend, "ctrl+space", std::string(1, '\0')},
      {"bs", WSKeySend, "backspace", "\x7f"},
      {"ctrl+backspace", WSKeySend, "ctrl+backspace", "\x08"},
      // Names herdr sends by name but that have no byte form.
      {"minus", WSKeySend, "minus", ""},
      {"double-quote", WSKeySend, "double-quote", ""},
      {"double_quote", WSKeySend, "double_quote", ""},
      {"\xc3\xa9", WSKeySend, "\xc3\xa9", ""},
      // The single letter f is a character, not a function key.
      {"f", WSKeySend, "f", "f"},
      {"ctrl+f", WSKeySend, "ctrl+f", "\x06"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    WSKeyClassification got = ClassifyWSKey(c.name);
    EXPECT_TRUE(got.OK);
    EXPECT_EQ(got.Kind, c.kind);
    EXPECT_EQ(got.Key, c.key);
    EXPECT_EQ(got.Bytes, c.bytes);
  }
}

TEST(ClassifyWSKeyTest, RefusesNonKeys) {
  const char* names[] = {
      "",       "   ",        "ctrl",          "ctrl+", "+",   "a+b", "double+quote", "home", "ctrl+home",    "end",
      "insert", "alt+delete", "shift+page_up", "f0",    "f13", "foo", "ctrl+\x01",    "\xff", "ctrl+\xc2\x85"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    WSKeyClassification got = ClassifyWSKey(name);
    EXPECT_FALSE(got.OK);
    EXPECT_EQ(got.Kind, WSKeyNone);
    EXPECT_EQ(got.Key, "");
    EXPECT_EQ(got.Bytes, "");
  }
}

}  // namespace
}  // namespace corvanta::herdr
