#include "dravik2/internal/contentprobe/contentprobe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/format/format.h"
#include "dravik2/internal/sourcefile/sourcefile.h"
#include "testing/tempdir.h"

namespace dravik2::contentprobe {
namespace {

using corvanta::testing::TempDir;

void Write(const TempDir& dir, const std::string& name, const std::string& data, bool append = false) {
  std::ofstream f(dir.Join(name), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f << data;
}

config::RootedDir Root(const TempDir& dir) {
  auto r = config::RootedDir::Open(dir.path());
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

// Lines holding "conv" are conversation records, "bad" malformed, "other"
// another session's. Remembers what it was given.
struct Classify {
  std::vector<std::string> seen;
  Classifier fn() {
    return [this](std::string_view line) {
      seen.emplace_back(line);
      if (line.find("conv") != std::string_view::npos) return RecordConversation;
      if (line.find("bad") != std::string_view::npos) return RecordMalformed;
      if (line.find("other") != std::string_view::npos) return RecordIdentityMismatch;
      return RecordIrrelevant;
    };
  }
};

std::string Text(const domain::ContentEvidence& ev) {
  return ev.Verdict + "/" + ev.Reason + (ev.SourcePresent ? "/present" : "");
}

TEST(ScanJSONLTest, Verdicts) {
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"empty file", "", "absent/source_without_conversation/present"},
      {"no conversation", "{}\n\n  \r\n{\"a\":1}\n", "absent/source_without_conversation/present"},
      {"conversation on line 3", "{}\n{}\n{\"conv\":1}\n{}\n", "present/conversation_present/present"},
      {"partial tail", "{}\n{}", "undetermined/source_partial_tail"},
      {"malformed then conversation", "bad\n{\"conv\":1}\n", "present/conversation_present/present"},
      {"malformed last line", "{}\nbad\n", "undetermined/source_malformed_record"},
      {"another session", "other\n{\"conv\":1}\n", "undetermined/source_identity_mismatch"},
      {"oversized line, then conversation", std::string(17, 'x') + "\n{conv}\n", "present/conversation_present/present"},
      {"oversized line", std::string(17, 'x') + "\n{}\n", "undetermined/source_oversized_record"},
      {"line at the limit", std::string(16, 'x') + "\n", "absent/source_without_conversation/present"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Write(dir, "s.jsonl", c.data);
    config::RootedDir root = Root(dir);
    Classify cl;
    int64_t budget = 1 << 20;
    auto ev = ScanJSONL(base::Background(), &root, "s.jsonl", 16, &budget, cl.fn());
    ASSERT_TRUE(ev.ok()) << c.name;
    EXPECT_EQ(Text(*ev), c.want) << c.name;
    EXPECT_EQ(budget, (1 << 20) - static_cast<int64_t>(c.data.size())) << c.name;
  }
}

TEST(ScanJSONLTest, ClassifierGetsLinesWithoutCRLF) {
  TempDir dir;
  Write(dir, "s.jsonl", "{\"a\":1}\r\n{\"b\":2}\n");
  config::RootedDir root = Root(dir);
  Classify cl;
  int64_t budget = 1 << 20;
  ASSERT_TRUE(ScanJSONL(base::Background(), &root, "s.jsonl", kMaxLineBytes, &budget, cl.fn()).ok());
  EXPECT_EQ(cl.seen, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
}

TEST(ScanJSONLTest, ConversationEndsTheScanWithoutTheRecheck) {
  TempDir dir;
  Write(dir, "s.jsonl", "{}\n{}\n{\"conv\":1}\n{}\n");
  config::RootedDir root = Root(dir);
  int64_t budget = 1 << 20;
  // The file grows once the conversation is seen: only the re-check would
  // notice.
  Classifier fn = [&](std::string_view line) {
    if (line.find("conv") == std::string_view::npos) return RecordIrrelevant;
    Write(dir, "s.jsonl", "{}\n", true);
    return RecordConversation;
  };
  EXPECT_EQ(Text(*ScanJSONL(base::Background(), &root, "s.jsonl", kMaxLineBytes, &budget, fn)),
            "present/conversation_present/present");
}

TEST(ScanJSONLTest, FileChangedDuringTheScan) {
  TempDir dir;
  Write(dir, "s.jsonl", "{}\n{}\n");
  config::RootedDir root = Root(dir);
  int64_t budget = 1 << 20;
  bool appended = false;
  Classifier fn = [&](std::string_view) {
    if (!appended) Write(dir, "s.jsonl", "{}\n", true);
    appended = true;
    return RecordIrrelevant;
  };
  EXPECT_EQ(Text(*ScanJSONL(base::Background(), &root, "s.jsonl", kMaxLineBytes, &budget, fn)),
            "undetermined/source_changed_during_read");

  // Swapped between the status check and the open.
  sourcefile::detail::afterStatHook = [&](const std::string& name) {
    ::rename(dir.Join(name).c_str(), dir.Join("old").c_str());
    Write(dir, name, "{}\n");
  };
  auto ev = ScanJSONL(base::Background(), &root, "s.jsonl", kMaxLineBytes, &budget, fn);
  sourcefile::detail::afterStatHook = nullptr;
  EXPECT_EQ(Text(*ev), "undetermined/source_changed_during_read");
}

TEST(ScanJSONLTest, WhatIsNotRead) {
  TempDir dir;
  Write(dir, "outside.jsonl", "{\"conv\":1}\n");
  ::mkdir(dir.Join("root").c_str(), 0700);
  Write(dir, "root/s.jsonl", "{\"conv\":1}\n");
  ::mkdir(dir.Join("root/d").c_str(), 0700);
  ::symlink("s.jsonl", dir.Join("root/link").c_str());
  auto opened = config::RootedDir::Open(dir.Join("root"));
  ASSERT_TRUE(opened.ok());
  config::RootedDir root = std::move(*opened);
  Classify cl;
  struct Case {
    const char* name;
    int64_t budget;
    const char* want;
  };
  const Case cases[] = {
      {"s.jsonl", 0, "undetermined/read_budget_exhausted"},
      {"missing.jsonl", 100, "absent/source_missing"},
      {"d", 100, "undetermined/source_not_regular"},
      {"link", 100, "undetermined/source_not_regular"},
      {"../outside.jsonl", 100, "undetermined/source_unreadable"},
  };
  for (const Case& c : cases) {
    int64_t budget = c.budget;
    auto ev = ScanJSONL(base::Background(), &root, c.name, kMaxLineBytes, &budget, cl.fn());
    ASSERT_TRUE(ev.ok()) << c.name;
    EXPECT_EQ(Text(*ev), c.want) << c.name;
    EXPECT_EQ(budget, c.budget) << c.name;
  }
  EXPECT_TRUE(cl.seen.empty());
}

TEST(ScanJSONLTest, BudgetRunsOutDuringTheScan) {
  TempDir dir;
  Write(dir, "s.jsonl", "{}\n{}\n{}\n{\"conv\":1}\n");
  config::RootedDir root = Root(dir);
  Classify cl;
  int64_t budget = 7;
  EXPECT_EQ(Text(*ScanJSONL(base::Background(), &root, "s.jsonl", kMaxLineBytes, &budget, cl.fn())),
            "undetermined/read_budget_exhausted");
  EXPECT_EQ(budget, 0);
}

TEST(ScanJSONLTest, ErrorsOnlyForBadArgumentsAndCancellation) {
  TempDir dir;
  Write(dir, "s.jsonl", "{}\n");
  config::RootedDir root = Root(dir);
  Classify cl;
  int64_t budget = 100;
  EXPECT_EQ(ScanJSONL(base::Background(), nullptr, "s.jsonl", 10, &budget, cl.fn()).error().Message(),
            "invalid content probe scan");
  EXPECT_EQ(ScanJSONL(base::Background(), &root, "s.jsonl", 0, &budget, cl.fn()).error().Message(),
            "invalid content probe scan");
  EXPECT_EQ(ScanJSONL(base::Background(), &root, "s.jsonl", 10, nullptr, cl.fn()).error().Message(),
            "invalid content probe scan");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(ScanJSONL(ctx, &root, "s.jsonl", 10, &budget, cl.fn()).error(), base::ErrCanceled));
}

TEST(FileStampTest, IdentitySizeAndModificationTime) {
  TempDir dir;
  Write(dir, "f", "12345");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.Join("f").c_str(), &st), 0);
  EXPECT_EQ(FileStamp(st), base::Sprintf("unix:%d:%d:5:%d", static_cast<uint64_t>(st.st_dev),
                                         static_cast<uint64_t>(st.st_ino),
                                         int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec));
  ASSERT_EQ(::lstat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(FileStamp(st), "");
}

TEST(CacheTest, AnswersUnchangedFilesFromTheCache) {
  TempDir dir;
  Write(dir, "present.jsonl", "{\"conv\":1}\n");
  Write(dir, "absent.jsonl", "{}\n");
  Write(dir, "malformed.jsonl", "{}\nbad\n");
  config::RootedDir root = Root(dir);
  Cache cache;
  struct Case {
    const char* name;
    bool cached;
  };
  for (Case c : {Case{"present.jsonl", true}, Case{"absent.jsonl", true}, Case{"malformed.jsonl", false}}) {
    Classify cl;
    int64_t budget = 1 << 20;
    auto first = cache.ScanJSONL(base::Background(), &root, c.name, kMaxLineBytes, &budget, cl.fn());
    const size_t lines = cl.seen.size();
    auto second = cache.ScanJSONL(base::Background(), &root, c.name, kMaxLineBytes, &budget, cl.fn());
    EXPECT_EQ(Text(*first), Text(*second)) << c.name;
    EXPECT_EQ(cl.seen.size(), c.cached ? lines : 2 * lines) << c.name;
    (void)cache.ScanJSONL(WithFreshRead(base::Background()), &root, c.name, kMaxLineBytes, &budget, cl.fn());
    EXPECT_EQ(cl.seen.size(), (c.cached ? 2 : 3) * lines) << c.name << ": a fresh read scans";
  }

  // A changed file is scanned again.
  Classify cl;
  int64_t budget = 1 << 20;
  Write(dir, "absent.jsonl", "{}\n{\"conv\":2}\n");
  EXPECT_EQ(Text(*cache.ScanJSONL(base::Background(), &root, "absent.jsonl", kMaxLineBytes, &budget, cl.fn())),
            "present/conversation_present/present");
}

TEST(CacheTest, The8193rdKeyEmptiesTheEvidenceTable) {
  Cache cache;
  const domain::ContentEvidence absent{"absent", "source_without_conversation", true};
  for (size_t i = 0; i < Cache::kMaxEntries; ++i) cache.Store(base::Sprintf("k%d", i), "s", absent);
  EXPECT_TRUE(cache.Lookup(base::Background(), "k0", "s").second);
  cache.Store("k8192", "s", absent);
  EXPECT_FALSE(cache.Lookup(base::Background(), "k0", "s").second);
  EXPECT_TRUE(cache.Lookup(base::Background(), "k8192", "s").second);
  EXPECT_FALSE(cache.Lookup(base::Background(), "k8192", "t").second);
  EXPECT_FALSE(cache.Lookup(base::Background(), "k8192", "").second);
  cache.Store("u", "s", domain::ContentEvidence{"undetermined", "source_partial_tail", false});
  EXPECT_FALSE(cache.Lookup(base::Background(), "u", "s").second);
}

TEST(CacheTest, HeaderIDIsCachedByStamp) {
  TempDir dir;
  Write(dir, "s.jsonl", "{\"id\":\"a\"}\n");
  config::RootedDir root = Root(dir);
  Cache cache;
  int reads = 0;
  auto read = [&]() -> base::Result<std::string> { return base::Sprintf("id%d", ++reads); };
  EXPECT_EQ(*cache.HeaderID(base::Background(), &root, "s.jsonl", read), "id1");
  EXPECT_EQ(*cache.HeaderID(base::Background(), &root, "s.jsonl", read), "id1");
  EXPECT_EQ(*cache.HeaderID(WithFreshRead(base::Background()), &root, "s.jsonl", read), "id2");
  Write(dir, "s.jsonl", "{\"id\":\"b\"}\n\n");
  EXPECT_EQ(*cache.HeaderID(base::Background(), &root, "s.jsonl", read), "id3");
  EXPECT_EQ(*cache.HeaderID(base::Background(), &root, "missing", read), "id4");
  EXPECT_EQ(*cache.HeaderID(base::Background(), &root, "missing", read), "id5");
  auto failing = []() -> base::Result<std::string> { return base::New("no header"); };
  TempDir other;
  Write(other, "s.jsonl", "x\n");
  config::RootedDir other_root = Root(other);
  EXPECT_EQ(cache.HeaderID(base::Background(), &other_root, "s.jsonl", failing).error().Message(), "no header");
}

Source Complete() {
  Source s;
  s.Flag = "dir";
  s.Label = "sessions";
  s.ScopeNote = "session files";
  s.MaxSessions = 10;
  s.DefaultLocation = [] { return std::pair<std::string, bool>("/x", true); };
  s.Probe = [](auto&, auto&, auto&) -> base::Result<std::map<std::string, domain::ContentEvidence>> {
    return std::map<std::string, domain::ContentEvidence>{};
  };
  return s;
}

TEST(SourceRegistryTest, LookupByKind) {
  SourceRegistry r;
  r.Register("pi", Complete());
  r.Register("claude", Complete());
  EXPECT_EQ(r.Kinds(), (std::vector<std::string>{"claude", "pi"}));
  ASSERT_NE(r.Lookup("pi"), nullptr);
  EXPECT_EQ(r.Lookup("pi")->Label, "sessions");
  EXPECT_EQ(r.Lookup("codex"), nullptr);
}

TEST(SourceRegistryDeathTest, DuplicateOrIncompleteSourceStopsTheProgram) {
  const std::function<void(Source&)> breaks[] = {
      [](Source&) {},  // registered twice
      [](Source& s) { s.Flag.clear(); },
      [](Source& s) { s.Label.clear(); },
      [](Source& s) { s.ScopeNote.clear(); },
      [](Source& s) { s.MaxSessions = 0; },
      [](Source& s) { s.DefaultLocation = nullptr; },
      [](Source& s) { s.Probe = nullptr; },
  };
  for (size_t i = 0; i < std::size(breaks); ++i) {
    EXPECT_DEATH(
        {
          SourceRegistry r;
          Source s = Complete();
          if (i == 0) r.Register("grok", s);
          breaks[i](s);
          r.Register("grok", s);
        },
        "contentprobe: invalid source registration for provider \"grok\"")
        << i;
  }
}

}  // namespace
}  // namespace dravik2::contentprobe
