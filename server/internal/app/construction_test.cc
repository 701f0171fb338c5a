#include "server/internal/app/construction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/internal/app/identity_rotation.h"
#include "server/internal/auth/auth.h"
#include "server/internal/deviceauth/lease.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

RuntimeConfig shellConfig(const corvanta::testing::TempDir& dir) {
  RuntimeConfig cfg;
  cfg.ConfigPath = dir.Join("config.toml");
  cfg.TermEnv = "xterm-256color";
  cfg.LangEnv = "C.UTF-8";
  cfg.SessionBackend = "shell";
  cfg.SessionBackends = std::vector<std::string>{"shell"};
  return cfg;
}

// Stops what the construction started, as the shutdown would.
void dispose(std::unique_ptr<app>& a) {
  a->shutdownRuntime();
  a->closePairingLease();
  a.reset();
}

bool rotationLeaseFree(const RuntimeConfig& cfg) {
  auto lease = deviceauth::AcquireRotationLease(pairingLifecycleLockPath(cfg));
  return lease.ok();
}

TEST(BuildApp, TrustedProxiesAreParsedBlankIsNoneAndABadListFailsWithTheLeaseReleased) {
  struct Case {
    const char* proxies;
    bool ok;
    bool set;
  };
  for (const Case& c : {Case{"   ", true, false}, Case{"10.0.0.0/8, 192.0.2.1", true, true},
                        Case{"10.0.0.0/99", false, false}}) {
    SCOPED_TRACE(c.proxies);
    corvanta::testing::TempDir dir;
    RuntimeConfig cfg = shellConfig(dir);
    cfg.TrustedProxies = c.proxies;
    auto built = buildApp(cfg);
    ASSERT_EQ(built.ok(), c.ok) << (built ? "" : built.error().Message());
    if (!c.ok) {
      EXPECT_EQ(built.error().Message().rfind("invalid CORVANTA_TRUSTED_PROXIES: ", 0), 0u) << built.error().Message();
      EXPECT_TRUE(rotationLeaseFree(cfg));
      continue;
    }
    EXPECT_EQ((*built)->trustedProxies != nullptr, c.set);
    dispose(*built);
  }
}

TEST(BuildApp, ServersShareTheLifecycleLeaseThatARotationNeedsAlone) {
  corvanta::testing::TempDir dir;
  const RuntimeConfig cfg = shellConfig(dir);
  auto first = buildApp(cfg);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = buildApp(cfg);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  auto rotation = deviceauth::AcquireRotationLease(pairingLifecycleLockPath(cfg));
  ASSERT_FALSE(rotation.ok());
  EXPECT_EQ(rotation.error().Message(), "deviceauth: server daemon is running");
  EXPECT_TRUE((*first)->pairingAuth);
  EXPECT_TRUE((*first)->sessionCatalog);
  EXPECT_EQ((*first)->terminalServerID, (*second)->terminalServerID);
  dispose(*first);
  EXPECT_FALSE(rotationLeaseFree(cfg));
  dispose(*second);
  EXPECT_TRUE(rotationLeaseFree(cfg));
}

TEST(BuildApp, ABackendThisBuildLacksIsRecordedAsFailedAndTheRestStarts) {
  corvanta::testing::TempDir dir;
  RuntimeConfig cfg = shellConfig(dir);
  cfg.SessionBackends = std::vector<std::string>{"herdr", "shell"};
  auto built = buildApp(cfg);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  app& a = **built;
  EXPECT_FALSE(a.backendEnabled("herdr"));
  EXPECT_TRUE(a.backendEnabled("shell"));
  ASSERT_EQ(a.backendInitFailures.size(), 1u);
  EXPECT_EQ(a.backendInitFailures[0].Backend, "herdr");
  EXPECT_EQ(a.backendInitFailures[0].Code, "init_failed");
  EXPECT_TRUE(a.shellSvc);
  EXPECT_TRUE(a.sessionCatalog);
  dispose(*built);
}

}  // namespace
}  // namespace corvanta::app
