// Runs the Node scripts that play independent peers in tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/process/process.h"

namespace corvanta::testing {

// The standard output of `node <script> <args...>`; a failed run is a test
// failure.
inline std::string RunNode(const std::string& script, const std::vector<std::string>& args) {
  base::process::Options o;
  o.argv = {"node", script};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = base::process::Env::Current();
  o.out = base::process::Stdio::Pipe();
  o.err = base::process::Stdio::Pipe();
  const base::process::Captured run = base::process::Capture(base::Background(), o, base::Minute, 1 << 22);
  EXPECT_FALSE(run.error) << run.error.Message() << run.err;
  return run.out;
}

inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace corvanta::testing

// Skips the test when node is missing, except under CI, where that fails it.
#define CORVANTA_REQUIRE_NODE()                                                       \
  do {                                                                                \
    if (!base::process::LookPath("node").ok()) {                                      \
      if (!::corvanta::testing::UnderCI()) GTEST_SKIP() << "node is not installed"; \
      FAIL() << "node is not installed";                                              \
    }                                                                                 \
  } while (0)
