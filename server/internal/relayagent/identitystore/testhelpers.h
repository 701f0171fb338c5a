// Test helpers of the key file packages: first uses of a key file racing
// across threads of this process and across processes, and environment
// variables set for one test. The processes re-execute the test binary, which must
// register its child body with RegisterFirstUseChild at namespace scope.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvanta::relayagent::identitystore::testing {

// What one party does on first use of the file at a path: the identity's
// fingerprint as text, or "" on failure.
using FirstUse = std::string (*)(const std::string& path);

// Makes this binary act as a racing child when started by RaceFirstUse; the
// check runs in main, after every library global is set up. Returns true so
// it can initialise a namespace-scope constant.
bool RegisterFirstUseChild(FirstUse first_use);

// Runs `first_use` on `path` in `threads` threads and `processes` child
// processes started together; returns every party's result (children that
// fail report "").
std::vector<std::string> RaceFirstUse(const std::string& path, FirstUse first_use, int threads, int processes);

// Sets or unsets environment variables for one test and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const char* name, const char* value);  // nullptr unsets

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

}  // namespace corvanta::relayagent::identitystore::testing
