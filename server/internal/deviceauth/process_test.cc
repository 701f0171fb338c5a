// Leases and store transactions across threads and processes. The second
// process is this test program again, running only ProcessChild.Run.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/process/process.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/deviceauth/testdevice.h"
#include "testing/tempdir.h"

namespace corvanta::deviceauth {
namespace {

constexpr char kChildEnv[] = "DEVICEAUTH_TEST_CHILD";
constexpr char kPathEnv[] = "DEVICEAUTH_TEST_PATH";
constexpr char kOutEnv[] = "DEVICEAUTH_TEST_OUT";
const std::string kFingerprint(64, 'c');
constexpr int kDevicesPerWorker = 4;

// Pairs, authenticates and renames its devices and revokes every second
// one; returns the ids that must stay, or fails the test.
std::vector<std::string> Churn(Manager& m, const std::string& tag) {
  const base::Context ctx = base::Background();
  const std::string binding(32, 'b');
  std::vector<std::string> kept;
  for (int i = 0; i < kDevicesPerWorker; ++i) {
    testing::TestDevice d;
    auto [code, expires, issue_err] = m.IssuePairingCode(ctx);
    EXPECT_FALSE(issue_err) << issue_err.Message();
    EXPECT_FALSE(m.Pair(ctx, d.public_key(), code, tag).second);
    EXPECT_FALSE(m.Authenticate(ctx, d.device_id(), d.Sign(binding, "r"), "r", binding).second);
    EXPECT_FALSE(m.Rename(ctx, d.device_id(), tag + " " + std::to_string(i)));
    if (i % 2 == 1) {
      EXPECT_FALSE(m.Revoke(ctx, d.device_id()));
    } else {
      kept.push_back(d.device_id());
    }
  }
  return kept;
}

// The second process's side.
TEST(ProcessChild, Run) {
  const char* scenario = std::getenv(kChildEnv);
  if (scenario == nullptr) GTEST_SKIP() << "runs only as the second process of another test";
  const std::string path = std::getenv(kPathEnv);
  if (std::string(scenario) == "lease") {
    auto lease = AcquireDaemonLease(path);
    ASSERT_TRUE(lease.ok()) << lease.error().Message();
    std::printf("\nHELD\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    EXPECT_FALSE((*lease)->Close());
    return;
  }
  auto m = Manager::Open(path, kFingerprint);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  std::ofstream out(std::getenv(kOutEnv));
  for (const std::string& id : Churn(**m, "child")) out << id << "\n";
}

base::process::Options ChildOptions(const std::string& scenario, const std::string& path, const std::string& out) {
  base::process::Options o;
  o.path = "/proc/self/exe";
  o.argv = {"deviceauth_child", "--gtest_filter=ProcessChild.Run"};
  o.env = base::process::Env::Current();
  o.env.Set(kChildEnv, scenario);
  o.env.Set(kPathEnv, path);
  o.env.Set(kOutEnv, out);
  o.in = base::process::Stdio::Pipe();
  o.out = base::process::Stdio::Pipe();
  return o;
}

// Reads the child's output until it reports the lease held.
bool WaitHeld(base::process::Process& p) {
  std::string seen;
  char buf[512];
  while (seen.find("\nHELD\n") == std::string::npos) {
    const ssize_t n = ::read(p.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

class LeaseTest : public ::testing::Test {
 protected:
  corvanta::testing::TempDir dir_;
  std::string lock_ = dir_.Join("state/pairing_auth.lifecycle.lock");
};

TEST_F(LeaseTest, RotationFailsAtOnceWhileAnyDaemonHoldsTheLease) {
  auto server = AcquireDaemonLease(lock_);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  auto window = AcquireDaemonLease(lock_);  // shared holders coexist
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(AcquireRotationLease(lock_).error(), ErrServerDaemonRunning);
  EXPECT_FALSE((*window)->Close());
  EXPECT_EQ(AcquireRotationLease(lock_).error(), ErrServerDaemonRunning);
  EXPECT_FALSE((*server)->Close());
  EXPECT_FALSE((*server)->Close()) << "a second close does nothing";

  // Held by another process: the same answer, and both sides share it.
  base::Result<base::process::Process> child = base::process::Start(ChildOptions("lease", lock_, ""));
  ASSERT_TRUE(child.ok()) << child.error().Message();
  ASSERT_TRUE(WaitHeld(*child));
  EXPECT_EQ(AcquireRotationLease(lock_).error(), ErrServerDaemonRunning);
  EXPECT_TRUE(AcquireDaemonLease(lock_).ok());
  child->CloseStdin();
  EXPECT_FALSE(child->Wait(base::Background(), base::Minute));

  auto rotation = AcquireRotationLease(lock_);
  ASSERT_TRUE(rotation.ok()) << rotation.error().Message();
  EXPECT_FALSE((*rotation)->Close());
}

TEST_F(LeaseTest, ADaemonStartingDuringARotationWaitsForIt) {
  auto rotation = AcquireRotationLease(lock_);
  ASSERT_TRUE(rotation.ok());
  std::atomic<bool> acquired{false};
  std::unique_ptr<LifecycleLease> daemon;
  std::thread starter([&] {
    auto lease = AcquireDaemonLease(lock_);
    EXPECT_TRUE(lease.ok());
    if (lease.ok()) daemon = std::move(*lease);
    acquired = true;
  });
  EXPECT_FALSE(acquired.load()) << "the daemon lease cannot be held while the rotation runs";
  EXPECT_FALSE((*rotation)->Close());
  starter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(AcquireRotationLease(lock_).error(), ErrServerDaemonRunning);
}

TEST_F(LeaseTest, RefusesAnEmptyPathAndAnOpenStateDirectory) {
  EXPECT_EQ(AcquireDaemonLease("").error(), ErrEmptyLifecycleLockPath);
  const std::string open_dir = dir_.Join("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  EXPECT_EQ(AcquireExclusiveLease(open_dir + "/x.lock").error().Message(),
            "deviceauth: state directory permissions must be 0700: " + open_dir + " mode 755");
  EXPECT_NE(::access((open_dir + "/x.lock").c_str(), F_OK), 0) << "no lock file was made";
}

TEST(ConcurrencyTest, ThreadsAndAnotherProcessLoseNoChange) {
  corvanta::testing::TempDir dir;
  const std::string path = dir.Join("pairing_auth.json");
  auto m = Manager::Open(path, kFingerprint);
  ASSERT_TRUE(m.ok()) << m.error().Message();

  const std::string child_out = dir.Join("child.txt");
  base::process::Options options = ChildOptions("churn", path, child_out);
  options.in = base::process::Stdio::Null();
  options.out = base::process::Stdio::Null();
  base::Result<base::process::Process> child = base::process::Start(options);
  ASSERT_TRUE(child.ok()) << child.error().Message();

  std::vector<std::vector<std::string>> kept(8);
  std::vector<std::thread> workers;
  for (size_t t = 0; t < kept.size(); ++t) {
    workers.emplace_back([&, t] { kept[t] = Churn(**m, "thread" + std::to_string(t)); });
  }
  for (std::thread& w : workers) w.join();
  ASSERT_FALSE(child->Wait(base::Background(), 5 * base::Minute));

  std::set<std::string> want;
  for (const auto& ids : kept) want.insert(ids.begin(), ids.end());
  std::ifstream in(child_out);
  for (std::string id; std::getline(in, id);) want.insert(id);
  EXPECT_EQ(want.size(), 9u * kDevicesPerWorker / 2);

  std::set<std::string> got;
  const std::vector<Device> devices = *(*m)->List(base::Background());
  for (const Device& d : devices) {
    got.insert(d.DeviceID);
    EXPECT_NE(d.Label.find(' '), std::string::npos) << "every kept device was renamed: " << d.Label;
    EXPECT_FALSE(d.LastSeenAt.IsZero());
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(detail::readSnapshot(path, kFingerprint, true).ok());
}

}  // namespace
}  // namespace corvanta::deviceauth
