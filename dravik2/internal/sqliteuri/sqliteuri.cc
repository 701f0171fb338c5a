#include "dravik2/internal/sqliteuri/sqliteuri.h"

#include <algorithm>

namespace dravik2::sqliteuri {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

template <class Keep>
std::string Escape(std::string_view s, bool space_as_plus, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view s, bool plus_as_space, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_as_space) {
      out->push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  return Escape(path, false, [](unsigned char c) {
    return Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' ||
           c == '=' || c == '@';
  });
}

bool UnescapePath(std::string_view path, std::string* out) { return Unescape(path, false, out); }

std::string EscapeQuery(std::string_view s) {
  return Escape(s, true, [](unsigned char c) { return Unreserved(c); });
}

std::string Values::Encode() const {
  std::vector<size_t> order(items_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable: the values of one name keep the order they were added in.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return items_[a].first < items_[b].first; });
  std::string out;
  for (size_t i : order) {
    if (!out.empty()) out.push_back('&');
    out += EscapeQuery(items_[i].first);
    out.push_back('=');
    out += EscapeQuery(items_[i].second);
  }
  return out;
}

bool ParseQuery(std::string_view query, Values* out) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string name, value;
    if (!Unescape(item.substr(0, eq), true, &name)) return false;
    if (eq != std::string_view::npos && !Unescape(item.substr(eq + 1), true, &value)) return false;
    out->Add(std::move(name), std::move(value));
  }
  return true;
}

std::string URL::String() const {
  std::string out = scheme + "://" + EscapePath(path);
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

URL FileURL(std::string_view path, char separator) {
  std::string p(path);
  if (separator != '/') std::replace(p.begin(), p.end(), separator, '/');
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return URL{"file", std::move(p), ""};
}

}  // namespace dravik2::sqliteuri
