#include "server/internal/sessionmux/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock/clock.h"
#include "testing/tempdir.h"

namespace corvanta::sessionmux {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

Identity Id(std::string backend, std::string native, std::string generation = "g1") {
  return Identity{backend, "default", generation, native, "c-" + native};
}

Claim Fresh(Identity id) { return Claim{std::move(id), 0, false}; }
Claim Prefer(Identity id, uint64_t sid) { return Claim{std::move(id), sid, true}; }

class CatalogTest : public ::testing::Test {
 protected:
  std::unique_ptr<Catalog> Open(std::string_view default_backend = "tmux", bool tmux = true) {
    auto cat = Catalog::Open(path_, &clock_, default_backend, tmux);
    EXPECT_TRUE(cat.ok()) << cat.error().Message();
    return cat.ok() ? std::move(*cat) : nullptr;
  }
  uint64_t Sid(Catalog& cat, std::vector<Claim> claims, size_t i = 0) {
    auto r = cat.ReconcileAndTombstone(claims, {});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? (*r)[i].PublicSID : ~0ull;
  }

  corvanta::testing::TempDir dir_;
  std::string path_ = dir_.Join("state/session-sids.json");
  base::FakeClock clock_{base::Time::Unix(1'700'000'000)};
};

TEST_F(CatalogTest, NewFileIsEmptyOwnerOnlyCatalog) {
  auto cat = Open();
  EXPECT_EQ(ReadFile(path_), "{\"version\":2,\"next_sid\":0,\"entries\":[]}\n");
  struct ::stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ((Identity{"tmux", "default", "", "$1", "x"}.BackendInstanceID()), "tmuxd:68d41c733070bbd44913b64347f0f88e");
  EXPECT_EQ((Identity{"tmux", "default", "1", "$9", "y"}.BackendInstanceID()), "tmuxd:761c1e7e37bd0cb8553a057428431250");
}

TEST_F(CatalogTest, FailedReplaceNamesTheStepAndLeavesNoTemporary) {
  auto cat = Open();
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  WriteFile(path_ + "/keep", "");

  auto r = cat->ReconcileAndTombstone({Fresh(Id("tmux", "$1"))}, {});
  ASSERT_FALSE(r.ok());
  const std::string msg = r.error().Message();
  const std::string prefix = "write_sid_catalog: rename: rename " + dir_.Join("state/.session-sids-");
  EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  EXPECT_NE(msg.find(".tmp " + path_ + ": "), std::string::npos) << msg;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Join("state"))) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"session-sids.json"}) << "the temporary file is removed";
}

TEST_F(CatalogTest, NumbersAreGivenInOrderAndSurviveReopen) {
  {
    auto cat = Open();
    EXPECT_EQ(Sid(*cat, {Fresh(Id("tmux", "$1"))}), 0u);
    EXPECT_EQ(Sid(*cat, {Fresh(Id("tmux", "$1")), Fresh(Id("tmux", "$2"))}, 1), 1u);
    EXPECT_EQ(Sid(*cat, {Prefer(Id("herdr", "w1"), 7)}), 7u);
    EXPECT_EQ(Sid(*cat, {Fresh(Id("shell", "sh-1"))}), 8u);
  }
  auto cat = Open();
  EXPECT_EQ(cat->Active().size(), 4u);
  EXPECT_EQ(Sid(*cat, {Fresh(Id("tmux", "$2"))}), 1u);
  EXPECT_EQ(Sid(*cat, {Fresh(Id("tmux", "$3"))}), 9u);
  auto t = cat->ResolveString("tmux", Id("tmux", "$2").BackendInstanceID(), "$2");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->PublicSID, 1u);
}

