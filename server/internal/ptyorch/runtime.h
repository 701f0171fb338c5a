// How the orchestrator runs one-shot tmux commands: executable, socket,
// environment and the language override.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::ptyorch {

// Every function field is optional; the accessors supply the fallbacks.
struct TmuxRuntime {
  std::function<base::Result<std::string>()> ResolveBinary;
  tmuxcli::ExecRunner ExecRunner;
  std::function<std::vector<std::string>()> Environ;
  std::function<std::string(std::string_view)> Getenv;
  std::function<pid_t()> ServerPID;
  std::string SocketPath;  // blank: tmux's default server
  // The bound of one command; tests on a loaded machine raise it.
  base::Duration CommandTimeout = tmuxcli::kExecTimeout;

  // Runs tmux with "-u", the socket and `args`.
  tmuxcli::CommandResult Exec(const base::Context& ctx, const std::vector<std::string>& args) const;
  // The same with LANG and LC_ALL set to `lang` when it is not blank.
  tmuxcli::CommandResult ExecWithLang(const base::Context& ctx, std::string_view lang,
                                      const std::vector<std::string>& args) const;

  // The tmux executable; an unresolvable one falls back to "tmux" on the search path.
  base::Result<std::string> binaryPath() const;
  std::vector<std::string> environ() const;
  std::string getenv(std::string_view name) const;
  pid_t serverPID() const;
  std::vector<std::string> argsWithSocket(const std::vector<std::string>& args) const;
  tmuxcli::ExecRunner execRunner() const { return ExecRunner; }
  tmuxcli::ExecRunner execRunnerWithLang(std::string_view lang) const;
};

namespace detail {
// A failed list-sessions that only says there is no server or session is
// routine on every reconcile and would flood the command log.
bool shouldSuppressTmuxCommandLog(const std::vector<std::string>& args, std::string_view output,
                                  const base::Error& err);
// `env` with the first LANG and LC_ALL entries set to `lang` (appended when absent).
std::vector<std::string> envWithLang(std::vector<std::string> env, std::string_view lang);
}  // namespace detail

}  // namespace corvanta::ptyorch
