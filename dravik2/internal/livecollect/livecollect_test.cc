#include <gtest/gtest.h>

#include "base/format/format.h"
#include "dravik2/internal/livecollect/livecollect.h"

namespace dravik2::livecollect {
namespace {

RuntimeRef Ref(std::string sid, std::string rid, std::string kind = "") {
  return RuntimeRef{std::move(sid), std::move(rid), std::move(kind), "", ""};
}

TEST(RuntimeSnapshotTest, Validate) {
  const base::Time at = base::Time::UnixMilli(1'700'000'000'123);
  auto valid = [&] {
    return RuntimeSnapshot{"codex", std::vector<RuntimeRef>{Ref("a", "r1", "process"), Ref("a", "r2"), Ref("b", "r1", "job")},
                           at};
  };
  struct Case {
    const char* name;
    std::function<void(RuntimeSnapshot&)> edit;
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"empty list, zero time", [](auto& s) { s.Runtimes->clear(), s.CollectedAt = base::Time(); }, true},
      {"limits at their bound",
       [](auto& s) {
         s.Runtimes = std::vector<RuntimeRef>{{"a", std::string(256, 'r'), "worker", std::string(128, 'n'),
                                               std::string(128, 'g')}};
       },
       true},
      {"unknown kind", [](auto& s) { s.AgentKind = "Claude"; }, false},
      {"missing list", [](auto& s) { s.Runtimes.reset(); }, false},
      {"2,001 runtimes",
       [](auto& s) {
         s.Runtimes->clear();
         for (int i = 0; i < 2001; ++i) s.Runtimes->push_back(Ref("a", base::Sprintf("r%05d", i)));
       },
       false},
      {"out of order", [](auto& s) { std::swap((*s.Runtimes)[0], (*s.Runtimes)[2]); }, false},
      {"pair twice", [](auto& s) { (*s.Runtimes)[1].RuntimeID = "r1"; }, false},
      {"same instant in another zone",
       [&](auto& s) { s.CollectedAt = base::Time::InFixedZone(at.UnixSeconds(), at.Nanosecond(), 3600); }, false},
      {"local zone", [&](auto& s) { s.CollectedAt = at.Local(); }, false},
      {"microseconds", [&](auto& s) { s.CollectedAt = at.Add(base::Microsecond); }, false},
      {"before 1970", [](auto& s) { s.CollectedAt = base::Time::UnixMilli(-1); }, false},
      {"empty session id", [](auto& s) { (*s.Runtimes)[0].AgentSessionID = ""; }, false},
      {"control character in session id", [](auto& s) { (*s.Runtimes)[0].AgentSessionID = "a\x01"; }, false},
      {"empty runtime id", [](auto& s) { (*s.Runtimes)[0].RuntimeID = ""; }, false},
      {"257-byte runtime id", [](auto& s) { (*s.Runtimes)[2].RuntimeID = std::string(257, 'r'); }, false},
      {"NUL in runtime id", [](auto& s) { (*s.Runtimes)[2].RuntimeID = std::string("r\0", 2); }, false},
      {"invalid UTF-8 runtime id", [](auto& s) { (*s.Runtimes)[2].RuntimeID = "r\xff"; }, false},
      {"unknown runtime kind", [](auto& s) { (*s.Runtimes)[0].RuntimeKind = "thread"; }, false},
      {"129-byte native identity", [](auto& s) { (*s.Runtimes)[0].NativeIdentity = std::string(129, 'n'); }, false},
      {"129-byte generation", [](auto& s) { (*s.Runtimes)[0].Generation = std::string(129, 'g'); }, false},
  };
  for (const Case& c : cases) {
    RuntimeSnapshot s = valid();
    c.edit(s);
    base::Error err = s.Validate();
    if (c.ok) {
      EXPECT_FALSE(err) << c.name;
    } else {
      EXPECT_TRUE(base::Is(err, ErrInvalidRuntimeSnapshot)) << c.name;
      EXPECT_EQ(err.Message(), "invalid runtime snapshot") << c.name;
    }
  }
}

TEST(LocalPathTest, AcceptsOnlyCleanAbsolutePaths) {
  EXPECT_EQ(LocalPath("/a/b"), (std::pair<std::string, bool>{"/a/b", true}));
  for (std::string_view bad : {"", "a/b", "/a/../b", "/a/./b", "/a//b", "/a/"}) {
    EXPECT_EQ(LocalPath(bad), (std::pair<std::string, bool>{"", false})) << bad;
  }
  EXPECT_EQ(LocalPath(std::string_view("/a\0b", 4)), (std::pair<std::string, bool>{"", false}));
}

TEST(LocalSourceRegistryTest, FactoriesByKind) {
  LocalSourceRegistry r;
  EXPECT_FALSE(r.Factory("pi"));
  r.Register("pi", [](const LocalEnvironment&) -> base::Result<std::shared_ptr<Source>> {
    return base::New("no pi here");
  });
  LocalSourceFactory f = r.Factory("pi");
  ASSERT_TRUE(f);
  EXPECT_EQ(f(LocalEnvironment{}).error().Message(), "no pi here");
}

TEST(LocalSourceRegistryDeathTest, DuplicateOrMissingFactoryStopsTheProgram) {
  auto factory = [](const LocalEnvironment&) -> base::Result<std::shared_ptr<Source>> { return base::New("x"); };
  EXPECT_DEATH(
      {
        LocalSourceRegistry r;
        r.Register("codex", factory);
        r.Register("codex", factory);
      },
      "livecollect: invalid local source registration for provider \"codex\"");
  EXPECT_DEATH(
      {
        LocalSourceRegistry r;
        r.Register("grok", nullptr);
      },
      "livecollect: invalid local source registration for provider \"grok\"");
}

struct FileVersion {
  int64_t size = 0;
  std::string stamp;
  bool operator==(const FileVersion&) const = default;
};

std::vector<SessionGroup<FileVersion>> Groups(int n, int size = 1) {
  std::vector<SessionGroup<FileVersion>> gs;
  for (int i = 0; i < n; ++i) {
    SessionGroup<FileVersion> g;
    g.Key = base::Sprintf("s%04d", i);
    g.Version = {size, "t"};
    api::v1::Observation o;
    o.AgentSessionID = g.Key;
    g.Observations = {o};
    g.Detail.AgentSessionID = g.Key;
    gs.push_back(std::move(g));
  }
  return gs;
}

std::vector<std::string> Keys(const std::vector<domain::DetailUpdate>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.AgentSessionID);
  return out;
}