TEST_F(CatalogTest, TombstonesStayStaleAndComeBackWithTheirNumber) {
  auto cat = Open();
  const Identity gone = Id("tmux", "$1");
  EXPECT_EQ(Sid(*cat, {Fresh(gone), Fresh(Id("tmux", "$2"))}), 0u);
  const int64_t created = cat->Active()[0].CreatedUnix;

  clock_.Advance(10 * base::Second);
  ASSERT_TRUE(cat->ReconcileAndTombstone({}, {gone, Id("tmux", "never-known")}).ok());
  auto stale = cat->Resolve(0);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "resolve_sid: stale public sid");
  EXPECT_TRUE(base::Is(stale.error(), ErrStalePublicSID));
  EXPECT_EQ(cat->Resolve(42).error().Message(), "resolve_sid: unknown public sid");

  // Same native id under another generation: the old route is stale.
  auto route = cat->ResolveString("tmux", gone.BackendInstanceID(), "$1");
  EXPECT_TRUE(base::Is(route.error(), ErrStalePublicSID));
  EXPECT_TRUE(base::Is(cat->ResolveString("tmux", gone.BackendInstanceID(), "$77").error(), ErrUnknownPublicSID));

  // A new identity preferring the tombstone's number gets a fresh one.
  EXPECT_EQ(Sid(*cat, {Prefer(Id("tmux", "$1", "g2"), 0)}), 2u);

  clock_.Advance(5 * base::Second);
  auto back = cat->ReconcileAndTombstone({Fresh(gone)}, {});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)[0].PublicSID, 0u);
  EXPECT_EQ((*back)[0].Status, "active");
  EXPECT_EQ((*back)[0].TombstonedUnix, 0);
  EXPECT_EQ((*back)[0].CreatedUnix, created);
  EXPECT_EQ((*back)[0].UpdatedUnix, clock_.Now().UnixSeconds());
  EXPECT_TRUE(cat->Resolve(0).ok());
}

