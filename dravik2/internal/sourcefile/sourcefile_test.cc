#include "dravik2/internal/sourcefile/sourcefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/format/format.h"
#include "testing/tempdir.h"

namespace dravik2::sourcefile {
namespace {

using corvanta::testing::TempDir;

void Write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

config::RootedDir Root(const TempDir& dir) {
  auto r = config::RootedDir::Open(dir.path());
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return std::move(r).value();
}

// Opens `data` as a file and a reader over all of it.
struct Fixture {
  TempDir dir;
  config::Fd file;
  ReverseLines r;
  explicit Fixture(const std::string& data, int64_t max_record = 1 << 20) {
    Write(dir.Join("f"), data);
    file = config::Fd(::open(dir.Join("f").c_str(), O_RDONLY | O_CLOEXEC), "f");
    r.File = file.get();
    r.Offset = static_cast<int64_t>(data.size());
    r.MaxRecord = max_record;
  }
};

std::string Describe(const base::Result<Record>& rec) {
  if (!rec.ok()) return "error: " + rec.error().Message();
  if (!rec->Found) return "none";
  return base::Sprintf("%q [%d,%d)", rec->Bytes, rec->Start, rec->End);
}

TEST(ReverseLines, ReturnsRecordsLastFirstAndDropsTheUnterminatedTail) {
  struct Case {
    std::string data;
    int64_t max_record;
    std::vector<std::string> want;
    bool partial;
  } cases[] = {
      {"a\n\nbc\n", 100, {"\"bc\" [3,5)", "\"\" [2,2)", "\"a\" [0,1)", "none"}, false},
      {"a\nbc", 100, {"\"a\" [0,1)", "none"}, true},
      {"abcd", 3, {"none"}, true},  // MaxRecord + 1 bytes without a newline
      {"abcde", 3, {"error: transcript record exceeds reverse read bound"}, true},
      {"xyz\nabc\n", 3, {"\"abc\" [4,7)", "\"xyz\" [0,3)", "none"}, false},
      {"", 3, {"none", "none"}, false},
  };
  for (const Case& c : cases) {
    Fixture f(c.data, c.max_record);
    std::vector<std::string> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(Describe(f.r.Next(base::Background())));
    EXPECT_EQ(got, c.want) << c.data;
    EXPECT_EQ(f.r.TrailingPartial, c.partial) << c.data;
  }
}

TEST(ReverseLines, OversizedRecordsCanBeSkipped) {
  // "b" record of MaxRecord + 1 bytes between two short ones.
  Fixture f("a\n" + std::string(5, 'b') + "\ncc\n", 4);
  EXPECT_EQ(Describe(f.r.Next(base::Background())), "\"cc\" [8,10)");
  EXPECT_EQ(Describe(f.r.Next(base::Background())), "error: transcript record exceeds reverse read bound");
  auto skipped = f.r.SkipRecord(base::Background(), 1 << 20);
  ASSERT_TRUE(skipped.ok()) << skipped.error().Message();
  EXPECT_EQ(skipped->Start, 2);
  EXPECT_EQ(skipped->End, 7);
  EXPECT_FALSE(skipped->Tail);
  EXPECT_EQ(Describe(f.r.Next(base::Background())), "\"a\" [0,1)");
  EXPECT_FALSE(f.r.SkipRecord(base::Background(), 10).ok());  // nothing pending

  Fixture exact("a\n" + std::string(4, 'b') + "\n", 4);
  EXPECT_EQ(Describe(exact.r.Next(base::Background())), "\"bbbb\" [2,6)");

  Fixture tail("a\n" + std::string(9, 't'), 4);
  ASSERT_EQ(Describe(tail.r.Next(base::Background())), "error: transcript record exceeds reverse read bound");
  auto t = tail.r.SkipRecord(base::Background(), 64);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->Tail);
  EXPECT_EQ(t->Start, 2);
  EXPECT_EQ(Describe(tail.r.Next(base::Background())), "\"a\" [0,1)");

  Fixture narrow("a\n" + std::string(9, 't'), 4);
  ASSERT_FALSE(narrow.r.Next(base::Background()).ok());
  auto too_small = narrow.r.SkipRecord(base::Background(), 3);
  ASSERT_FALSE(too_small.ok());
  EXPECT_TRUE(base::Is(too_small.error(), ErrRecordExceedsBound));

