// Starting a child in a new pseudo-terminal that is its controlling terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/process/process.h"
#include "server/internal/ptyproc/file.h"

namespace corvanta::ptyproc {

struct SpawnOptions {
  // The program (a path, or a name looked up in this PATH); empty means
  // argv[0]. When set, argv[0] reaches the program as given.
  std::string path;
  // The arguments, argv[0] first.
  std::vector<std::string> argv;
  // The child's whole environment.
  base::process::Env env;
  // Working directory; empty keeps this process's.
  std::string dir;
  uint16_t cols = 80;
  uint16_t rows = 24;
};

struct Spawned {
  base::process::Process process;
  // The pollable master; the child holds the only descriptor of the other side.
  std::shared_ptr<File> master;
};

// Opens a PTY of rows × cols (every descriptor close-on-exec), starts the
// child as the leader of a new session with the PTY as its controlling
// terminal and standard streams, and returns it with the master.
base::Result<Spawned> Spawn(const SpawnOptions& options);

}  // namespace corvanta::ptyproc
