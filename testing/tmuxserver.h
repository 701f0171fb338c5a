// A private tmux server for one test: its own socket in a fresh temporary
// directory, no configuration file, and killed (with its server process
// gone) when the fixture ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/tempdir.h"

namespace corvanta::testing {

// Whether a process has ended; a zombie that nobody reaps counts as ended.
bool ProcessGone(pid_t pid);

class TmuxServer {
 public:
  TmuxServer();
  ~TmuxServer();
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // The tmux executable found on PATH.
  static std::string Binary();

  const std::string& socket() const { return socket_; }
  const TempDir& dir() const { return dir_; }

  // "-S <socket> -f /dev/null" followed by `args`: what every command of the
  // test passes after the executable.
  std::vector<std::string> Args(const std::vector<std::string>& args) const;

  struct Result {
    std::string output;  // standard output and error together
    int status = -1;     // exit status; -1 when the command did not exit normally
  };
  // Runs one tmux command against this server.
  Result Run(const std::vector<std::string>& args) const;

  // Starts the server with one detached session when none runs yet.
  void Start(const std::string& session = "fixture");
  // The server's process id; 0 when no server answers.
  pid_t ServerPid() const;

 private:
  TempDir dir_;
  std::string socket_;
};

}  // namespace corvanta::testing
