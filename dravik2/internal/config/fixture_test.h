// Test fixtures of the directory code: a descriptor-leak guard and a file maker.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace dravik2::config {

inline int OpenFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

class FdCountGuard {
 public:
  FdCountGuard() : before_(OpenFdCount()) {}
  ~FdCountGuard() { EXPECT_EQ(OpenFdCount(), before_) << "descriptor leaked"; }

 private:
  int before_;
};

// Creates an empty file (or leaves an existing one).
inline void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

}  // namespace dravik2::config