  Fixture floor("abc\ndef\n", 100);
  floor.r.Floor = floor.r.Offset;
  EXPECT_EQ(Describe(floor.r.Next(base::Background())), "none");
  EXPECT_EQ(floor.r.BytesRead, 0);
}

TEST(ReverseLines, ReadsAcrossBlocksAndNoticesTruncation) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += std::string(1000, static_cast<char>('a' + i % 26)) + "\n";
  Fixture f(data);
  int count = 0;
  for (;;) {
    auto rec = f.r.Next(base::Background());
    ASSERT_TRUE(rec.ok()) << rec.error().Message();
    if (!rec->Found) break;
    ASSERT_EQ(rec->Bytes, std::string(1000, static_cast<char>('a' + (299 - count) % 26)));
    ++count;
  }
  EXPECT_EQ(count, 300);
  // Each byte once, records crossing a block boundary included.
  EXPECT_EQ(f.r.BytesRead, static_cast<int64_t>(data.size()));

  Fixture shrunk(data);
  ASSERT_EQ(::truncate(shrunk.dir.Join("f").c_str(), 1000), 0);
  auto rec = shrunk.r.Next(base::Background());
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().Message(), "transcript changed during reverse read");
}

TEST(OpenRegular, RefusesLinksSwapsAndEscapes) {
  TempDir dir;
  Write(dir.Join("s.jsonl"), "{}\n");
  Write(dir.Join("other"), "x\n");
  ASSERT_EQ(::symlink(dir.Join("s.jsonl").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0700), 0);
  config::RootedDir root = Root(dir);

  auto ok = openRegular(&root, "s.jsonl");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Info.st_size, 3);

  for (const char* name : {"link", "sub"}) {
    auto r = openRegular(&root, name);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrNotRegular)) << name << ": " << r.error().Message();
  }
  EXPECT_FALSE(openRegular(&root, "../" + std::string("x")).ok());
  EXPECT_FALSE(openRegular(&root, "missing").ok());
  EXPECT_EQ(openRegular(&root, "").error().Message(), "invalid transcript source path");
  EXPECT_EQ(openRegular(nullptr, "s.jsonl").error().Message(), "invalid transcript source path");

  detail::afterStatHook = [&](const std::string&) {
    ASSERT_EQ(::rename(dir.Join("other").c_str(), dir.Join("s.jsonl").c_str()), 0);
  };
  auto swapped = openRegular(&root, "s.jsonl");
  detail::afterStatHook = nullptr;
  ASSERT_FALSE(swapped.ok());
  EXPECT_TRUE(base::Is(swapped.error(), ErrChangedWhileOpening));
}

TEST(Fingerprints, SealPrefixesAndNoticeShortFiles) {
  TempDir dir;
  Write(dir.Join("ten"), "0123456789");
  config::RootedDir root = Root(dir);
  auto f = openRegular(&root, "ten");
  ASSERT_TRUE(f.ok());

  auto anchor = Anchor(&f->File, 10);
  ASSERT_TRUE(anchor.ok());
  EXPECT_EQ(anchor->Bytes, 10);
  EXPECT_EQ(anchor->Anchor.size(), 43u);
  EXPECT_EQ(Anchor(&f->File, 0)->Bytes, 0);
  EXPECT_EQ(Anchor(&f->File, 11).error().Message(), "transcript changed while anchoring");

  auto whole = Fingerprint(base::Background(), &f->File, 10);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, anchor->Anchor);  // the same bytes hashed
  EXPECT_EQ(Fingerprint(base::Background(), &f->File, 11).error().Message(),
            "transcript changed while fingerprinting");
  EXPECT_EQ(Fingerprint(base::Background(), &f->File, -1).error().Message(), "invalid transcript fingerprint");

  auto bounded = BoundedFingerprint(base::Background(), &f->File, 4);
  ASSERT_TRUE(bounded.ok());
  EXPECT_NE(*bounded, *BoundedFingerprint(base::Background(), &f->File, 5));
  EXPECT_EQ(BoundedFingerprint(base::Background(), &f->File, 11).error().Message(),
            "transcript changed while sealing snapshot boundary");

  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("ten").c_str(), &st), 0);
  EXPECT_EQ(*IdentityFromInfo(&f->Info),
            base::Sprintf("unix:%d:%d", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)));
  auto id = Identity(&f->File, &f->Info);
  ASSERT_TRUE(id.ok());
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, dir.Join("ten").c_str(), 0, STATX_BTIME, &sx), 0);
  // Not every file system keeps a birth time; without one it reads 0:0.
  const bool born = (sx.stx_mask & STATX_BTIME) != 0;
  EXPECT_EQ(*id, *IdentityFromInfo(&f->Info) + base::Sprintf(":%d:%d", born ? int64_t{sx.stx_btime.tv_sec} : 0,
                                                              born ? int64_t{sx.stx_btime.tv_nsec} : 0));
  struct stat dir_info {};
  ASSERT_EQ(::stat(dir.path().c_str(), &dir_info), 0);
  EXPECT_EQ(IdentityFromInfo(&dir_info).error().Message(), "invalid transcript source");
}

}  // namespace
}  // namespace dravik2::sourcefile
