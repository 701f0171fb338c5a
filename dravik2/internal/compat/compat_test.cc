#include "dravik2/internal/compat/compat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/error/io.h"
#include "base/format/format.h"
#include "testing/tempdir.h"

namespace dravik2::compat {
namespace {

using corvanta::testing::TempDir;

Options Defaults() {
  Options o;
  o.Now = base::Time::Unix(1'700'000'000);
  return o.WithDefaults();
}

std::string Show(const Finding& f) {
  return base::Sprintf("%s %s %s %s %s %s %d", f.Grade, f.Category, f.Scope, f.Name, f.Expected, f.Actual, f.Count);
}

std::vector<std::string> Show(const ProviderReport& r) {
  std::vector<std::string> out;
  for (const Finding& f : r.Findings) out.push_back(Show(f));
  return out;
}

TEST(ProbeTest, NamesThatAreNotIdentifiersAreHidden) {
  Probe p("claude", Defaults(), true);
  p.Session();
  p.Add("layout_changed", kBlue, "sessions.a b", "my key", "a|b", "x y");
  p.Add("layout_changed", kBlue, "a..b", "ok_name-1.x", "", "");
  p.Add("layout_changed", kBlue, "", std::string(65, 'n'), "", "");
  EXPECT_EQ(Show(p.Report()), (std::vector<std::string>{
                                  "BLUE layout_changed a.~hidden.b ok_name-1.x   1",
                                  "BLUE layout_changed sessions.~hidden ~hidden a|b ~hidden 1",
                                  "BLUE layout_changed ~hidden ~hidden   1",
                              }));
}

TEST(ProbeTest, FindingInEveryObservedRecordEscalates) {
  for (int missing : {3, 2}) {
    Probe p("pi", Defaults(), true);
    for (int i = 0; i < 3; ++i) {
      p.Session();
      if (i < missing) p.Field("session", "cwd", "", false, {"string"});
      p.Field("session", "id", i == 0 ? "1" : "\"a\"", true, {"string", "null"});
    }
    ProviderReport r = p.Report();
    if (missing == 3) {
      EXPECT_EQ(Show(r), (std::vector<std::string>{"RED missing_required session cwd string missing 3",
                                                   "YELLOW type_mismatch session id string|null number 1"}));
      EXPECT_EQ(r.Grade, "RED");
    } else {
      EXPECT_EQ(Show(r), (std::vector<std::string>{"YELLOW missing_required session cwd string missing 2",
                                                   "YELLOW type_mismatch session id string|null number 1"}));
      EXPECT_EQ(r.Grade, "YELLOW");
    }
  }
}

TEST(ProbeTest, EmptyAvailableStore) {
  Probe jsonl("claude", Defaults(), true);
  ProviderReport r = jsonl.Report();
  EXPECT_TRUE(r.Coverage.NoSamples);
  EXPECT_EQ(r.Grade, "YELLOW");
  EXPECT_EQ(Show(r), (std::vector<std::string>{"YELLOW no_samples claude    1"}));

  Probe sqlite("codex", Defaults(), false);
  r = sqlite.Report();
  EXPECT_TRUE(r.Coverage.NoSamples);
  EXPECT_EQ(r.Grade, "GREEN");
  EXPECT_TRUE(r.Findings.empty());

  Probe missing("grok", Defaults(), true);
  missing.Unavailable("missing");
  r = missing.Report();
  EXPECT_FALSE(r.Coverage.NoSamples);
  EXPECT_EQ(r.Source, "missing");
  EXPECT_EQ(Show(r), (std::vector<std::string>{"RED source_unavailable grok   missing 1"}));
}

TEST(ProbeTest, FindingsSortBySeverityThenText) {
  Probe p("x", Defaults(), false);
  p.Session();
  p.Add("b", kBlue, "s", "", "", "");
  p.Add("a", kBlue, "t", "", "", "");
  p.Add("a", kBlue, "s", "n", "", "");
  p.Add("a", kBlue, "s", "", "e", "");
  p.Add("a", kBlue, "s", "", "", "z");
  p.Add("a", kBlue, "s", "", "", "y");
  p.Add("z", kRed, "s", "", "", "");
  p.Add("y", "PURPLE", "s", "", "", "");
  p.Add("c", kYellow, "s", "", "", "");
  p.Add("c", kYellow, "s", "", "", "");
  EXPECT_EQ(Show(p.Report()), (std::vector<std::string>{
                                  "RED z s    1",
                                  "YELLOW c s    2",
                                  "BLUE a s   y 1",
                                  "BLUE a s   z 1",
                                  "BLUE a s  e  1",
                                  "BLUE a s n   1",
                                  "BLUE a t    1",
                                  "BLUE b s    1",
                                  "PURPLE y s    1",
                              }));
}

TEST(ProbeTest, CoverageAndUnknownFields) {
  Probe p("cursor", Defaults(), true);
  p.Session();
  p.Record("message");
  p.Record("message");
  p.Read(100);
  p.LimitReached();
  auto [members, ok] = ObjectKeys(R"({"id":1,"text":"hi","new field":{"a":[1]},"extra":null})");
  ASSERT_TRUE(ok);
  p.Keys("message", members, Keys({"id text", "\tother\n"}));
  ProviderReport r = p.Report();
  EXPECT_EQ(r.Coverage.WindowDays, 7);
  EXPECT_EQ(r.Coverage.SessionsSampled, 1);
  EXPECT_EQ(r.Coverage.RecordsSampled, 2);
  EXPECT_EQ(r.Coverage.BytesRead, 100);
  EXPECT_TRUE(r.Coverage.LimitReached);
  EXPECT_EQ(Show(r), (std::vector<std::string>{"BLUE unknown_field message extra   1",
                                               "BLUE unknown_field message ~hidden   1"}));
}

TEST(ReportTest, GradeAndJSON) {
  EXPECT_EQ(NewReport(base::Time::Unix(0), {}).Grade, "GREEN");
  Report r = NewReport(base::Time::InFixedZone(1'700'000'000, 5, 3600),
                       {ProviderReport{"a", "BLUE", "available", {}, {}},
                        ProviderReport{"b", "YELLOW", "available", {7, 1, 2, 3, true, false},
                                       {Finding{"no_samples", "YELLOW", "b", "", "", "", 1},
                                        Finding{"type_mismatch", "YELLOW", "b.s", "n", "string", "number", 2}}}});
  EXPECT_EQ(r.Grade, "YELLOW");
  EXPECT_EQ(r.GeneratedAt.zone(), base::Time::Zone::kUTC);
  EXPECT_EQ(r.MarshalJSON(),
            R"({"schema_version":"dv2.compat-report.v1","generated_at":"2023-11-14T22:13:20.000000005Z",)"
            R"("grade":"YELLOW","providers":[{"provider":"a","grade":"BLUE","source":"available","coverage":)"
            R"({"window_days":0,"sessions_sampled":0,"records_sampled":0,"bytes_read":0,"limit_reached":false,)"
            R"("no_samples":false},"findings":[]},{"provider":"b","grade":"YELLOW","source":"available",)"
            R"("coverage":{"window_days":7,"sessions_sampled":1,"records_sampled":2,"bytes_read":3,)"
            R"("limit_reached":true,"no_samples":false},"findings":[{"category":"no_samples","grade":"YELLOW",)"
            R"("scope":"b","count":1},{"category":"type_mismatch","grade":"YELLOW","scope":"b.s","name":"n",)"
            R"("expected":"string","actual":"number","count":2}]}]})");
}

TEST(OptionsTest, WithDefaults) {
  base::FakeClock clock(base::Time::Unix(1'700'000'000));
  Options o = Options{}.WithDefaults(clock);
  EXPECT_TRUE(o.Now.Equal(clock.Now()));
  EXPECT_EQ(o.WindowDays, 7);
  EXPECT_EQ(o.MaxSessions, 50);
  EXPECT_EQ(o.MaxBytes, 67'108'864);
  EXPECT_EQ(o.Cutoff().UnixSeconds(), 1'700'000'000 - 7 * 86400);
  Options neg = Options{base::Time::Unix(5), -1, -2, -3}.WithDefaults(clock);
  EXPECT_EQ(neg.Now.UnixSeconds(), 5);
  EXPECT_EQ(neg.WindowDays, -1);
  EXPECT_EQ(neg.MaxSessions, -2);
  EXPECT_EQ(neg.MaxBytes, -3);
}

TEST(JSONTest, KindsAndObjects) {
  const std::pair<const char*, const char*> kinds[] = {
      {"  true", "boolean"}, {"false", "boolean"}, {"-1", "number"},  {"x", "number"},   {"", "missing"},
      {" \t\r\n", "missing"}, {"\"s\"", "string"}, {"[1]", "array"}, {"null", "null"}, {"\n{}", "object"},
  };
  for (auto [raw, want] : kinds) EXPECT_EQ(JSONKind(raw), want) << raw;

  auto [members, ok] = ObjectKeys(R"( {"a": [1, 2], "b":"x", "a":3} )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(members, (std::map<std::string, std::string>{{"a", "3"}, {"b", "\"x\""}}));
  EXPECT_FALSE(ObjectKeys("[1]").second);
  EXPECT_FALSE(ObjectKeys("{\"a\":").second);
}

struct Decoded {
  static constexpr std::string_view kJSONTags[] = {"id", "text,omitempty", "-", "", ",omitempty", "nested"};
};

TEST(JSONTest, FieldsFromDeclaredTags) {
  EXPECT_EQ(Fields<Decoded>().names(), (std::set<std::string, std::less<>>{"id", "nested", "text"}));
}

TEST(ReadLineTest, BoundedLines) {
  std::string data = "123456789\n0123456789\nnext\ntail";
  sourcefile::LineReader r([&, off = size_t{0}](char* buf, size_t n) mutable -> base::Result<size_t> {
    n = std::min(n, data.size() - off);
    std::copy_n(data.data() + off, n, buf);
    off += n;
    return n;
  });
  LineResult l = ReadLine(r, 10);
  EXPECT_EQ(l.Line, "123456789");
  EXPECT_FALSE(l.Err);
  EXPECT_TRUE(base::Is(ReadLine(r, 10).Err, ErrRecordExceedsLimit));
  EXPECT_EQ(ReadLine(r, 10).Line, "next");
  l = ReadLine(r, 10);
  EXPECT_EQ(l.Line, "tail");
  EXPECT_TRUE(base::Is(l.Err, base::ErrEOF));
  l = ReadLine(r, 10);
  EXPECT_EQ(l.Line, "");
  EXPECT_TRUE(base::Is(l.Err, base::ErrEOF));
}

std::vector<std::string> ReadAll(sourcefile::LineReader& r) {
  std::vector<std::string> out;
  for (;;) {
    LineResult l = ReadLine(r, 100);
    if (!l.Line.empty() || !l.Err) out.push_back(l.Line);
    if (l.Err) return out;
  }
}

TEST(TailReaderTest, ReadsTheLastBytesFromALineStart) {
  TempDir dir;
  std::ofstream(dir.Join("f")) << "aaaa\nbbbb\ncccc\n";  // 15 bytes
  struct Case {
    int64_t n;
    bool truncated;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {100, false, {"aaaa", "bbbb", "cccc"}},
      {15, false, {"aaaa", "bbbb", "cccc"}},
      {12, true, {"bbbb", "cccc"}},  // the cut inside "aaaa" drops the rest of it
      {10, true, {"cccc"}},          // the cut at the start of "bbbb" still drops one line
  };
  for (const Case& c : cases) {
    int fd = ::open(dir.Join("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto t = TailReader(fd, c.n);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->Truncated, c.truncated) << c.n;
    EXPECT_EQ(ReadAll(*t->Reader), c.lines) << c.n;
    EXPECT_EQ(t->Counter->N, std::min<int64_t>(c.n, 15)) << c.n;
    ::close(fd);
  }
}

TEST(ReportSchemaTest, ProblemsAndExtras) {
  const std::vector<sqlitecontract::Table> contracts = {
      {"sessions", "id title", "created", {}, true},
      {"messages", "body", "", {}, false},
      {"gone", "x", "", {}, false},
  };
  sqlitecontract::Inspection in;
  in.Problems = {
      {"column", "sessions", "created", "INTEGER", "TEXT"},
      {"column", "sessions", "title", "TEXT", ""},
      {"rowid", "sessions", "", "", ""},
      {"table", "gone", "", "", ""},
      {"index", "messages", "", "session_id", ""},
  };
  in.Tables = {"messages", "migrations", "notes", "sessions"};
  in.Columns = {{"sessions", {"created", "extra", "id", "title"}},
                {"messages", {"body", "ok_extra"}},
                {"migrations", {"v"}},
                {"notes", {"n"}}};
  const std::map<std::string, KeySet> allowed_columns = {{"messages", Keys({"ok_extra"})}};

  for (bool strict : {false, true}) {
    Probe p("opencode", Defaults(), false);
    p.Session();
    EXPECT_FALSE(ReportSchema(p, "opencode", contracts, strict, Keys({"migrations"}), allowed_columns, in));
    std::vector<std::string> want = {
        "RED schema_incompatible opencode.gone table   1",
        "RED schema_incompatible opencode.messages index session_id  1",
        "RED schema_incompatible opencode.sessions rowid   1",
        "RED schema_incompatible opencode.sessions title TEXT missing 1",
    };
    if (strict) {
      want.insert(want.begin() + 2, "RED schema_incompatible opencode.sessions created INTEGER TEXT 1");
    } else {
      want.push_back("YELLOW type_mismatch opencode.sessions created INTEGER TEXT 1");
    }
    want.push_back("BLUE unknown_column opencode.sessions extra   1");
    want.push_back("BLUE unknown_table opencode notes   1");
    EXPECT_EQ(Show(p.Report()), want) << strict;
  }

  // An affinity difference alone keeps a lenient schema compatible.
  sqlitecontract::Inspection affinity_only;
  affinity_only.Problems = {{"column", "sessions", "created", "INTEGER", "TEXT"}};
  Probe p("cursor", Defaults(), false);
  EXPECT_TRUE(ReportSchema(p, "cursor.store", contracts, false, {}, {}, affinity_only));
  EXPECT_FALSE(ReportSchema(p, "cursor.store", contracts, true, {}, {}, affinity_only));
}

TEST(PathsTest, ResolveOpenAndStatus) {
  auto none = []() -> base::Result<std::string> { return base::New("no default"); };
  auto home = []() -> base::Result<std::string> { return std::string("/home/u/.pi"); };
  EXPECT_EQ(*ResolvePath("/a/b", true, none), "/a/b");
  EXPECT_EQ(*ResolvePath("", false, home), "/home/u/.pi");
  EXPECT_EQ(ResolvePath("", false, none).error().Message(), "no default");
  for (const char* bad : {"", "a/b", "/a/../b", "/a/"}) {
    EXPECT_EQ(ResolvePath(bad, true, none).error().Message(), "compat: source path must be clean and absolute")
        << bad;
  }
  EXPECT_EQ(ResolvePath(std::string("/a\0b", 4), true, none).error().Message(),
            "compat: source path must be clean and absolute");

  TempDir dir;
  ::mkdir(dir.Join("d").c_str(), 0700);
  std::ofstream(dir.Join("f")) << "x";
  ::symlink(dir.Join("d").c_str(), dir.Join("dl").c_str());
  ::symlink(dir.Join("f").c_str(), dir.Join("fl").c_str());
  const std::pair<const char*, const char*> roots[] = {
      {"d", "available"}, {"missing", "missing"}, {"f", "unreadable"}, {"dl", "unreadable"}};
  for (auto [name, want] : roots) {
    auto [root, status] = OpenRoot(dir.Join(name));
    EXPECT_EQ(status, want) << name;
    EXPECT_EQ(root.has_value(), status == "available") << name;
  }
  const std::pair<const char*, const char*> files[] = {
      {"f", "available"}, {"missing", "missing"}, {"d", "unreadable"}, {"fl", "unreadable"}};
  for (auto [name, want] : files) EXPECT_EQ(FileStatus(dir.Join(name)), want) << name;
}

TEST(CommandRegistryTest, LookupByProvider) {
  CommandRegistry r;
  r.Register("pi", "pi-dir", "pi sessions", [](auto&, auto&, bool, auto&) -> base::Result<ProviderReport> {
    return ProviderReport{};
  });
  EXPECT_EQ(r.Providers(), (std::vector<std::string>{"pi"}));
  ASSERT_NE(r.Lookup("pi"), nullptr);
  EXPECT_EQ(r.Lookup("pi")->Flag, "pi-dir");
  EXPECT_EQ(r.Lookup("codex"), nullptr);
}

TEST(CommandRegistryDeathTest, DuplicateOrIncompleteCommandStopsTheProgram) {
  auto probe = [](auto&, auto&, bool, auto&) -> base::Result<ProviderReport> { return ProviderReport{}; };
  EXPECT_DEATH(
      {
        CommandRegistry r;
        r.Register("codex", "f", "", probe);
        r.Register("codex", "g", "", probe);
      },
      "compat: invalid command registration for provider \"codex\"");
  EXPECT_DEATH(
      {
        CommandRegistry r;
        r.Register("codex", "", "", probe);
      },
      "compat: invalid command registration for provider \"codex\"");
  EXPECT_DEATH(
      {
        CommandRegistry r;
        r.Register("codex", "f", "", nullptr);
      },
      "compat: invalid command registration for provider \"codex\"");
}

}  // namespace
}  // namespace dravik2::compat
