#include "dravik2/internal/sessionoverlay/sessionoverlay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/clock/clock.h"
#include "base/sqlite/sqlite.h"
#include "dravik2/internal/identity/identity.h"
#include "testing/tempdir.h"

namespace dravik2::sessionoverlay {
namespace {

using corvanta::testing::TempDir;

const base::Context kCtx = base::Background();

std::string Ref(const std::string& session) { return *identity::EncodeSessionRef("claude:ab:" + session); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<base::sqlite::Db> RawDb(const std::string& path) {
  base::sqlite::Options o;
  o.path = path;
  auto db = base::sqlite::Db::Open(o);
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return std::move(db).value();
}

int64_t Int(base::sqlite::Db& db, const std::string& sql) {
  int64_t v = -1;
  base::Error e = db.QueryRow(kCtx, sql).Scan(&v);
  EXPECT_TRUE(e.ok()) << sql << ": " << e.Message();
  return v;
}

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("state/dv2-session-overlay.db");
    auto s = Store::Open(path_, &clock_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = std::move(s).value();
  }
  int64_t Rows() {
    auto db = RawDb(path_);
    return Int(*db, "SELECT count(*) FROM session_flags");
  }

  TempDir dir_;
  std::string path_;
  // Nanoseconds in the time show that returned flags keep full precision.
  base::FakeClock clock_{base::Time::Unix(1760000000, 123456789)};
  std::unique_ptr<Store> store_;
};

TEST(OverlayOpen, RefusesBadPathsAndAdoptsAnExistingFile) {
  TempDir dir;
  for (std::string bad : {std::string("state/dv2-session-overlay.db"), dir.Join("a/./dv2-session-overlay.db"),
                          dir.Join("a/../dv2-session-overlay.db"), dir.Join("dv2-session-overlay.db/"),
                          dir.Join("other.db"), dir.Join("a//dv2-session-overlay.db")}) {
    auto s = Store::Open(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error(), ErrInvalidPath) << bad;
    EXPECT_EQ(s.error().Message(), "invalid session overlay path");
  }

  std::string nested = dir.Join("x/y/dv2-session-overlay.db");
  auto s = Store::Open(nested);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE((*s)->Close().ok());
  EXPECT_TRUE((*s)->Close().ok());

  // Another SQLite file at the path is adopted: its id is rewritten.
  std::string other = dir.Join("z/dv2-session-overlay.db");
  ASSERT_EQ(::mkdir(dir.Join("z").c_str(), 0700), 0);
  {
    auto db = RawDb(other);
    ASSERT_TRUE(db->Exec(kCtx, "PRAGMA application_id = 42; CREATE TABLE keep (a); INSERT INTO keep VALUES (1)").ok());
  }
  s = Store::Open(other);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE((*s)->Close().ok());
  auto db = RawDb(other);
  EXPECT_EQ(Int(*db, "PRAGMA application_id"), 1146507094);
  EXPECT_EQ(Int(*db, "PRAGMA user_version"), 3);
  EXPECT_EQ(Int(*db, "SELECT count(*) FROM keep"), 1);
}

TEST(OverlayOpen, NewFileIsPrivateAndALinkIsRefused) {
  TempDir dir;
  std::string path = dir.Join("dv2-session-overlay.db");
  mode_t old = ::umask(0);
  auto s = Store::Open(path);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE((*s)->Close().ok());

  // A link planted at the path to some other SQLite file.
  std::string victim = dir.Join("victim.db");
  {
    auto db = RawDb(victim);
    ASSERT_TRUE(db->Exec(kCtx, "PRAGMA application_id = 7; CREATE TABLE t (a)").ok());
  }
  std::string before = ReadAll(victim);
  std::string linked = dir.Join("l/dv2-session-overlay.db");
  ASSERT_EQ(::mkdir(dir.Join("l").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(victim.c_str(), linked.c_str()), 0);
  s = Store::Open(linked);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), ErrUnavailable));
  EXPECT_EQ(s.error().Message().rfind("session overlay unavailable: ", 0), 0u) << s.error().Message();
  EXPECT_TRUE(ReadAll(victim) == before);
}