TEST(SessionWindowTest, SpreadsALargeCatalogueOverScans) {
  SessionWindow<FileVersion> w;
  auto gs = Groups(3000);

  auto first = w.Select(gs);
  EXPECT_TRUE(first.Partial);
  ASSERT_EQ(first.DetailUpdates.size(), 2000u);
  EXPECT_EQ(first.Observations.size(), 2000u);
  EXPECT_EQ(first.DetailUpdates.back().AgentSessionID, "s1999");
  w.Complete({});

  // The 1,000 new ones first, then unchanged ones round-robin from the start.
  auto second = w.Select(gs);
  EXPECT_TRUE(second.Partial);
  std::vector<std::string> keys = Keys(second.DetailUpdates);
  ASSERT_EQ(keys.size(), 2000u);
  EXPECT_EQ(keys[0], "s2000");
  EXPECT_EQ(keys[999], "s2999");
  EXPECT_EQ(keys[1000], "s0000");
  EXPECT_EQ(keys[1999], "s0999");
  w.Complete({});

  // All delivered: 2,000 re-sent, starting after the last key sent.
  auto third = w.Select(gs);
  keys = Keys(third.DetailUpdates);
  EXPECT_TRUE(third.Partial);
  ASSERT_EQ(keys.size(), 2000u);
  EXPECT_EQ(keys[0], "s1000");
  EXPECT_EQ(keys[1999], "s2999");

  // A failed scan sends the same again.
  w.Complete(base::New("apply failed"));
  EXPECT_EQ(Keys(w.Select(gs).DetailUpdates), keys);
  w.Complete({});

  // Wraps once around; a changed version goes first.
  gs[5].Version.stamp = "u";
  keys = Keys(w.Select(gs).DetailUpdates);
  ASSERT_EQ(keys.size(), 2000u);
  EXPECT_EQ(keys[0], "s0005");
  EXPECT_EQ(keys[1], "s0000");
  EXPECT_EQ(keys[6], "s0006");
}

TEST(SessionWindowTest, ObservationBoundLeavesOutBigGroupsAndGoesOn) {
  SessionWindow<FileVersion> w;
  auto gs = Groups(3);
  gs[0].Observations.assign(1999, gs[0].Observations[0]);
  gs[1].Observations.assign(2, gs[1].Observations[0]);  // 2,001: left out
  auto s = w.Select(gs);
  EXPECT_TRUE(s.Partial);
  EXPECT_EQ(Keys(s.DetailUpdates), (std::vector<std::string>{"s0000", "s0002"}));
  EXPECT_EQ(s.Observations.size(), 2000u);
  w.Complete({});

  // A session that left the list is forgotten: back again, it is new and goes
  // before the unchanged one.
  auto small = Groups(3);
  w.Select({small[0]});
  w.Complete({});
  auto again = w.Select(small);
  EXPECT_FALSE(again.Partial);
  EXPECT_EQ(Keys(again.DetailUpdates), (std::vector<std::string>{"s0001", "s0002", "s0000"}));
}

}  // namespace
}  // namespace dravik2::livecollect
