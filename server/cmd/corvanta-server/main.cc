// Process entry of corvanta-server: the command line, and the server when
// the command is serve.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/process/process.h"
#include "server/internal/applog/applog.h"
#include "server/internal/cli/cli.h"

int main(int argc, char** argv) {
  // Before any thread starts: streams reuse freed heap instead of faulting in
  // fresh pages for every buffer.
  base::process::TuneAllocator();
  // A peer that goes away mid-write is an error on that write, not the
  // end of the process.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  corvanta::cli::Run(CORVANTA_VERSION, args);
  corvanta::applog::FlushAsync();
  // Tasks the shutdown allows to outlive it (close tasks, watchers) may
  // still run: no static destructor may race them.
  std::_Exit(0);
}