TEST(OverlayOpen, OldFileGetsTheLaterColumnsInOrderAndKeepsItsRows) {
  TempDir dir;
  std::string path = dir.Join("dv2-session-overlay.db");
  {
    auto db = RawDb(path);
    auto r = db->Exec(kCtx,
                      "CREATE TABLE session_flags (session_ref TEXT PRIMARY KEY NOT NULL, archived_at_unix_ms "
                      "INTEGER, terminated_at_unix_ms INTEGER, updated_at_unix_ms INTEGER NOT NULL);"
                      "INSERT INTO session_flags VALUES (?, 5, NULL, 5)",
                      Ref("old"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  auto s = Store::Open(path);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto flags = (*s)->Get(kCtx, Ref("old"));
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(flags->ArchivedAt.UnixMilliseconds(), 5);
  ASSERT_TRUE((*s)->Close().ok());

  auto db = RawDb(path);
  auto rows = db->Query(kCtx, "SELECT name FROM pragma_table_info('session_flags') ORDER BY cid");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> names;
  while (rows->Next()) {
    std::string n;
    ASSERT_TRUE(rows->Scan(&n).ok());
    names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"session_ref", "archived_at_unix_ms", "terminated_at_unix_ms",
                                             "updated_at_unix_ms", "title", "workspace_backend",
                                             "workspace_instance_id", "workspace_session_id", "workspace_name",
                                             "workspace_cwd", "terminated_process"}));
}

TEST_F(OverlayTest, ArchiveAndUnarchive) {
  std::string a = Ref("a");
  auto r = store_->Archive(kCtx, a);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->changed);
  EXPECT_TRUE(r->flags.ArchivedAt.Equal(clock_.Now()));  // full precision in the answer
  auto stored = store_->Get(kCtx, a);
  EXPECT_EQ(stored->ArchivedAt.UnixNanoseconds(), 1760000000123000000);  // milliseconds in the file

  clock_.Advance(base::Second);
  r = store_->Archive(kCtx, a);
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->flags.ArchivedAt.UnixMilliseconds(), 1760000000123);  // nothing written
  r = store_->Unarchive(kCtx, a);
  EXPECT_TRUE(r->changed);
  EXPECT_FALSE(r->flags.Archived());
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(store_->Unarchive(kCtx, a)->changed);
}

TEST_F(OverlayTest, TerminateMarksBelongToTheirProcess) {
  std::string a = Ref("a");
  base::Time first = clock_.Now();
  ASSERT_TRUE(store_->MarkTerminated(kCtx, a, "p1")->changed);
  clock_.Advance(base::Second);
  auto r = store_->MarkTerminated(kCtx, a, "p2");
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->flags.TerminatedProcess, "p1");
  EXPECT_EQ(r->flags.TerminatedAt.UnixMilliseconds(), first.UnixMilliseconds());

  EXPECT_FALSE(store_->ClearTerminatedForProcess(kCtx, a, "p1")->changed);
  r = store_->ClearTerminatedForProcess(kCtx, a, "p2");
  EXPECT_TRUE(r->changed);
  EXPECT_FALSE(r->flags.Terminated());
  EXPECT_EQ(r->flags.TerminatedProcess, "");
  EXPECT_EQ(store_->ClearTerminatedForProcess(kCtx, a, "").error(), ErrInvalidValue);
  EXPECT_EQ(store_->ClearTerminatedForProcess(kCtx, a, "").error().Message(), "invalid session overlay value");

  // A mark without a process gets one later and keeps its time.
  std::string b = Ref("b");
  base::Time marked = clock_.Now();
  ASSERT_TRUE(store_->MarkTerminated(kCtx, b, "")->changed);
  clock_.Advance(base::Second);
  r = store_->MarkTerminated(kCtx, b, "p3");
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->flags.TerminatedProcess, "p3");
  EXPECT_EQ(r->flags.TerminatedAt.UnixMilliseconds(), marked.UnixMilliseconds());
  EXPECT_TRUE(store_->ClearTerminated(kCtx, b)->changed);
  EXPECT_EQ(Rows(), 0);
}

