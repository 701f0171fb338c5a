// The relay binding file: validation rules, lenient reading, the exact file
// form, and writers serialised across threads and processes.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/fs/fs.h"
#include "base/process/process.h"
#include "server/internal/relayagent/relay_config.h"
#include "testing/tempdir.h"

namespace corvanta::relayagent {
namespace relay_config_test {

const std::string kID32Digits = "cvrid_" + std::string(32, '7');

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

base::Time At(std::string_view text) { return *base::ParseRFC3339Nano(text); }

Config Legacy(std::string id, std::string endpoint) {
  Config c;
  c.ID = std::move(id);
  c.Endpoint = std::move(endpoint);
  return c;
}

Config Lease(std::string site, std::string url = "") {
  Config c;
  c.Site = std::move(site);
  c.AccountAPIURL = std::move(url);
  return c;
}

TEST(RelayConfigRules, ValidationTexts) {
  const std::string site = ErrRelaySite.Message();
  const std::string ep = ErrRelayEndpoint.Message();
  const std::string id = ErrRelayIDPattern.Message();
  struct Case {
    Config config;
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {Lease("global"), ""},
      {Lease("cn", "https://h/p"), ""},
      {Lease("cn", "http://h:8080"), ""},
      {Lease("cn", "https://h/p?q"), site + ": must be a plain http(s) base url"},
      {Lease("cn", "https://h/p?"), site + ": must be a plain http(s) base url"},
      {Lease("cn", "https://h/p#"), site + ": must be a plain http(s) base url"},
      {Lease("cn", "ftp://h/p"), site + ": must be a plain http(s) base url"},
      {Lease("cn", "https://u@h"), site + ": must be a plain http(s) base url"},
      {Lease("cn", "https://:443/p"), site + ": must be a plain http(s) base url"},
      {Lease("cn", "https://h/%zz"), site + ": parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {Lease("eu"), site},
      {[] {
         Config c = Lease("global");
         c.ID = kID32Digits;
         return c;
       }(),
       site},
      {Config{}, id},
      {Legacy("cvrid_" + std::string(31, 'a'), "wss://h"), id},
      {Legacy("cvrid_" + std::string(31, 'a') + "A", "wss://h"), id},
      {Legacy("CVRID_" + std::string(32, 'a'), "wss://h"), id},
      {Legacy(kID32Digits, "wss://h:443"), ""},
      {Legacy(kID32Digits, "wss://h/"), ""},
      {Legacy(kID32Digits, "ws://[::1]:80"), ""},
      {Legacy(kID32Digits, "WSS://h"), ""},
      {Legacy(kID32Digits, "wss://h/x"), ep + ": path must be empty or /"},
      {Legacy(kID32Digits, "wss://u@h"), ep + ": userinfo is not allowed"},
      {Legacy(kID32Digits, "wss://@h"), ep + ": userinfo is not allowed"},
      {Legacy(kID32Digits, "https://h"), ep + ": scheme must be ws or wss"},
      {Legacy(kID32Digits, ""), ep + ": scheme must be ws or wss"},
      {Legacy(kID32Digits, "h:443"), ep + ": scheme must be ws or wss"},
      {Legacy(kID32Digits, "wss://h#"), ep + ": query and fragment are not allowed"},
      {Legacy(kID32Digits, "wss://h?"), ep + ": query and fragment are not allowed"},
      {Legacy(kID32Digits, "wss://h?a=b"), ep + ": query and fragment are not allowed"},
      {Legacy(kID32Digits, "wss://:443"), ep + ": host is required"},
      {Legacy(kID32Digits, "wss:h"), ep + ": host is required"},
      {Legacy(kID32Digits, "wss://h:x"), ep + ": parse \"wss://h:x\": invalid port \":x\" after host"},
      {Legacy(kID32Digits, "wss://h#%zz"), ep + ": parse \"wss://h#%zz\": invalid URL escape \"%zz\""},
      {Legacy(kID32Digits, "1wss://h"), ep + ": parse \"1wss://h\": first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("site=" + c.config.Site + " url=" + c.config.AccountAPIURL + " id=" + c.config.ID +
                 " endpoint=" + c.config.Endpoint);
    const base::Error err = c.config.Validate();
    EXPECT_EQ(err.Message(), c.want);
    if (c.want.starts_with(site)) {
      EXPECT_TRUE(base::Is(err, ErrRelaySite));
    }
    if (c.want.starts_with(ep)) {
      EXPECT_TRUE(base::Is(err, ErrRelayEndpoint));
    }
  }
}

TEST(RelayConfigRules, AccountAPIURLAndTargets) {
  const SiteTable sites("https://global.example/api//", "");
  EXPECT_EQ(*Lease("cn", "https://h/p//").accountAPIURL(sites), "https://h/p");
  EXPECT_EQ(*Lease("global").accountAPIURL(sites), "https://global.example/api");
  const base::Result<std::string> unconfigured = Lease("cn").accountAPIURL(sites);
  ASSERT_FALSE(unconfigured.ok());
  EXPECT_TRUE(base::Is(unconfigured.error(), ErrNoCloudAccountAPI));
  EXPECT_EQ(unconfigured.error().Message(), "relayagent: no cloud2 accountapi is configured for this site: \"cn\"");
  EXPECT_TRUE(base::Is(sites.AccountAPIURL("eu").error(), ErrNoCloudAccountAPI));

  Config a = Lease("cn", "https://h");
  a.ConfiguredAt = At("2026-01-02T03:04:05.5Z");
  Config b = a;
  b.ConfiguredAt = At("2026-01-02T11:04:05.5+08:00");
  EXPECT_TRUE(a.sameBinding(b)) << "the same instant in another zone";
  b.ConfiguredAt = b.ConfiguredAt.Add(base::Nanosecond);
  EXPECT_TRUE(a.sameTarget(b));
  EXPECT_FALSE(a.sameBinding(b));
  b = a;
  b.OwnerFingerprint = "x";
  EXPECT_FALSE(a.sameTarget(b));
}

class RelayConfigFile : public ::testing::Test {
 protected:
  corvanta::testing::TempDir dir_;
  std::string path_ = dir_.Join("state/relay.json");
};

TEST_F(RelayConfigFile, LoadReadsLenientlyAndReportsEachFailure) {
  auto none = detail::loadConfig(path_);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(DeleteConfig(path_)) << "deleting a missing file is fine";

  struct Case {
    std::string content;
    std::string want_error;  // "" loads
  };
  const std::string decode = "decode " + path_ + ": ";
  const Case cases[] = {
      {"{}", "invalid relay config: relay_id must match cvrid_<32 lowercase base32>"},
      {R"({"site":"global","id":")" + kID32Digits + R"("})",
       "invalid relay config: relay site must be global or cn, with an optional http(s) accountapi_url"},
      {"not json", decode + "invalid character 'o' in literal null (expecting 'u')"},
      {"{} {}", decode + "invalid character '{' after top-level value"},
      {R"({"site":1})", ""},  // only the kind of error matters here
      {R"({"SITE":"global","Site":"cn","extra":[1,2],"Configured_At":"2026-01-02T03:04:05.25Z"})", ""},
  };
  ASSERT_FALSE(base::fs::MkdirAll(dir_.Join("state"), 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Put(path_, c.content);
    auto got = detail::loadConfig(path_);
    if (c.content == R"({"site":1})") {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Message().starts_with(decode)) << got.error().Message();
      continue;
    }
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Site, "cn") << "names match without regard to case; the last one wins";
    EXPECT_TRUE((*got)->ConfiguredAt.Equal(At("2026-01-02T03:04:05.25Z")));
  }

  // Read through a symbolic link, and an unreadable path.
  const std::string link = dir_.Join("link.json");
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  auto through = detail::loadConfig(link);
  ASSERT_TRUE(through.ok()) << through.error().Message();
  EXPECT_EQ((*through)->Site, "cn");
  const std::string dir_path = dir_.Join("state");
  auto unreadable = detail::loadConfig(dir_path);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Message(), "read " + dir_path + ": read " + dir_path + ": is a directory");
}

TEST_F(RelayConfigFile, SaveWritesTheExactFormAndModes) {
  Config c = Lease("cn", "https://h/p?<&>");
  EXPECT_EQ(SaveConfig(path_, c).Message(), ErrRelaySite.Message() + ": must be a plain http(s) base url");
  EXPECT_EQ(Entries(dir_.Join("state")), std::set<std::string>{"relay.json.lock"})
      << "a refused record writes nothing";

  c.AccountAPIURL = "https://h/a<b>&c";
  ASSERT_FALSE(SaveConfig(path_, c));
  EXPECT_EQ(Slurp(path_),
            R"({"site":"cn","accountapi_url":"https://h/a\u003cb\u003e\u0026c","configured_at":"0001-01-01T00:00:00Z"})"
            "\n");

  Config legacy = Legacy(kID32Digits, "wss://relay.example:443");
  legacy.OwnerFingerprint = "owner";
  legacy.ConfiguredAt = At("2026-03-04T05:06:07.123400+02:00");
  ASSERT_FALSE(SaveConfig(path_, legacy));
  EXPECT_EQ(Slurp(path_), R"({"id":")" + kID32Digits +
                              R"(","endpoint":"wss://relay.example:443","owner_fingerprint":"owner",)"
                              R"("configured_at":"2026-03-04T05:06:07.1234+02:00"})"
                              "\n");
  auto back = detail::loadConfig(path_);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_TRUE((*back)->sameBinding(legacy));

  EXPECT_EQ(ModeOf(dir_.Join("state")), 0700u);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ModeOf(path_ + ".lock"), 0600u);
  EXPECT_EQ(Entries(dir_.Join("state")), (std::set<std::string>{"relay.json", "relay.json.lock"}));

  ASSERT_FALSE(DeleteConfig(path_));
  EXPECT_EQ(Entries(dir_.Join("state")), std::set<std::string>{"relay.json.lock"}) << "the lock file stays";
  auto gone = detail::loadConfig(path_);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(RelayConfigFile, FailedStepsKeepTheOldFile) {
  ASSERT_FALSE(SaveConfig(path_, Lease("global")));
  const std::string before = Slurp(path_);
  // A directory in the way of the temporary file's directory: the parent is a file.
  const std::string blocked = dir_.Join("file/relay.json");
  Put(dir_.Join("file"), "x");
  EXPECT_TRUE(SaveConfig(blocked, Lease("global")).Message().starts_with("mkdir parent: ")) 
      << SaveConfig(blocked, Lease("global")).Message();
  // A directory standing where the file goes: the rename fails.
  const std::string dir_target = dir_.Join("state/target.json");
  ASSERT_EQ(::mkdir(dir_target.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_target + "/inner").c_str(), 0700), 0);
  const base::Error rename_err = SaveConfig(dir_target, Lease("global"));
  EXPECT_TRUE(rename_err.Message().starts_with("rename: rename ")) << rename_err.Message();
  EXPECT_EQ(Slurp(path_), before);
  const base::Error delete_err = DeleteConfig(dir_target);
  EXPECT_TRUE(delete_err.Message().starts_with("remove " + dir_target + ": ")) << delete_err.Message();
  EXPECT_EQ(Entries(dir_.Join("state")),
            (std::set<std::string>{"relay.json", "relay.json.lock", "target.json", "target.json.lock"}))
      << "no temporary file is left";
}

