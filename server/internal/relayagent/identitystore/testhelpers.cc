#include "server/internal/relayagent/identitystore/testhelpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace corvanta::relayagent::identitystore::testing {
namespace {

constexpr const char* kPathEnv = "CORVANTA_FIRSTUSE_PATH";
constexpr const char* kGateEnv = "CORVANTA_FIRSTUSE_GATE";
constexpr const char* kOutEnv = "CORVANTA_FIRSTUSE_OUT";

class ChildEnvironment : public ::testing::Environment {
 public:
  explicit ChildEnvironment(FirstUse first_use) : first_use_(first_use) {}
  void SetUp() override {
    const char* path = std::getenv(kPathEnv);
    if (path == nullptr) return;
    const char* gate = std::getenv(kGateEnv);
    const char* out = std::getenv(kOutEnv);
    if (gate == nullptr || out == nullptr) ::_exit(2);
    char c;
    (void)::read(std::atoi(gate), &c, 1);  // every party starts when the parent closes the gate
    const std::string line = first_use_(path) + "\n";
    (void)::write(std::atoi(out), line.data(), line.size());
    ::_exit(0);
  }

 private:
  FirstUse first_use_;
};

}  // namespace

bool RegisterFirstUseChild(FirstUse first_use) {
  ::testing::AddGlobalTestEnvironment(new ChildEnvironment(first_use));
  return true;
}

std::vector<std::string> RaceFirstUse(const std::string& path, FirstUse first_use, int threads, int processes) {
  int gate[2], out[2];
  if (::pipe(gate) != 0 || ::pipe(out) != 0) return {};
  const std::string path_env = std::string(kPathEnv) + "=" + path;
  const std::string gate_env = std::string(kGateEnv) + "=" + std::to_string(gate[0]);
  const std::string out_env = std::string(kOutEnv) + "=" + std::to_string(out[1]);
  // Everything a child touches is prepared before the fork: it only closes,
  // execs and exits.
  char* const argv[] = {const_cast<char*>("firstuse-child"), nullptr};
  char* const envp[] = {const_cast<char*>(path_env.c_str()), const_cast<char*>(gate_env.c_str()),
                        const_cast<char*>(out_env.c_str()), nullptr};
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(gate[1]);
      ::execve("/proc/self/exe", argv, envp);
      ::_exit(127);
    }
    children.push_back(pid);
  }
  std::vector<std::string> results(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  ::close(gate[0]);
  ::close(gate[1]);
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] { results[static_cast<size_t>(i)] = first_use(path); });
  }
  for (std::thread& t : pool) t.join();
  ::close(out[1]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::string printed;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  for (size_t start = 0; start < printed.size();) {
    const size_t end = printed.find('\n', start);
    results.push_back(printed.substr(start, end - start));
    start = end + 1;
  }
  // A child that died without a word still counts, as a failure.
  while (results.size() < static_cast<size_t>(threads + processes)) results.emplace_back();
  return results;
}

void ScopedEnv::Set(const char* name, const char* value) {
  const char* old = std::getenv(name);
  saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->had) {
      ::setenv(it->name.c_str(), it->value.c_str(), 1);
    } else {
      ::unsetenv(it->name.c_str());
    }
  }
}

}  // namespace corvanta::relayagent::identitystore::testing
