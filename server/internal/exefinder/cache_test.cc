#include "server/internal/exefinder/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "gtest/gtest.h"
#include "server/internal/exefinder/testutil.h"
#include "testing/tempdir.h"

namespace corvanta::exefinder {
namespace {

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(tmp_.Join("bin").c_str(), 0755);
    MakeFile(tmp_.Join("bin/tool"), 0755);
    resolver_.Identity = [this] { return Identity{0, tmp_.path(), "", true}; };
    resolver_.ProcessPath = [this] {
      ++searches_;
      return tmp_.Join("bin");
    };
  }
  Request Req(const std::string& dependency, std::string_view policy) {
    Request r;
    r.Dependency = dependency;
    r.Name = "tool";
    r.CachePolicy = std::string(policy);
    r.StandardPaths = std::vector<std::string>{};
    r.UnitBaselinePaths = std::vector<std::string>{};
    return r;
  }
  corvanta::testing::TempDir tmp_;
  Resolver resolver_;
  std::atomic<int> searches_{0};
};

TEST_F(CacheTest, MemoryEntriesLastForOneGenerationWhileThePathValidates) {
  MemoryCache cache(resolver_);
  int stored = 0;
  cache.OnStore = [&](const Resolution&) { ++stored; };
  Request req = Req("agent:x", kCachePersistentConfig);  // forced to memory
  Resolution a, b;
  ASSERT_FALSE(cache.Resolve(base::Background(), req, &a));
  ASSERT_FALSE(cache.Resolve(base::Background(), req, &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.CachePolicy, kCacheMemory);
  EXPECT_EQ(searches_, 1);
  EXPECT_EQ(stored, 1);

  req.Generation = 1;  // a new login-shell collection
  ASSERT_FALSE(cache.Resolve(base::Background(), req, &b));
  EXPECT_EQ(searches_, 2);

  ::unlink(tmp_.Join("bin/tool").c_str());
  EXPECT_TRUE(base::Is(cache.Resolve(base::Background(), req, &b), ErrBinaryNotFound));
  EXPECT_EQ(searches_, 3);
  EXPECT_EQ(stored, 2);  // failures are never stored
}

TEST_F(CacheTest, PersistentWritesFoundPathsAndIgnoresStaleGenerations) {
  std::vector<std::pair<std::string, std::string>> writes;
  base::Error write_err;
  PersistentCache cache(resolver_, [&](const base::Context&, const std::string& dep, const std::string& path) {
    writes.emplace_back(dep, path);
    return write_err;
  });
  Request req = Req("tmux", kCacheMemory);  // forced to persistent_config
  req.Generation = 7;
  Resolution res;
  ASSERT_FALSE(cache.Resolve(base::Background(), req, &res));
  EXPECT_EQ(res.CachePolicy, kCachePersistentConfig);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], std::make_pair(std::string("tmux"), tmp_.Join("bin/tool")));
  ASSERT_FALSE(cache.Resolve(base::Background(), req, &res));
  EXPECT_EQ(searches_, 1);  // remembered

  // An answer for an older generation is fresh but neither written nor kept.
  req.Generation = 5;
  ASSERT_FALSE(cache.Resolve(base::Background(), req, &res));
  EXPECT_EQ(writes.size(), 1u);
  EXPECT_EQ(searches_, 2);

  // A failing writer does not hide the path.
  cache.Invalidate();
  req.Generation = 7;
  write_err = base::New("disk full");
  base::Error err = cache.Resolve(base::Background(), req, &res);
  ASSERT_NE(base::As<PersistentCommitError>(err), nullptr);
  EXPECT_EQ(err.Message(), "persist executable tmux: disk full");
  EXPECT_EQ(res.Path, tmp_.Join("bin/tool"));
  write_err = {};
  EXPECT_FALSE(cache.Resolve(base::Background(), req, &res));
  EXPECT_EQ(searches_, 4);  // nothing was remembered

  // Once the settings carry the path, nothing more is written.
  writes.clear();
  req.ExplicitPath = tmp_.Join("bin/tool");
  ASSERT_FALSE(cache.Resolve(base::Background(), req, &res));
  EXPECT_EQ(res.Layer, kLayerExplicitConfig);
  EXPECT_TRUE(writes.empty());
}

TEST_F(CacheTest, RefreshReportsBackendsFirstAndFailsOnACommitError) {
  LoginShellCollector collector;
  collector.Identity = resolver_.Identity;  // no login shell: unavailable, not partial
  base::Error write_err;
  auto discovery = NewDiscovery(&collector, resolver_, [&](const base::Context&, const std::string&,
                                                          const std::string&) { return write_err; });
  discovery->Now = [] { return base::Time::Unix(1700000000, 999); };
  int invalidated = 0;
  discovery->OnInvalidate = [&] { ++invalidated; };
  discovery->Requests = [this] {
    return std::vector<Request>{Req("agent:b", kCacheMemory), Req("luvus", kCachePersistentConfig),
                                Req("agent:a", kCacheMemory), Req("tmux", kCachePersistentConfig),
                                Req("hc", kCachePersistentConfig), Req("herdr", kCachePersistentConfig)};
  };
  base::Result<RefreshResult> got = discovery->Refresh(base::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Status, "ok");
  EXPECT_EQ(got->Generation, 1);
  EXPECT_EQ(got->RefreshedAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(got->LoginShellPath.Status, kLoginShellUnavailable);
  std::vector<std::string> order;
  for (const Resolution& r : got->Dependencies) {
    order.push_back(r.Dependency);
    EXPECT_TRUE(r.SearchedDirectories.empty());
    EXPECT_EQ(r.Generation, 0u);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"tmux", "herdr", "hc", "luvus", "agent:a", "agent:b"}));
  EXPECT_EQ(invalidated, 1);

  const Discovery::Inspection seen = discovery->Inspect(base::Background());
  ASSERT_EQ(seen.Dependencies.size(), 6u);
  EXPECT_EQ(seen.Dependencies[0].Generation, 1u);

  write_err = base::New("read-only settings");
  got = discovery->Refresh(base::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "persist executable tmux: read-only settings");
}

TEST_F(CacheTest, InspectCopiesCountsLinksToOneFileOnce) {
  ::mkdir(tmp_.Join("links").c_str(), 0755);
  ::symlink(tmp_.Join("bin/tool").c_str(), tmp_.Join("links/tool").c_str());
  LoginShellCollector collector;
  auto discovery = NewDiscovery(&collector, resolver_, nullptr);
  discovery->Requests = [this] { return std::vector<Request>{Req("agent:x", kCacheMemory), Req("tmux", kCacheMemory)}; };
  std::vector<DependencyCopies> got = discovery->InspectCopies(
      base::Background(), tmp_.Join("links") + ":" + tmp_.Join("bin"),
      [](const std::string& dep) { return dep == "agent:x"; });
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Copies.size(), 1u);
  EXPECT_EQ(got[0].Copies[0].Path, tmp_.Join("links/tool"));
  EXPECT_EQ(got[0].Copies[0].RealPath, tmp_.Join("bin/tool"));
  EXPECT_EQ(got[0].Copies[0].Layer, kLayerProcessPath);
}

}  // namespace
}  // namespace corvanta::exefinder