TEST_F(CatalogTest, PreferredNumbersByGroup) {
  struct Case {
    std::string name;
    std::vector<Claim> claims;
    std::string error;            // empty: success
    std::vector<uint64_t> sids;   // per claim
  };
  const std::vector<Case> cases = {
      {"same default group", {Prefer(Id("tmux", "$2"), 5), Prefer(Id("tmux", "$1"), 5)},
       "reconcile_sid: duplicate preferred sid 5 for new identities (claims[1] and claims[0])", {}},
      {"same other group", {Prefer(Id("herdr", "a"), 5), Prefer(Id("luvus", "b"), 5)},
       "reconcile_sid: duplicate preferred sid 5 for new identities (claims[0] and claims[1])", {}},
      {"default backend first", {Prefer(Id("herdr", "a"), 5), Prefer(Id("tmux", "$1"), 5)}, "", {6, 5}},
      {"same identity twice", {Fresh(Id("tmux", "$1")), Fresh(Id("tmux", "$1"))},
       "reconcile_sid: claims[0]: duplicate identity backend=tmux instance=default generation=g1 native_id=$1 "
       "created=c-$1",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta::testing::TempDir dir;
    auto cat = Catalog::Open(dir.Join("s.json"), &clock_, "tmux", true);
    ASSERT_TRUE(cat.ok());
    const std::string before = ReadFile(dir.Join("s.json"));
    auto r = (*cat)->ReconcileAndTombstone(c.claims, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(ReadFile(dir.Join("s.json")), before);
      EXPECT_TRUE((*cat)->Active().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    for (size_t i = 0; i < c.sids.size(); ++i) EXPECT_EQ((*r)[i].PublicSID, c.sids[i]);
  }
}

TEST_F(CatalogTest, OldTombstonesAreCompactedWithoutReusingNumbers) {
  auto cat = Open();
  const Identity old_shell = Id("shell", "sh-1", "run1");
  ASSERT_EQ(Sid(*cat, {Fresh(old_shell), Fresh(Id("tmux", "$1"))}), 0u);
  ASSERT_TRUE(cat->ReconcileAndTombstone({}, {old_shell}).ok());

  clock_.Advance(kTombstoneRetention - base::Second);
  ASSERT_EQ(Sid(*cat, {Fresh(Id("tmux", "$2"))}), 2u);
  EXPECT_TRUE(base::Is(cat->Resolve(0).error(), ErrStalePublicSID)) << "still within retention";

  clock_.Advance(2 * base::Second);
  // A preferred number freed by compaction is below next_sid: not granted.
  auto r = cat->ReconcileAndTombstone({Prefer(Id("herdr", "w"), 0)}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].PublicSID, 3u);
  EXPECT_TRUE(base::Is(cat->Resolve(0).error(), ErrUnknownPublicSID));
  EXPECT_TRUE(base::Is(cat->ResolveString("shell", old_shell.BackendInstanceID(), "sh-1").error(),
                       ErrUnknownPublicSID));
  EXPECT_EQ(ReadFile(path_).find("sh-1"), std::string::npos);

  auto reopened = Open();
  EXPECT_EQ(Sid(*reopened, {Fresh(Id("tmux", "$9"))}), 4u);
}

TEST_F(CatalogTest, LoadRefusesBrokenFiles) {
  const std::string entry =
      R"({"sid":%s,"backend":"tmux","instance":"default","native_id":"$1","created":"c","status":"%s",)"
      R"("created_unix":1,"updated_unix":1,"tombstoned_unix":%s,"last_seen_unix":1})";
  auto file = [&](std::string version, std::string next, std::string sid, std::string status, std::string tomb) {
    return base::Sprintf(R"({"version":%s,"next_sid":%s,"entries":[)", version, next) +
           base::Sprintf(entry, sid, status, tomb) + "]}\n";
  };
  struct Case {
    std::string name;
    std::string data;
    mode_t mode;
    std::string error;  // after the path prefix substitution
  };
  const std::vector<Case> cases = {
      {"group readable", file("2", "2", "1", "active", "0"), 0644, "sid_catalog_perm: PATH is not owner-only (mode 0644)"},
      {"version 3", file("3", "2", "1", "active", "0"), 0600,
       "load_sid_catalog: corrupt sid catalog: unsupported store version 3"},
      {"empty file", "", 0600, "load_sid_catalog: load_sid_catalog: corrupt sid catalog: truncated json"},
      {"fractional sid", file("2", "2", "1.0", "active", "0"), 0600,
       "load_sid_catalog.entries[0]: corrupt sid catalog: sid must be an integer"},
      {"unknown status", file("2", "2", "1", "gone", "0"), 0600,
       "load_sid_catalog.entries[0]: corrupt sid catalog: invalid status \"gone\""},
      {"tombstone without time", file("2", "2", "1", "tombstone", "0"), 0600,
       "load_sid_catalog.entries[0]: corrupt sid catalog: tombstone missing tombstoned_unix"},
      {"next_sid rolled back", file("2", "1", "1", "active", "0"), 0600,
       "load_sid_catalog: corrupt sid catalog: next_sid 1 rolled back at or below allocated sid 1"},
      {"unknown key", R"({"version":2,"next_sid":0,"entries":[],"x":1})", 0600,
       "load_sid_catalog: load_sid_catalog: corrupt sid catalog: decode json: json: unknown field \"x\""},
      {"duplicate key", R"({"version":2,"version":2,"next_sid":0,"entries":[]})", 0600,
       "load_sid_catalog: load_sid_catalog: corrupt sid catalog: duplicate json object key \"version\""},
      {"too deep", R"({"version":2,"next_sid":0,"entries":[[[[[[[[1]]]]]]]]})", 0600,
       "load_sid_catalog: load_sid_catalog: corrupt sid catalog: json nesting exceeds 8"},
      {"trailing object", "{\"version\":2,\"next_sid\":0,\"entries\":[]}\n{}", 0600,
       "load_sid_catalog: load_sid_catalog: corrupt sid catalog: unexpected trailing json token {"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta::testing::TempDir dir;
    const std::string p = dir.Join("s.json");
    WriteFile(p, c.data, c.mode);
    auto cat = Catalog::Open(p, &clock_, "tmux", true);
    ASSERT_FALSE(cat.ok());
    std::string want = c.error;
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, p);
    EXPECT_EQ(cat.error().Message(), want);
    if (c.mode == 0600) {
      EXPECT_TRUE(base::Is(cat.error(), ErrCorruptCatalog));
    }
  }
}

TEST_F(CatalogTest, RefusesLinksAndForeignOwners) {
  const std::string real = dir_.Join("real.json");
  WriteFile(real, "{\"version\":2,\"next_sid\":0,\"entries\":[]}\n");
  const std::string link = dir_.Join("link.json");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  EXPECT_EQ(Catalog::Open(link, &clock_, "", true).error().Message(),
            "load_sid_catalog: corrupt sid catalog: store path must not be a symlink");

  detail::currentUIDHook = [] { return static_cast<uid_t>(::getuid() + 1); };
  auto foreign = Catalog::Open(real, &clock_, "", true);
  detail::currentUIDHook = nullptr;
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().Message().find("owner is not the current user"), std::string::npos);
}

TEST_F(CatalogTest, VersionOneFileRetiresTmuxRecordsWhenTmuxIsEnabled) {
  const std::string v1 =
      R"({"version":1,"next_sid":2,"entries":[)"
      R"({"sid":0,"backend":"tmux","instance":"default","native_id":"$1","created":"c","status":"active","created_unix":5,"updated_unix":5,"tombstoned_unix":0,"last_seen_unix":5},)"
      R"({"sid":1,"backend":"herdr","instance":"default","native_id":"w","created":"c","status":"active","created_unix":5,"updated_unix":5,"tombstoned_unix":0,"last_seen_unix":5}]})";
  ::mkdir(dir_.Join("state").c_str(), 0700);
  WriteFile(path_, v1);
  {
    auto cat = Open("tmux", /*tmux=*/false);
    EXPECT_EQ(cat->Active().size(), 2u);
    EXPECT_EQ(ReadFile(path_), v1) << "nothing written without tmux";
  }
  auto cat = Open("tmux", /*tmux=*/true);
  auto active = cat->Active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].identity.Backend, "herdr");
  EXPECT_TRUE(base::Is(cat->Resolve(0).error(), ErrStalePublicSID));
  const std::string now = std::to_string(clock_.Now().UnixSeconds());
  EXPECT_EQ(ReadFile(path_),
            R"({"version":2,"next_sid":2,"entries":[)"
            R"({"sid":0,"backend":"tmux","instance":"default","native_id":"$1","created":"c","status":"tombstone","created_unix":5,"updated_unix":)" +
                now + R"(,"tombstoned_unix":)" + now +
                R"(,"last_seen_unix":5},)"
                R"({"sid":1,"backend":"herdr","instance":"default","native_id":"w","created":"c","status":"active","created_unix":5,"updated_unix":5,"tombstoned_unix":0,"last_seen_unix":5}]})"
                "\n");
}

TEST(IdentityTest, ValidationTexts) {
  struct Case {
    Identity id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"Tmux", "i", "", "n", "c"}, "op: backend must start with a lowercase letter"},
      {{"1mux", "i", "", "n", "c"}, "op: backend must start with a lowercase letter"},
      {{"tm.ux", "i", "", "n", "c"}, "op: backend contains invalid character"},
      {{std::string(65, 'a'), "i", "", "n", "c"}, "op: backend exceeds 64 bytes"},
      {{"tmux", " i", "", "n", "c"}, "op: instance must not have leading or trailing space"},
      {{"tmux", "i\xc2\x85x", "", "n", "c"}, "op: instance contains control characters"},
      {{"tmux", "i", "g\x01", "n", "c"}, "op: generation contains control characters"},
      {{"tmux", "i", "", "", "c"}, "native_id must not be empty"},
      {{"tmux", "i", "", "n", ""}, "op: created is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.id.validate("op").Message(), c.error);
  EXPECT_FALSE((Identity{"tmux", "i\xff", "", "n", "c"}.validate("op")));
}

}  // namespace
}  // namespace corvanta::sessionmux
