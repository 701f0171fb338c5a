// Stand-ins for outside programs that are not installed here: a small shell
// script that writes some output, may note each run, sleeps or stays up
// until signalled, and exits with a given status.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace corvanta::testing {

struct FakeExe {
  std::string output;  // one line written to standard output (no single quotes)
  std::string runs_file;  // when set, one line is appended per run
  int sleep_seconds = 0;
  bool stay_up = false;  // waits until signalled
  int exit_code = 0;

  // Writes the script as `path`, executable.
  void Write(const std::string& path) const {
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\n";
    if (!runs_file.empty()) f << "echo run >> '" << runs_file << "'\n";
    if (!output.empty()) f << "echo '" << output << "'\n";
    if (sleep_seconds > 0) f << "sleep " << sleep_seconds << "\n";
    if (stay_up) f << "trap 'exit 0' TERM INT\nwhile :; do sleep 1; done\n";
    f << "exit " << exit_code << "\n";
    f.close();
    chmod(path.c_str(), 0755);
  }
};

}  // namespace corvanta::testing
