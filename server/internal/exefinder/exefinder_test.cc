#include "server/internal/exefinder/exefinder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace corvanta::exefinder {
namespace {

void MakeFile(const std::string& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

class ResolverTest : public ::testing::Test {
 protected:
  Request TmuxRequest() {
    Request r;
    r.Dependency = "tmux";
    r.Name = "tmux";
    r.CachePolicy = std::string(kCachePersistentConfig);
    r.StandardPaths = std::vector<std::string>{};
    return r;
  }
  std::string Dir(const std::string& name) {
    const std::string p = tmp_.Join(name);
    ::mkdir(p.c_str(), 0755);
    return p;
  }
  corvanta::testing::TempDir tmp_;
};

TEST_F(ResolverTest, SkipsRefusedCandidatesAndRecordsTheLayers) {
  const std::string a = Dir("a"), b = Dir("b");
  MakeFile(a + "/tmux", 0644);  // not executable
  MakeFile(b + "/tmux", 0755);
  Resolver resolver;
  resolver.ProcessPath = [&] { return "relative:" + a + ":" + b + "/:" + a; };
  Request req = TmuxRequest();
  req.StandardPaths = std::vector<std::string>{b};  // already searched: not listed again
  Resolution res;
  ASSERT_FALSE(resolver.Resolve(req, &res));
  EXPECT_EQ(res.Status, kStatusResolved);
  EXPECT_EQ(res.Path, b + "/tmux");
  EXPECT_EQ(res.Layer, kLayerProcessPath);
  ASSERT_EQ(res.Attempts.size(), 2u);
  EXPECT_EQ(res.Attempts[0].Layer, kLayerExplicitConfig);
  EXPECT_EQ(res.Attempts[0].Result, kAttemptMiss);
  EXPECT_EQ(res.Attempts[1].Result, kAttemptHit);
  EXPECT_EQ(res.Attempts[1].Reason, "");
  EXPECT_EQ(res.Attempts[1].Locations, (std::vector<std::string>{a + "/tmux", b + "/tmux"}));
  EXPECT_EQ(res.SearchedDirectories, (std::vector<std::string>{a, b}));

  // The validator refuses; the layer records why and the search fails.
  req.Validator = [](const std::string&) { return CandidateVerdict{false, "tmux_version_too_old"}; };
  base::Error err = resolver.Resolve(req, &res);
  EXPECT_TRUE(base::Is(err, ErrBinaryNotFound));
  EXPECT_EQ(err.Message(), "binary_not_found: tmux");
  EXPECT_EQ(res.Status, kStatusNotFound);
  EXPECT_EQ(res.Attempts[1].Result, kAttemptInvalid);
  EXPECT_EQ(res.Attempts[1].Reason, "tmux_version_too_old");
  EXPECT_EQ(res.Attempts[2].Layer, kLayerLoginShellPath);
  EXPECT_EQ(res.Attempts[2].Result, kAttemptUnavailable);
  EXPECT_EQ(res.Attempts[3].Layer, kLayerStandardSystemDirectory);
  EXPECT_TRUE(res.Attempts[3].Locations.empty());
}

TEST_F(ResolverTest, ExplicitPaths) {
  const std::string bin = Dir("bin");
  MakeFile(bin + "/tmux", 0755);
  Resolver resolver;
  Request req = TmuxRequest();
  req.ExplicitPath = bin + "//tmux";
  Resolution res;
  ASSERT_FALSE(resolver.Resolve(req, &res));
  EXPECT_EQ(res.Path, bin + "/tmux");
  EXPECT_EQ(res.Layer, kLayerExplicitConfig);

  req.ExplicitPath = "tmux";
  req.ExplicitKey = "agent_bins.codex";
  base::Error err = resolver.Resolve(req, &res);  // persistent: searched on
  EXPECT_TRUE(base::Is(err, ErrBinaryNotFound));
  EXPECT_EQ(res.Attempts[0].Reason, "explicit_config_not_absolute");
  EXPECT_EQ(res.Attempts[0].Locations, std::vector<std::string>{"tmux"});

  req.CachePolicy = std::string(kCacheMemory);
  err = resolver.Resolve(req, &res);
  EXPECT_EQ(err.Message(), "invalid_explicit_config: agent_bins.codex");
  EXPECT_EQ(res.Status, kStatusInvalidExplicitConfig);
  EXPECT_EQ(res.Attempts.back().Reason, "explicit_config_not_absolute:agent_bins.codex");

  req.CachePolicy = "";
  EXPECT_EQ(resolver.Resolve(req, &res).Message(), "invalid executable discovery cache policy \"\"");
  req.Name = "";
  EXPECT_EQ(resolver.Resolve(req, &res).Message(), "invalid executable discovery request");
  EXPECT_EQ(res.Status, kStatusNotFound);
}

}  // namespace
}  // namespace corvanta::exefinder
