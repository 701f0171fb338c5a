// Helpers shared by this package's tests: environment lookups and runners
// against a private tmux server.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/process/process.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/tmuxcli/tmuxcli.h"
#include "testing/tmuxserver.h"

namespace corvanta::tmuxcli {

inline Getter MapGetter(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::string {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  };
}

// Runs commands on `server` through Exec; with `cwd`, the tmux client runs
// there (the default runner keeps the test's directory).
inline CommandRunner ServerRunner(const corvanta::testing::TmuxServer& server, std::string cwd = "") {
  ExecRunner exec;
  if (!cwd.empty()) {
    exec = [cwd](const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args) {
      base::process::Options options;
      options.argv.push_back(exe);
      options.argv.insert(options.argv.end(), args.begin(), args.end());
      options.env = base::process::Env::Current();
      options.dir = cwd;
      options.out = base::process::Stdio::Pipe();
      options.err = base::process::Stdio::Stdout();
      base::process::Captured got = base::process::Capture(ctx, std::move(options), base::Duration(), 1 << 20);
      return CommandResult{std::move(got.out), got.error};
    };
  }
  return [&server, exec](const base::Context& ctx, const std::vector<std::string>& args) {
    return Exec(ctx, [] { return base::Result<std::string>(corvanta::testing::TmuxServer::Binary()); }, exec, nullptr,
                server.Args(args));
  };
}

// As the orchestrator runs commands: fenced on the context's generation.
inline CommandRunner Fenced(CommandRunner runner) {
  return [runner](const base::Context& ctx, const std::vector<std::string>& args) {
    return runner(ctx, FenceCommandArgs(ExpectedServerGeneration(ctx), args));
  };
}

}  // namespace corvanta::tmuxcli
