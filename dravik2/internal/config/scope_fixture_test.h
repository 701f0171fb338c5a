// Shared pieces of the lease and scope tests: a production set under a
// temporary directory and a child process that tries to take the lease.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "dravik2/internal/config/lease.h"
#include "dravik2/internal/config/paths.h"

namespace dravik2::config {

inline Paths SetUnder(const std::string& root) {
  auto p = ResolveProductionRoot(root);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : Paths{};
}

// The set under `root`, made first, so that the lifecycle parent exists.
inline Paths SetUnderNew(const std::string& root) {
  EXPECT_EQ(::mkdir(root.c_str(), 0700), 0) << root;
  return SetUnder(root);
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What a scope's file callback must find at its path.
inline void ExpectEmptyPrivateFile(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Whether a child process is refused the lease of `paths` as busy.
inline bool ChildFindsLeaseBusy(const Paths& paths) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lease = detail::acquireProductionLease(paths);
    ::_exit(!lease.ok() && lease.error() == ErrProductionLifecycleBusy ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace dravik2::config
