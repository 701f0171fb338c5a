#include "dravik2/internal/compat/compat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/error/io.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "dravik2/internal/config/fd.h"

namespace dravik2::compat {

namespace {

constexpr std::string_view kHidden = "~hidden";

// "^[A-Za-z_][A-Za-z0-9_.-]{0,63}$"
bool SafeIdentifier(std::string_view s) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (s.empty() || s.size() > 64 || !letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; });
}

std::string SafeName(std::string_view s) {
  return s.empty() || SafeIdentifier(s) ? std::string(s) : std::string(kHidden);
}

std::string SafeScope(std::string_view scope) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t dot = scope.find('.', start);
    std::string_view part = scope.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!out.empty() || start > 0) out.push_back('.');
    out += SafeIdentifier(part) ? part : kHidden;
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::string Worse(std::string_view a, std::string_view b) {
  return std::string(Severity(b) > Severity(a) ? b : a);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int Severity(std::string_view grade) {
  if (grade == kBlue) return 1;
  if (grade == kYellow) return 2;
  if (grade == kRed) return 3;
  return 0;
}

Options Options::WithDefaults(const base::Clock& clock) const {
  Options o = *this;
  if (o.Now.IsZero()) o.Now = clock.Now();
  if (o.WindowDays == 0) o.WindowDays = 7;
  if (o.MaxSessions == 0) o.MaxSessions = 50;
  if (o.MaxBytes == 0) o.MaxBytes = int64_t{64} << 20;
  return o;
}

base::Time Options::Cutoff() const { return Now.Add(-base::Hour * 24 * WindowDays); }

Probe::Probe(std::string provider, const Options& options, bool jsonl)
    : provider_(std::move(provider)), options_(options), jsonl_(jsonl) {
  coverage_.WindowDays = options.WindowDays;
}

void Probe::Note(std::string_view category, std::string_view grade, std::string_view scope, std::string_view name,
                 std::string_view expected, std::string_view actual, bool escalates) {
  Key key{std::string(category), SafeScope(scope), SafeName(name), std::string(expected), SafeName(actual)};
  auto [it, added] = findings_.try_emplace(std::move(key), State{std::string(grade), 0, escalates});
  it->second.grade = Worse(it->second.grade, grade);
  ++it->second.count;
}

void Probe::Add(std::string_view category, std::string_view grade, std::string_view scope, std::string_view name,
                std::string_view expected, std::string_view actual) {
  Note(category, grade, scope, name, expected, actual, false);
}

void Probe::Partial(std::string_view category, std::string_view scope, std::string_view name,
                    std::string_view expected, std::string_view actual) {
  Note(category, kYellow, scope, name, expected, actual, true);
}

void Probe::Field(std::string_view scope, std::string_view name, std::string_view raw, bool present,
                  const std::vector<std::string_view>& allowed) {
  std::string expected;
  for (std::string_view a : allowed) {
    if (!expected.empty()) expected.push_back('|');
    expected += a;
  }
  if (!present) {
    Note("missing_required", kYellow, scope, name, expected, "missing", true);
    return;
  }
  const std::string kind = JSONKind(raw);
  if (std::find(allowed.begin(), allowed.end(), kind) == allowed.end()) {
    Note("type_mismatch", kYellow, scope, name, expected, kind, true);
  }
}

void Probe::Keys(std::string_view scope, const std::map<std::string, std::string>& members, const KeySet& known) {
  for (const auto& [name, raw] : members) {
    if (!known.Has(name)) Note("unknown_field", kBlue, scope, name, "", "", false);
  }
}

void Probe::Observe(std::string_view scope) {
  auto it = observed_.find(scope);
  if (it == observed_.end()) it = observed_.emplace(std::string(scope), 0).first;
  ++it->second;
}

void Probe::Record(std::string_view scope) {
  Observe(scope);
  ++coverage_.RecordsSampled;
}

void Probe::Session() {
  ++coverage_.SessionsSampled;
  Observe("session");
}

void Probe::Read(int64_t bytes) { coverage_.BytesRead += bytes; }

void Probe::LimitReached() { coverage_.LimitReached = true; }

void Probe::Unavailable(std::string_view status) {
  source_ = std::string(status);
  Note("source_unavailable", kRed, provider_, "", "", status, false);
}

ProviderReport Probe::Report() {
  if (coverage_.SessionsSampled == 0 && source_ == kSourceAvailable) {
    coverage_.NoSamples = true;
    if (jsonl_) Note("no_samples", kYellow, provider_, "", "", "", false);
  }
  ProviderReport out{provider_, std::string(kGreen), source_, coverage_, {}};
  for (auto& [key, st] : findings_) {
    auto seen = observed_.find(std::get<1>(key));
    if (st.escalates && seen != observed_.end() && seen->second > 0 && st.count >= seen->second) {
      st.grade = std::string(kRed);
    }
    out.Grade = Worse(out.Grade, st.grade);
    const auto& [category, scope, name, expected, actual] = key;
    out.Findings.push_back({category, st.grade, scope, name, expected, actual, st.count});
  }
  std::sort(out.Findings.begin(), out.Findings.end(), [](const Finding& a, const Finding& b) {
    if (Severity(a.Grade) != Severity(b.Grade)) return Severity(a.Grade) > Severity(b.Grade);
    return std::tie(a.Category, a.Scope, a.Name, a.Expected, a.Actual) <
           std::tie(b.Category, b.Scope, b.Name, b.Expected, b.Actual);
  });
  return out;
}

Report NewReport(base::Time at, std::vector<ProviderReport> providers) {
  Report r{std::string(kReportSchema), at.UTC(), std::string(kGreen), std::move(providers)};
  for (const ProviderReport& p : r.Providers) r.Grade = Worse(r.Grade, p.Grade);
  return r;
}

std::string Report::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("schema_version").String(SchemaVersion);
  w.Key("generated_at").Time(GeneratedAt);
  w.Key("grade").String(Grade);
  w.Key("providers").BeginArray();
  for (const ProviderReport& p : Providers) {
    w.BeginObject();
    w.Key("provider").String(p.Provider);
    w.Key("grade").String(p.Grade);
    w.Key("source").String(p.Source);
    w.Key("coverage").BeginObject();
    w.Key("window_days").Int(p.Coverage.WindowDays);
    w.Key("sessions_sampled").Int(p.Coverage.SessionsSampled);
    w.Key("records_sampled").Int(p.Coverage.RecordsSampled);
    w.Key("bytes_read").Int(p.Coverage.BytesRead);
    w.Key("limit_reached").Bool(p.Coverage.LimitReached);
    w.Key("no_samples").Bool(p.Coverage.NoSamples);
    w.EndObject();
    w.Key("findings").BeginArray();
    for (const Finding& f : p.Findings) {
      w.BeginObject();
      w.Key("category").String(f.Category);
      w.Key("grade").String(f.Grade);
      w.Key("scope").String(f.Scope);
      if (!f.Name.empty()) w.Key("name").String(f.Name);
      if (!f.Expected.empty()) w.Key("expected").String(f.Expected);
      if (!f.Actual.empty()) w.Key("actual").String(f.Actual);
      w.Key("count").Int(f.Count);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Only strings, integers and flags are written: nothing can fail.
  return *std::move(w).Finish();
}

bool ReportSchema(Probe& p, std::string_view prefix, const std::vector<sqlitecontract::Table>& contracts,
                  bool strict_affinity, const KeySet& allowed_tables,
                  const std::map<std::string, KeySet>& allowed_columns, const sqlitecontract::Inspection& inspection) {
  bool compatible = true;
  for (const sqlitecontract::Problem& pr : inspection.Problems) {
    const std::string scope = std::string(prefix) + "." + pr.Table;
    if (pr.Kind == "column" && !pr.Actual.empty() && !strict_affinity) {
      p.Add("type_mismatch", kYellow, scope, pr.Column, pr.Expected, pr.Actual);
      continue;
    }
    const std::string actual = pr.Kind == "column" && pr.Actual.empty() ? "missing" : pr.Actual;
    p.Add("schema_incompatible", kRed, scope, pr.Column.empty() ? pr.Kind : pr.Column, pr.Expected, actual);
    compatible = false;
  }
  std::map<std::string_view, const sqlitecontract::Table*> contracted;
  for (const sqlitecontract::Table& t : contracts) contracted.emplace(t.Name, &t);
  for (const std::string& table : inspection.Tables) {
    auto c = contracted.find(table);
    if (c == contracted.end()) {
      if (!allowed_tables.Has(table)) p.Add("unknown_table", kBlue, prefix, table, "", "");
      continue;
    }
    KeySet known = compat::Keys({c->second->Text, c->second->Integer});
    auto extra = allowed_columns.find(table);
    auto cols = inspection.Columns.find(table);
    if (cols == inspection.Columns.end()) continue;
    for (const std::string& column : cols->second) {
      if (known.Has(column) || (extra != allowed_columns.end() && extra->second.Has(column))) continue;
      p.Add("unknown_column", kBlue, std::string(prefix) + "." + table, column, "", "");
    }
  }
  return compatible;
}

KeySet Keys(std::initializer_list<std::string_view> lists) {
  std::set<std::string, std::less<>> names;
  for (std::string_view list : lists) {
    for (std::string& n : sqlitecontract::Fields(list)) names.insert(std::move(n));
  }
  return KeySet(std::move(names));
}

KeySet FieldsOfTags(std::span<const std::string_view> tags) {
  std::set<std::string, std::less<>> names;
  for (std::string_view tag : tags) {
    std::string_view name = tag.substr(0, tag.find(','));
    if (!name.empty() && name != "-") names.emplace(name);
  }
  return KeySet(std::move(names));
}

std::string JSONKind(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size() && IsBlank(raw[i])) ++i;
  if (i == raw.size()) return "missing";
  switch (raw[i]) {
    case '"':
      return "string";
    case '[':
      return "array";
    case 'f':
    case 't':
      return "boolean";
    case 'n':
      return "null";
    case '{':
      return "object";
    default:
      return "number";
  }
}

std::pair<std::map<std::string, std::string>, bool> ObjectKeys(std::string_view raw) {
  base::json::ParseOptions opts;
  opts.reject_duplicates = false;  // the last one wins, as for any decoder into a map
  auto v = base::json::Parse(raw, opts);
  if (!v.ok() || !v->IsObject()) return {{}, false};
  std::map<std::string, std::string> out;
  for (const base::json::Member& m : v->Members()) {
    const auto span = m.value.span();
    out.insert_or_assign(m.key, std::string(raw.substr(span.begin, span.end - span.begin)));
  }
  return {std::move(out), true};
}

base::Result<std::string> ResolvePath(const std::string& path, bool explicit_path,
                                      const std::function<base::Result<std::string>()>& default_path) {
  std::string p = path;
  if (!explicit_path) {
    if (!default_path) return base::New("compat: source path must be clean and absolute");
    auto d = default_path();
    if (!d.ok()) return d.error();
    p = std::move(*d);
  }
  if (p.find('\0') != std::string::npos || !config::IsAbsClean(p)) {
    return base::New("compat: source path must be clean and absolute");
  }
  return p;
}

std::pair<std::optional<config::RootedDir>, std::string> OpenRoot(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return {std::nullopt, std::string(errno == ENOENT ? kSourceMissing : kSourceUnreadable)};
  }
  if (!S_ISDIR(st.st_mode)) return {std::nullopt, std::string(kSourceUnreadable)};
  auto root = config::RootedDir::Open(path);
  if (!root.ok()) return {std::nullopt, std::string(kSourceUnreadable)};
  return {std::move(*root), std::string(kSourceAvailable)};
}

