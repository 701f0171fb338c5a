#include "server/internal/termstream/bytes.h"
#include "server/internal/termstream/termstream.h"

namespace corvanta::termstream {
namespace {

uint8_t at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Length of an SGR mouse report (ESC [ < b ; x ; y M|m) at the start of s,
// or 0.
size_t sgrMouseReportLength(std::string_view s) {
  size_t i = 3;
  for (int field = 0; field < 3; ++field) {
    const size_t start = i;
    while (i < s.size() && IsDigit(at(s, i))) ++i;
    if (i == start || i - start > 10 || i >= s.size()) return 0;
    if (field < 2) {
      if (s[i] != ';') return 0;
      ++i;
    }
  }
  return s[i] == 'M' || s[i] == 'm' ? i + 1 : 0;
}

// Length of a mouse report at the start of s, or 0.
size_t mouseReportLength(std::string_view s) {
  if (s.size() < 3 || at(s, 0) != kESC || s[1] != '[') return 0;
  if (s[2] == '<') return sgrMouseReportLength(s);
  if (s[2] == 'M' && s.size() >= 6 && at(s, 3) >= 0x20 && at(s, 4) >= 0x20 && at(s, 5) >= 0x20) return 6;
  return 0;
}

// Device attributes (CSI ? … c, CSI > … c) and colour-scheme reports
// (CSI ? 997;1 n, CSI ? 997;2 n).
size_t csiReplyLength(std::string_view s) {
  if (s.size() < 4 || (s[2] != '?' && s[2] != '>')) return 0;
  size_t i = 3;
  bool digit = false;
  while (i < s.size() && (IsDigit(at(s, i)) || s[i] == ';')) {
    digit |= IsDigit(at(s, i));
    ++i;
  }
  if (!digit || i >= s.size()) return 0;
  const std::string_view run = s.substr(3, i - 3);
  if (s[i] == 'c') return i + 1;
  if (s[i] == 'n' && s[2] == '?' && (run == "997;1" || run == "997;2")) return i + 1;
  return 0;
}

// OSC 4, 10, 11 or 12 colour reply with an rgb: body of three groups.
size_t oscColorReplyLength(std::string_view s) {
  size_t i = 2;
  const std::string_view rest = s.substr(2);
  if (rest.starts_with("10;") || rest.starts_with("11;") || rest.starts_with("12;")) {
    i += 3;
  } else if (rest.starts_with("4;")) {
    i += 2;
    const size_t start = i;
    while (i < s.size() && i - start < 3 && IsDigit(at(s, i))) ++i;
    if (i == start || i >= s.size() || s[i] != ';') return 0;
    ++i;
  } else {
    return 0;
  }
  if (!s.substr(i).starts_with("rgb:")) return 0;
  i += 4;
  for (int group = 0; group < 3; ++group) {
    if (group > 0) {
      if (i >= s.size() || s[i] != '/') return 0;
      ++i;
    }
    const size_t start = i;
    while (i < s.size() && i - start < 4 && IsHex(at(s, i))) ++i;
    if (i == start) return 0;
  }
  if (i < s.size() && at(s, i) == kBEL) return i + 1;
  if (i + 1 < s.size() && at(s, i) == kESC && s[i + 1] == '\\') return i + 2;
  return 0;
}

// ESC P > | text ESC \, with at most 256 printable bytes of text.
size_t xtversionReplyLength(std::string_view s) {
  if (!s.starts_with("\x1bP>|")) return 0;
  size_t i = 4;
  const size_t limit = i + 256;
  while (i < s.size() && i < limit && at(s, i) >= 0x20 && at(s, i) <= 0x7E) ++i;
  if (i + 1 < s.size() && at(s, i) == kESC && s[i + 1] == '\\') return i + 2;
  return 0;
}

// Length of the query reply at the start of s, or 0.
size_t queryReplyLength(std::string_view s) {
  if (s.size() < 2 || at(s, 0) != kESC) return 0;
  switch (s[1]) {
    case 'P':
      return xtversionReplyLength(s);
    case '[':
      return csiReplyLength(s);
    case ']':
      return oscColorReplyLength(s);
    default:
      return 0;
  }
}

// Replies the server answers itself from the host palette.
bool isHostColorReply(std::string_view reply) {
  return reply.starts_with("\x1b]10;") || reply.starts_with("\x1b]11;") || reply.starts_with("\x1b]4;");
}

}  // namespace

std::string StripMouseReports(std::string data) {
  // Compacted in place: nothing is copied until the first report.
  size_t out = 0;
  size_t i = 0;
  bool removed = false;
  while (i < data.size()) {
    const size_t n = mouseReportLength(std::string_view(data).substr(i));
    if (n > 0) {
      i += n;
      removed = true;
      continue;
    }
    if (removed) data[out] = data[i];
    ++out;
    ++i;
  }
  data.resize(out);
  return data;
}

std::vector<InputSegment> SplitQueryReplies(std::string_view data) {
  std::vector<InputSegment> segments;
  auto add = [&](size_t start, size_t end, bool reply) {
    if (start == end) return;
    if (!segments.empty() && segments.back().Reply == reply) {
      const InputSegment& last = segments.back();
      segments.back().Data = std::string_view(last.Data.data(), last.Data.size() + (end - start));
      return;
    }
    segments.push_back(InputSegment{data.substr(start, end - start), reply});
  };
  size_t typed_start = 0;
  size_t i = 0;
  const char* const end = data.data() + data.size();
  while (i < data.size()) {
    i = static_cast<size_t>(FindByte(data.data() + i, end, kESC) - data.data());
    if (i == data.size()) break;
    const size_t n = queryReplyLength(data.substr(i));
    if (n == 0) {
      ++i;
      continue;
    }
    add(typed_start, i, false);
    add(i, i + n, true);
    i += n;
    typed_start = i;
  }
  add(typed_start, data.size(), false);
  return segments;
}

std::string DropColorReplies(std::string_view replies) {
  std::string out;
  out.reserve(replies.size());
  size_t i = 0;
  while (i < replies.size()) {
    const std::string_view rest = replies.substr(i);
    const size_t n = queryReplyLength(rest);
    if (n == 0) {
      out.append(rest);
      break;
    }
    if (!isHostColorReply(rest)) out.append(rest.substr(0, n));
    i += n;
  }
  return out;
}

}  // namespace corvanta::termstream
