// Helpers shared by this package's tests: staged programs and waits for
// processes that a test started.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/tmuxserver.h"

namespace corvanta::exefinder {

inline void MakeScript(const std::string& path, const std::string& body, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), mode);
}

inline void MakeFile(const std::string& path, mode_t mode) { MakeScript(path, "", mode); }

inline void SetMtime(const std::string& path, time_t t) {
  utimbuf times{t, t};
  ::utime(path.c_str(), &times);
}

// Waits for a killed process to disappear; the kill itself is asynchronous.
inline bool WaitGone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!corvanta::testing::ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Waits until a staged program has written its pid (one full line).
inline pid_t WaitForPidFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line) && !in.eof()) return static_cast<pid_t>(std::atoi(line.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

}  // namespace corvanta::exefinder