TEST_F(RelayConfigFile, ConcurrentSavesLeaveOneCompleteFile) {
  std::vector<Config> records;
  for (int i = 0; i < 4; ++i) {
    Config c = Lease(i % 2 == 0 ? "global" : "cn", "https://h" + std::to_string(i) + ".example/" + std::string(500, 'p'));
    c.ConfiguredAt = base::Time::Unix(1'800'000'000 + i, 123);
    records.push_back(c);
  }
  std::vector<std::thread> writers;
  for (const Config& c : records) {
    writers.emplace_back([&, c] {
      for (int n = 0; n < 10; ++n) EXPECT_FALSE(SaveConfig(path_, c));
    });
  }
  for (std::thread& t : writers) t.join();
  auto got = detail::loadConfig(path_);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  bool matches_one = false;
  for (const Config& c : records) matches_one = matches_one || (*got)->sameBinding(c);
  EXPECT_TRUE(matches_one);
  EXPECT_EQ(Entries(dir_.Join("state")), (std::set<std::string>{"relay.json", "relay.json.lock"}));
}

// Read-modify-write of a counter beside the binding, under the binding's lock.
constexpr char kChildEnv[] = "RELAYAGENT_CONFIG_LOCK_CHILD";
constexpr int kIncrements = 150;

void Increment(const std::string& config_path, const std::string& counter_path) {
  for (int i = 0; i < kIncrements; ++i) {
    const base::Error err = detail::withConfigLock(config_path, [&] {
      const std::string text = Slurp(counter_path);
      const int value = text.empty() ? 0 : std::atoi(text.c_str());
      Put(counter_path, std::to_string(value + 1));
      return base::Error();
    });
    ASSERT_FALSE(err) << err.Message();
  }
}

TEST(RelayConfigLockChild, Run) {
  const char* dir = std::getenv(kChildEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the second process of another test";
  Increment(std::string(dir) + "/relay.json", std::string(dir) + "/counter");
}

TEST_F(RelayConfigFile, LockOrdersThreadsAndProcesses) {
  ASSERT_FALSE(base::fs::MkdirAll(dir_.Join("state"), 0700));
  base::process::Options o;
  o.path = "/proc/self/exe";
  o.argv = {"relay_config_child", "--gtest_filter=RelayConfigLockChild.Run"};
  o.env = base::process::Env::Current();
  o.env.Set(kChildEnv, dir_.Join("state"));
  o.in = base::process::Stdio::Null();
  o.out = base::process::Stdio::Null();
  base::Result<base::process::Process> child = base::process::Start(o);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  const std::string counter = dir_.Join("state/counter");
  std::thread a([&] { Increment(path_, counter); });
  std::thread b([&] { Increment(path_, counter); });
  a.join();
  b.join();
  ASSERT_FALSE(child->Wait(base::Background(), 5 * base::Minute));
  EXPECT_EQ(Slurp(counter), std::to_string(3 * kIncrements));

  const base::Error failed = detail::withConfigLock(path_, [] { return base::New("action failed"); });
  EXPECT_EQ(failed.Message(), "action failed");
}

}  // namespace relay_config_test
}  // namespace corvanta::relayagent
