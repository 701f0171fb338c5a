// The real server executable run as a child: a private home with its own
// settings file and tmux socket directory, its standard error read line by
// line with a time limit, signals, and its exit status. Command-line and
// diagnostics tests reuse it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/process.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "testing/tempdir.h"

namespace corvanta::testing {

// The built corvanta-server executable.
std::string ServerExecutable();
// The version the executable was built with.
std::string ServerBuildVersion();

class ServerProcess {
 public:
  // How the process ended: an exit code, or the signal that ended it.
  struct Exit {
    int code = 0;
    int signal = 0;
  };

  ServerProcess();
  // Kills the process when it still runs.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The private home directory (HOME); TMUX_TMPDIR is home()/tmux.
  const std::string& home() const { return dir_.path(); }
  std::string tmuxTmpDir() const { return dir_.Join("tmux"); }
  // home()/config.toml, the file WriteSettings writes.
  std::string settingsPath() const { return dir_.Join("config.toml"); }
  void WriteSettings(const std::string& toml) const;
  // Extra environment of the next Start (NAME -> value).
  std::map<std::string, std::string> env;

  // Starts the executable with `args` (after the program name).
  base::Error Start(const std::vector<std::string>& args);
  // Starts `serve` on 127.0.0.1:0 with the settings file.
  base::Error StartServe(const std::vector<std::string>& extra = {});
  // The first line of standard error containing `text`, waiting at most
  // `timeout` (and only while the process may still write).
  std::optional<std::string> WaitForLine(std::string_view text, base::Duration timeout = 60 * base::Second);
  // Everything written to standard error so far.
  std::string Output() const;
  // The port of the "listening on host:port" line, once seen.
  std::optional<int> WaitListeningPort(base::Duration timeout = 60 * base::Second);

  pid_t pid() const;
  base::Error Signal(int sig);
  // Waits for the end (at most `timeout`; then the process is killed and
  // nothing is returned).
  std::optional<Exit> Wait(base::Duration timeout = 60 * base::Second);

 private:
  void readErr(int fd);

  TempDir dir_;
  std::optional<base::process::Process> proc_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string err_;    // guarded by mu_
  bool eof_ = false;   // guarded by mu_
  bool stop_ = false;  // guarded by mu_: the process has ended
  base::TaskGroup tasks_;
};

}  // namespace corvanta::testing
