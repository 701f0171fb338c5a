#include "server/internal/tmuxcli/format.h"

#include <charconv>
#include <optional>

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::tmuxcli {

std::string escapedFormatVariable(std::string_view name) {
  return "#{s/[\\]/\\\\\\\\/;s/\n/\\\\n/;s/\t/\\\\t/;s/\r/\\\\r/:" + std::string(name) + "}";
}

const std::string PaneFormat =
    "#{window_id}\t#{pane_index}\t#{pane_id}\t#{pane_active}\t#{window_zoomed_flag}\t#{pane_in_mode}\t#{pane_mode}\t"
    "#{history_size}\t#{scroll_position}\t" +
    escapedFormatVariable("pane_title") + "\t" + escapedFormatVariable("pane_current_command") + "\t" +
    escapedFormatVariable("pane_current_path") +
    "\t#{pane_left}\t#{pane_top}\t#{pane_width}\t#{pane_height}\t#{pane_pid}\t#{alternate_on}\t"
    "#{mouse_standard_flag}\t#{mouse_button_flag}\t#{mouse_all_flag}\t#{mouse_any_flag}\t#{mouse_utf8_flag}\t"
    "#{mouse_sgr_flag}";

const std::string WindowFormat = "#{window_index}\t#{window_id}\t#{window_active}\t#{window_panes}\t#{window_zoomed_flag}\t" +
                                 escapedFormatVariable("window_name");

const std::string SessionFormat = "#{session_id}\t" + escapedFormatVariable("session_name") +
                                  "\t#{session_windows}\t#{session_created}\t#{session_attached}\t#{pid}\t#{start_time}\t" +
                                  escapedFormatVariable("session_path");

namespace {

using Fields = std::vector<std::string>;

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

Fields SplitAll(std::string_view s, char sep) {
  Fields out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// At most `n` pieces split at single spaces; the last takes the rest.
Fields splitTrailingTextFields(std::string_view s, size_t n) {
  Fields out;
  while (out.size() + 1 < n) {
    const size_t at = s.find(' ');
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.emplace_back(s);
  return out;
}

template <class T>
std::optional<T> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Error parseUint32Field(const std::string& s, const char* what, uint32_t* out) {
  std::optional<uint32_t> v = ParseDecimal<uint32_t>(s);
  if (!v) return base::Errorf(what, s);
  *out = *v;
  return {};
}

base::Error parseOptionalUint32Field(const std::string& s, const char* what, uint32_t* out) {
  if (s.empty()) {
    *out = 0;
    return {};
  }
  return parseUint32Field(s, what, out);
}

base::Error parseFlagField(const std::string& s, const char* what, bool* out) {
  if (s != "0" && s != "1") return base::Errorf(what, s);
  *out = s == "1";
  return {};
}

base::Error decodeFormatFields(Fields* fields, std::initializer_list<size_t> positions) {
  for (size_t pos : positions) {
    if (pos > fields->size()) continue;
    base::Result<std::string> decoded = DecodeFormatText((*fields)[pos - 1]);
    if (!decoded) return base::Errorf("field %d: %w", pos, decoded.error());
    (*fields)[pos - 1] = std::move(*decoded);
  }
  return {};
}

// The line as kept, or nullopt for a line to skip.
std::optional<std::string> recordLine(const std::string& line) {
  const std::string_view trimmed = base::text::TrimSpace(line);
  if (trimmed.empty()) return std::nullopt;
  if (line.find('\t') == std::string::npos) return std::string(trimmed);
  return line;
}

std::string truncateForLog(const std::string& line) {
  if (line.size() <= 120) return line;
  return line.substr(0, 120) + "...";
}

base::Error parseLineError(std::string_view kind, size_t number, const std::string& line, const base::Error& reason) {
  return base::Errorf("invalid tmux %s output line %d: %s: %s", kind, number, reason, truncateForLog(line));
}

base::Result<Pane> buildPaneFromParts(const Fields& f) {
  if (f.size() != 18 && f.size() != 24) return base::Errorf("expected %d or %d fields, got %d", 18, 24, f.size());
  Pane p;
  p.WindowID = f[0];
  p.ID = f[2];
  p.Mode = f[6];
  p.Title = f[9];
  p.Command = f[10];
  p.CurrentPath = f[11];
  base::Error err;
  const auto u = [&](size_t i, const char* what, uint32_t* out) {
    if (!err) err = parseUint32Field(f[i], what, out);
  };
  const auto opt = [&](size_t i, const char* what, uint32_t* out) {
    if (!err) err = parseOptionalUint32Field(f[i], what, out);
  };
  const auto flag = [&](size_t i, const char* what, bool* out) {
    if (!err) err = parseFlagField(f[i], what, out);
  };
  u(1, "invalid pane index %q", &p.Index);
  flag(3, "invalid pane active flag %q", &p.Active);
  flag(4, "invalid pane zoomed flag %q", &p.Zoomed);
  flag(5, "invalid pane in-mode flag %q", &p.InMode);
  u(7, "invalid pane history size %q", &p.HistorySize);
  opt(8, "invalid pane scroll position %q", &p.ScrollPosition);
  u(12, "invalid pane left %q", &p.Left);
  u(13, "invalid pane top %q", &p.Top);
  u(14, "invalid pane width %q", &p.Width);
  u(15, "invalid pane height %q", &p.Height);
  opt(16, "invalid pane pid %q", &p.PanePID);
  flag(17, "invalid pane alternate flag %q", &p.AlternateOn);
  if (f.size() == 24) {
    flag(18, "invalid pane mouse standard flag %q", &p.MouseStandard);
    flag(19, "invalid pane mouse button flag %q", &p.MouseButton);
    flag(20, "invalid pane mouse all flag %q", &p.MouseAll);
    flag(21, "invalid pane mouse any flag %q", &p.MouseAny);
    flag(22, "invalid pane mouse utf8 flag %q", &p.MouseUTF8);
    flag(23, "invalid pane mouse sgr flag %q", &p.MouseSGR);
  }
  if (err) return err;
  return p;
}

base::Result<Pane> parseOnePaneLine(const std::string& line) {
  Fields f;
  if (line.find('\t') != std::string::npos) {
    f = SplitAll(line, '\t');
    if (f.size() != 18 && f.size() != 24) return base::Errorf("expected %d or %d tab fields, got %d", 18, 24, f.size());
    if (base::Error err = decodeFormatFields(&f, {10, 11, 12})) return err;
  } else {
    Fields s = splitTrailingTextFields(line, 13);
    if (s.size() < 13) return base::Errorf("expected 13 space fields, got %d", s.size());
    f = {"", s[0], s[1], s[2], s[3], s[4], "", s[5], s[6], "", "", "", s[7], s[8], s[9], s[10], s[11], s[12]};
  }
  return buildPaneFromParts(f);
}

base::Result<Window> buildWindowFromParts(const Fields& f) {
  if (f.size() < 6) return base::Errorf("expected 6 fields, got %d", f.size());
  Window w;
  w.ID = f[1];
  w.Name = f[5];
  base::Error err = parseUint32Field(f[0], "invalid window index %q", &w.Index);
  if (!err) err = parseFlagField(f[2], "invalid window active flag %q", &w.Active);
  if (!err) err = parseUint32Field(f[3], "invalid window pane count %q", &w.Panes);
  if (!err) err = parseFlagField(f[4], "invalid window zoomed flag %q", &w.Zoomed);
  if (err) return err;
  return w;
}

base::Result<Window> parseOneWindowLine(const std::string& line) {
  Fields f;
  if (line.find('\t') != std::string::npos) {
    f = SplitAll(line, '\t');
    if (f.size() != 6) return base::Errorf("expected %d tab fields, got %d", 6, f.size());
    if (base::Error err = decodeFormatFields(&f, {6})) return err;
  } else {
    f = splitTrailingTextFields(line, 4);
    if (f.size() == 4) f = {f[0], "", f[1], f[2], "0", f[3]};
  }
  return buildWindowFromParts(f);
}

base::Result<Session> buildSessionFromParts(const Fields& f) {
  if (f.size() < 5) return base::Errorf("expected 5 fields, got %d", f.size());
  if (base::text::TrimSpace(f[0]).empty() || f[1].empty()) return base::New("session id/name must be non-empty");
  Session s;
  s.ID = f[0];
  s.Name = f[1];
  s.Created = f[3];
  if (base::Error err = parseUint32Field(f[2], "invalid session window count %q", &s.Windows)) return err;
  uint32_t attached = 0;
  if (base::Error err = parseUint32Field(f[4], "invalid session attached count %q", &attached)) return err;
  s.Attached = attached != 0;
  // sessionCWDFromParts and sessionGenerationFromParts.
  if (f.size() == 8) {
    s.CWD = f[7];
  } else if (f.size() == 6 || f.size() == 7) {
    s.CWD = f[5];
  }
  if (f.size() == 8) {
    const std::string_view pid = base::text::TrimSpace(f[5]), start = base::text::TrimSpace(f[6]);
    if (!pid.empty() && !start.empty()) s.ServerGeneration = std::string(pid) + ":" + std::string(start);
  }
  return s;
}

bool looksLikeSessionPath(std::string_view rest) { return rest.empty() || rest[0] == '/' || rest[0] == '~'; }

std::string JoinRange(const Fields& p, size_t from, size_t to) {  // [from, to)
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += "_";
    out += p[i];
  }
  return out;
}

// "<id>_<name>_<windows>_<created>_<attached>[_<path>]" where the name and
// the path may hold underscores themselves.
Fields splitUnderscoreSessionFields(const std::string& line) {
  Fields p = SplitAll(line, '_');
  if (p.size() <= 4) return p;
  for (size_t i = 4; i < p.size(); ++i) {
    const std::string name = JoinRange(p, 1, i - 2);
    if (base::text::TrimSpace(name).empty()) continue;
    if (!ParseDecimal<uint32_t>(p[i - 2]) || !ParseDecimal<uint64_t>(p[i - 1]) || !ParseDecimal<uint32_t>(p[i])) {
      continue;
    }
    const std::string rest = JoinRange(p, i + 1, p.size());
    if (!looksLikeSessionPath(rest)) continue;
    return {p[0], name, p[i - 2], p[i - 1], p[i], rest};
  }
  return p;
}

base::Result<Session> parseOneSessionLine(const std::string& line) {
  if (line.find('\t') != std::string::npos) {
    Fields f = SplitAll(line, '\t');
    if (f.size() > 8) return base::Errorf("expected at most %d tab fields, got %d", 8, f.size());
    if (f.size() == 8) {
      if (base::Error err = decodeFormatFields(&f, {2, 8})) return err;
    }
    return buildSessionFromParts(f);
  }
  base::Error underscore_err;
  if (line.find('_') != std::string::npos) {
    base::Result<Session> s = buildSessionFromParts(splitUnderscoreSessionFields(line));
    if (s && looksLikeSessionID(s->ID)) return s;
    underscore_err = s.error();
  }
  Fields f = splitTrailingTextFields(line, 5);
  if (f.size() == 5) f = {f[0], f[4], f[1], f[2], f[3]};
  base::Result<Session> s = buildSessionFromParts(f);
  if (!s && underscore_err) return underscore_err;
  return s;
}

template <class T>
base::Result<std::vector<T>> ParseStrict(const std::vector<std::string>& lines, std::string_view kind,
                                         base::Result<T> (*parse)(const std::string&)) {
  std::vector<T> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<std::string> line = recordLine(lines[i]);
    if (!line) continue;
    base::Result<T> rec = parse(*line);
    if (!rec) return parseLineError(kind, i + 1, *line, rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

template <class T>
std::pair<std::vector<T>, std::vector<std::string>> ParseLenient(const std::vector<std::string>& lines,
                                                                 base::Result<T> (*parse)(const std::string&)) {
  std::pair<std::vector<T>, std::vector<std::string>> out;
  for (const std::string& raw : lines) {
    std::optional<std::string> line = recordLine(raw);
    if (!line) continue;
    if (base::Result<T> rec = parse(*line)) {
      out.first.push_back(std::move(*rec));
    } else {
      out.second.push_back(std::move(*line));
    }
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view output) {
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  std::vector<std::string> out;
  if (output.empty()) return out;
  for (std::string& line : SplitAll(output, '\n')) {
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

std::string Pane::MouseModePreamble() const {
  if (!MouseTracking()) return "";
  std::string out = "\x1b[?1006h\x1b[?1000h";
  if (MouseAll) {
    out += "\x1b[?1002h\x1b[?1003h";
  } else if (MouseButton) {
    out += "\x1b[?1002h";
  }
  return out;
}

base::Result<std::string> DecodeFormatText(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) return base::New("dangling escape in tmux text field");
    const char e = text[i + 1];
    static constexpr std::string_view kNamed = "abfnrtv";
    static constexpr std::string_view kControl = "\a\b\f\n\r\t\v";
    if (e == '\\' || e == '$') {
      out.push_back(e);
      ++i;
    } else if (size_t n = kNamed.find(e); n != std::string_view::npos) {
      out.push_back(kControl[n]);
      ++i;
    } else if (e >= '0' && e <= '3') {
      if (i + 3 >= text.size() || !isOctalDigit(text[i + 2]) || !isOctalDigit(text[i + 3])) {
        return base::New("invalid octal escape in tmux text field");
      }
      out.push_back(static_cast<char>((e - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      return base::Errorf("invalid escape %q in tmux text field", text.substr(i, 2));
    }
  }
  return out;
}

base::Result<std::vector<Pane>> ParsePaneLines(const std::vector<std::string>& lines) {
  return ParseStrict<Pane>(lines, "pane", parseOnePaneLine);
}

std::pair<std::vector<Pane>, std::vector<std::string>> ParsePaneLinesLenient(const std::vector<std::string>& lines) {
  return ParseLenient<Pane>(lines, parseOnePaneLine);
}

base::Result<std::vector<Window>> ParseWindowLines(const std::vector<std::string>& lines) {
  return ParseStrict<Window>(lines, "window", parseOneWindowLine);
}

std::pair<std::vector<Window>, std::vector<std::string>> ParseWindowLinesLenient(
    const std::vector<std::string>& lines) {
  return ParseLenient<Window>(lines, parseOneWindowLine);
}

base::Result<std::vector<Session>> ParseSessionLines(const std::vector<std::string>& lines) {
  return ParseStrict<Session>(lines, "session", parseOneSessionLine);
}

base::Result<Session> ParseSessionLine(std::string_view line) {
  base::Result<std::vector<Session>> all = ParseSessionLines({std::string(line)});
  if (!all) return all.error();
  if (all->empty()) return base::New("empty session output");
  return all->front();
}

base::Result<std::vector<Session>> ParseSessionBytes(std::string_view output) {
  return ParseSessionLines(splitLines(output));
}

base::Result<std::vector<Session>> ListSessions(const base::Context& ctx, const CommandRunner& runner) {
  const CommandResult got = runner(ctx, {"list-sessions", "-F", SessionFormat});
  if (got.Err) {
    const std::string m(base::text::TrimSpace(got.Output));
    if (IsEmptySessionListFailure(m)) return std::vector<Session>{};
    return CommandError("tmux list-sessions failed", m, got.Err);
  }
  base::Result<std::vector<Session>> sessions = ParseSessionBytes(got.Output);
  if (!sessions) return base::Errorf("tmux list-sessions parse failed: %w", sessions.error());
  return sessions;
}

}  // namespace corvanta::tmuxcli
