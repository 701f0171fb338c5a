// Named keys of terminal input ("enter", "ctrl+c", "shift+tab", "page_up",
// "f5", "alt+x", …): one classification serves every terminal backend, giving
// herdr's canonical name for its send-keys request and the xterm byte
// sequence that byte-stream backends write into the pane.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::herdr {

enum WSKeyKind : int {
  WSKeyNone = 0,    // not a key
  WSKeySend = 1,    // a key herdr can send by name
  WSKeyScroll = 2,  // a page scroll key, which herdr cannot send by name
};

struct WSKeyClassification {
  WSKeyKind Kind = WSKeyNone;
  std::string Key;    // canonical name for WSKeySend, empty otherwise
  std::string Bytes;  // terminal byte sequence; may be empty for a WSKeySend key
  bool OK = false;    // Kind != WSKeyNone
};

// Classifies a named key. Byte writers accept it when OK and Bytes is not
// empty; senders by name when Kind is WSKeySend and Key is not empty.
// Stateless and safe from any thread.
WSKeyClassification ClassifyWSKey(std::string_view name);

}  // namespace corvanta::herdr