std::string FileStatus(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::string(errno == ENOENT ? kSourceMissing : kSourceUnreadable);
  return std::string(S_ISREG(st.st_mode) ? kSourceAvailable : kSourceUnreadable);
}

LineResult ReadLine(sourcefile::LineReader& r, int64_t limit) {
  sourcefile::Line line = r.Next(limit);
  if (line.Oversized) return {"", line.Err ? line.Err : ErrRecordExceedsLimit};
  if (line.Err) return {"", line.Err};
  if (!line.Newline) return {std::string(line.Bytes), base::ErrEOF};
  return {std::string(line.Bytes), {}};
}

base::Result<size_t> CountingReader::Read(char* buf, size_t n) {
  const int64_t left = limit_ - N;
  if (left <= 0) return size_t{0};
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left));
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Errorf("read: %w", base::Errno(errno));
    N += r;
    return static_cast<size_t>(r);
  }
}

base::Result<Tail> TailReader(int fd, int64_t n) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errorf("stat: %w", base::Errno(errno));
  Tail out;
  out.Counter = std::make_shared<CountingReader>(fd, std::max<int64_t>(n, 0));
  out.Reader = std::make_unique<sourcefile::LineReader>(
      [c = out.Counter](char* buf, size_t k) { return c->Read(buf, k); });
  if (st.st_size > n) {
    if (::lseek(fd, st.st_size - n, SEEK_SET) < 0) return base::Errorf("seek: %w", base::Errno(errno));
    out.Truncated = true;
    // The cut may fall inside a line: drop up to the first newline, kept
    // nowhere (a bound of 0 keeps nothing).
    sourcefile::Line first = out.Reader->Next(0);
    if (first.Err) return first.Err;
  }
  return out;
}

void CommandRegistry::Register(const std::string& provider, std::string flag, std::string usage,
                               decltype(Command::Probe) probe) {
  const bool complete = !flag.empty() && probe;
  commands_.Add(provider, Command{std::move(flag), std::move(usage), std::move(probe)}, complete,
                "compat: invalid command registration for provider %q");
}

const Command* CommandRegistry::Lookup(const std::string& provider) const { return commands_.Lookup(provider); }

std::vector<std::string> CommandRegistry::Providers() const { return commands_.Names(); }

CommandRegistry& Commands() {
  // Never destroyed: a task may still read it while the process exits.
  static auto* registry = new CommandRegistry;
  return *registry;
}

void Register(const std::string& provider, std::string flag, std::string usage, decltype(Command::Probe) probe) {
  Commands().Register(provider, std::move(flag), std::move(usage), std::move(probe));
}

}  // namespace dravik2::compat
