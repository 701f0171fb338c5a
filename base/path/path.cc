#include "base/path/path.h"

#include <algorithm>

#include "base/text/text.h"

namespace base::path {
namespace {

// Appends the non-empty elements joined with "/" (empty ones in between would
// only add slashes that cleaning removes).
template <class Range>
std::string JoinRange(const Range& elems) {
  std::string joined;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  return joined.empty() ? std::string() : Clean(joined);
}

struct ChunkResult {
  std::string_view rest;
  bool ok = false;
  bool bad_pattern = false;
};
constexpr ChunkResult kNoMatch{{}, false, false};
constexpr ChunkResult kBadPattern{{}, false, true};

// Splits off a leading run of '*' and the chunk up to the next '*' outside a
// class.
struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  Chunk out;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    out.star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a dangling '\' is reported by MatchChunk
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  out.chunk = pattern.substr(0, i);
  out.rest = pattern.substr(i);
  return out;
}

// Reads one class character, unescaping '\'. A class must not end right after
// it, so running out of pattern is an error here too.
bool ClassChar(std::string_view& chunk, text::Rune& r) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return false;
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  text::Decoded d = text::DecodeRune(chunk);
  if (d.rune == text::kRuneError && d.size == 1) return false;
  r = d.rune;
  chunk.remove_prefix(d.size);
  return !chunk.empty();
}

// Matches `chunk` (no '*') against the start of `s`. After a mismatch the rest
// of the chunk is still parsed so that a malformed pattern is always reported.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        text::Rune r = 0;
        if (!failed) {
          text::Decoded d = text::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool matched = false;
        for (int ranges = 0;; ++ranges) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          text::Rune lo, hi;
          if (!ClassChar(chunk, lo)) return kBadPattern;
          hi = lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            if (!ClassChar(chunk, hi)) return kBadPattern;
          }
          if (lo <= r && r <= hi) matched = true;
        }
        if (matched == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          s.remove_prefix(text::DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return kBadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return kNoMatch;
  return {s, true, false};
}

base::Error RelError(std::string_view base_path, std::string_view target_path) {
  return base::New("Rel: can't make " + std::string(target_path) + " relative to " + std::string(base_path));
}

// The end of the element that starts at `from`.
size_t ElementEnd(std::string_view p, size_t from) {
  size_t slash = p.find('/', from);
  return slash == std::string_view::npos ? p.size() : slash;
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Length of `out` that ".." may not back up over: the root, or leading ".."
  // elements of a relative path.
  size_t floor = 0;
  if (rooted) {
    out.push_back('/');
    r = floor = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > floor) {
        size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1 : 0)) out.push_back('/');
      size_t end = ElementEnd(path, r);
      out.append(path.substr(r, end - r));
      r = end;
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(const std::vector<std::string>& elems) { return JoinRange(elems); }

std::string Join(std::initializer_list<std::string_view> elems) { return JoinRange(elems); }

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) { return Clean(Split(path).first); }

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::pair<std::string, std::string> Split(std::string_view path) {
  size_t cut = path.rfind('/');
  cut = cut == std::string_view::npos ? 0 : cut + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

base::Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing '*' takes the rest of the name unless that crosses a '/'.
      return name.find('/') == std::string_view::npos;
    }
    // The last chunk must use up the name; an earlier one may leave some.
    ChunkResult m = MatchChunk(c.chunk, name);
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    if (m.bad_pattern) return ErrBadPattern;
    bool advanced = false;
    if (c.star) {
      // Let the star take 1, 2, ... bytes of the name, never a '/'.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ChunkResult t = MatchChunk(c.chunk, name.substr(i + 1));
        if (t.ok) {
          if (pattern.empty() && !t.rest.empty()) continue;
          name = t.rest;
          advanced = true;
          break;
        }
        if (t.bad_pattern) return ErrBadPattern;
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      if (MatchChunk(rest.chunk, "").bad_pattern) return ErrBadPattern;
    }
    return false;
  }
  return name.empty();
}

base::Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string from = Clean(base_path);
  const std::string to = Clean(target_path);
  if (from == to) return std::string(".");
  if (from == ".") from.clear();
  if (IsAbs(from) != IsAbs(to)) return RelError(base_path, target_path);

  // Skip the leading elements the two have in common. The paths differ, so
  // the walk stops at a differing element before either runs out.
  const std::string_view f = from, t = to;
  size_t f0 = 0, fi = 0, t0 = 0, ti = 0;
  while (true) {
    fi = ElementEnd(f, fi);
    ti = ElementEnd(t, ti);
    if (f.substr(f0, fi - f0) != t.substr(t0, ti - t0)) break;
    if (fi < f.size()) ++fi;
    if (ti < t.size()) ++ti;
    f0 = fi;
    t0 = ti;
  }
  // Climbing out of a ".." would need the name of the directory above it.
  if (f.substr(f0, fi - f0) == "..") return RelError(base_path, target_path);
  if (f0 == f.size()) return std::string(t.substr(t0));

  // One ".." for every element of base left over, then the rest of target.
  size_t ups = 1 + std::count(f.begin() + static_cast<std::ptrdiff_t>(f0), f.end(), '/');
  std::string out;
  out.reserve(ups * 3 + (t.size() - t0));
  for (size_t i = 0; i < ups; ++i) {
    if (i > 0) out.push_back('/');
    out += "..";
  }
  if (t0 != t.size()) {
    out.push_back('/');
    out.append(t.substr(t0));
  }
  return out;
}

}  // namespace base::path