TEST_F(OverlayTest, TitlesAndWorkspaces) {
  std::string a = Ref("a");
  EXPECT_EQ(store_->SetTitle(kCtx, a, std::string(1025, 'x')).error(), ErrInvalidValue);
  EXPECT_EQ(store_->SetTitle(kCtx, a, std::string("a\0b", 3)).error(), ErrInvalidValue);
  EXPECT_TRUE(store_->SetTitle(kCtx, a, std::string(1024, 'x'))->changed);
  EXPECT_TRUE(store_->SetTitle(kCtx, a, "mine")->changed);
  EXPECT_FALSE(store_->SetTitle(kCtx, a, "mine")->changed);
  EXPECT_EQ(store_->Get(kCtx, a)->Title, "mine");
  auto cleared = store_->SetTitle(kCtx, a, "");
  EXPECT_TRUE(cleared->changed);
  EXPECT_EQ(cleared->flags.Title, "");
  EXPECT_EQ(Rows(), 0);

  EXPECT_EQ(store_->SetWorkspace(kCtx, a, {"tmux", "", "", "", ""}).error(), ErrInvalidValue);
  // Only a name and a directory: not present, so no row, but reported changed.
  auto w = store_->SetWorkspace(kCtx, a, {"", "", "", "name", "/tmp"});
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(*w);
  EXPECT_EQ(Rows(), 0);
  Workspace ws{"tmux", "inst", "$1", "main", "/home"};
  EXPECT_TRUE(*store_->SetWorkspace(kCtx, a, ws));
  EXPECT_FALSE(*store_->SetWorkspace(kCtx, a, ws));
  auto got = store_->Workspace(kCtx, a);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, ws);
  EXPECT_TRUE(got->Present());
  // A row with only a workspace carries no flags for the catalogue.
  ASSERT_TRUE(store_->Archive(kCtx, Ref("b")).ok());
  auto many = store_->GetMany(kCtx, {a, Ref("b"), Ref("b"), Ref("c")});
  ASSERT_TRUE(many.ok()) << many.error().Message();
  EXPECT_EQ(many->size(), 1u);
  EXPECT_EQ(many->count(Ref("b")), 1u);
}

TEST_F(OverlayTest, ManyRefsAreReadInChunks) {
  std::vector<std::string> refs;
  for (int i = 0; i < 1201; ++i) refs.push_back(Ref("s" + std::to_string(i)));
  for (int i : {0, 499, 500, 999, 1000, 1200}) ASSERT_TRUE(store_->SetTitle(kCtx, refs[i], "t")->changed);
  auto many = store_->GetMany(kCtx, refs);
  ASSERT_TRUE(many.ok()) << many.error().Message();
  EXPECT_EQ(many->size(), 6u);
  EXPECT_TRUE(store_->GetMany(kCtx, {})->empty());
}

TEST_F(OverlayTest, BadSessionRefsTouchNothing) {
  ASSERT_TRUE(store_->SetTitle(kCtx, Ref("keep"), "t").ok());
  std::string good = Ref("a");
  for (std::string bad : {std::string(""), std::string("  "), good + "/", "\\" + good, std::string("not*base64"),
                          std::string("YWJj")}) {
    EXPECT_EQ(store_->Archive(kCtx, bad).error(), ErrInvalidSessionRef) << bad;
    EXPECT_EQ(store_->Get(kCtx, bad).error(), ErrInvalidSessionRef) << bad;
    EXPECT_EQ(store_->GetMany(kCtx, {good, bad}).error(), ErrInvalidSessionRef) << bad;
    EXPECT_EQ(store_->Archive(kCtx, bad).error().Message(), "invalid session overlay session ref");
  }
  EXPECT_EQ(Rows(), 1);
}

TEST_F(OverlayTest, ArchivedPagesAreOrderedByTimeThenRef) {
  std::string a = Ref("a"), b = Ref("b"), c = Ref("c");
  ASSERT_TRUE(store_->Archive(kCtx, c).ok());
  clock_.Advance(base::Second);
  // Same millisecond: ordered by session ref.
  std::string first = std::min(a, b), second = std::max(a, b);
  ASSERT_TRUE(store_->Archive(kCtx, second).ok());
  ASSERT_TRUE(store_->Archive(kCtx, first).ok());

  auto page = store_->ListArchived(kCtx, std::nullopt, 1);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].SessionRef, first);
  page = store_->ListArchived(kCtx, (*page)[0].Position(), 5);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].SessionRef, second);
  EXPECT_EQ((*page)[1].SessionRef, c);

  EXPECT_EQ(store_->ListArchived(kCtx, ArchivedPosition{-1, a}, 5).error(), ErrInvalidSessionRef);
  auto zero = store_->ListArchived(kCtx, std::nullopt, 0);
  EXPECT_EQ(zero.error().Message(), "session overlay unavailable: archived page limit");
  EXPECT_TRUE(base::Is(zero.error(), ErrUnavailable));
}

TEST_F(OverlayTest, ClosedStoreIsUnavailable) {
  ASSERT_TRUE(store_->Close().ok());
  auto r = store_->Get(kCtx, Ref("a"));
  EXPECT_TRUE(base::Is(r.error(), ErrUnavailable));
  EXPECT_EQ(r.error().Message(), "session overlay unavailable: sql: database is closed");
}

}  // namespace
}  // namespace dravik2::sessionoverlay
