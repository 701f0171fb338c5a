// Which tmux the server runs, how one tmux command is run, the environment
// of tmux processes and the quoting of tmux command lines.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/exefinder/exefinder.h"
#include "server/internal/tmuxcli/socket.h"

namespace corvanta::tmuxcli {

inline constexpr int kMinMajor = 3;
inline constexpr int kMinMinor = 2;

// CORVANTA_TMUX_BIN, trimmed: "" when unset; otherwise an absolute path of an
// executable file, returned unchanged.
base::Result<std::string> BinaryOverride(const Getter& getter);

// The explicit tmux path of a run and whether an operator chose it: a
// non-blank CORVANTA_TMUX_BIN wins; a configured path counts as the
// operator's unless an earlier discovery stored it.
struct ExplicitPath {
  std::string path;
  bool operator_set = false;
};
ExplicitPath RuntimeExplicitPathWithProvenance(std::string_view configured, bool auto_stored, const Getter& getter);

// The discovery request for tmux. Candidates older than 3.2 are refused,
// except an operator's explicit path, which is trusted without running it.
exefinder::Request ExecutableDiscoveryRequest(std::string_view explicit_path, bool operator_set);

// Resolves tmux through `resolver` (a caching resolver in the server). When
// nothing usable is found and a too-old tmux was seen, the error names it.
base::Error ResolveExecutable(const base::Context& ctx, const exefinder::ResolveFunc& resolver,
                              std::string_view explicit_path, bool operator_set, exefinder::Resolution* out);

// tmux for the getter's PATH and CORVANTA_TMUX_BIN.
base::Result<std::string> Resolve(const Getter& getter);
// tmux for the getter's PATH with no explicit path; every candidate is
// version-checked.
base::Result<std::string> Discover(const Getter& getter);
// Resolve over the process environment, or the bare name "tmux".
base::Result<std::string> BinaryPath();
// Resolve with its failure as it came.
base::Result<std::string> RequiredBinary(const Getter& getter);

// Whether `path` is an executable tmux of at least 3.2 (or prints no version).
bool MeetsMinVersion(const std::string& path);
// Whether tmux -V output names a version of at least 3.2 (or none at all).
bool VersionOutputMeetsMin(std::string_view output);

// Output (both streams, in order written) and outcome of one tmux command.
struct CommandResult {
  std::string Output;
  base::Error Err;
};
// Runs an executable with arguments; ends it when the context ends.
using ExecRunner =
    std::function<CommandResult(const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args)>;
// Runs one tmux command; the caller's runner adds the executable, the socket
// and the generation fence.
using CommandRunner = std::function<CommandResult(const base::Context& ctx, const std::vector<std::string>& args)>;
// Sees every command that Exec ran.
using CommandObserver = std::function<void(const std::string& exe, const std::vector<std::string>& args,
                                           const std::string& output, const base::Error& err)>;

// The bound of one tmux command.
inline constexpr base::Duration kExecTimeout = 10 * base::Second;

// Runs one tmux command for at most `timeout`. Unset functions: BinaryPath
// and the process runner.
CommandResult Exec(const base::Context& ctx, const std::function<base::Result<std::string>()>& binary,
                   const ExecRunner& runner, const CommandObserver& observer, const std::vector<std::string>& args,
                   base::Duration timeout = kExecTimeout);

// The environment of a tmux process: LANG and LC_ALL set to the first
// non-blank of LANG, LC_ALL and CORVANTA_LANG (unset getter: the process's).
std::vector<std::string> tmuxCommandEnv(std::vector<std::string> env, const Getter& getter = nullptr);
std::vector<std::string> UpsertEnv(std::vector<std::string> env, std::string_view name, std::string_view value);
std::vector<std::string> UnsetEnv(std::vector<std::string> env, std::string_view name);

// Tells this run's tmux processes apart from those of earlier runs.
const std::string& BootID();

// Marker environment of the processes the server leaves in tmux, appended to
// `env` so that orphans can be found after a crash.
std::vector<std::string> AppendControlMarkerEnv(std::vector<std::string> env, std::string_view session_id,
                                                pid_t server_pid, const Getter& getter);
std::vector<std::string> AppendAttachMarkerEnv(std::vector<std::string> env, std::string_view session_id,
                                               pid_t server_pid, const Getter& getter);
std::vector<std::string> AppendControlMarkerEnvForSocket(std::vector<std::string> env, std::string_view session_id,
                                                         pid_t server_pid, std::string_view socket);
std::vector<std::string> AppendAttachMarkerEnvForSocket(std::vector<std::string> env, std::string_view session_id,
                                                        pid_t server_pid, std::string_view socket);

// One argument for tmux's command parser: single-quoted, with line breaks
// and single quotes written as escapes between quoted pieces.
std::string Quote(std::string_view text);
// Pane `index` of the current window of `session_id`.
std::string PaneTarget(std::string_view session_id, int index);
// tmux expands "#" formats in names and directories of new sessions and
// windows, and "#(...)" there runs a shell command; a doubled "#" reads as
// one literal "#"; a run of "#" before "[" is left as it is, which tmux
// keeps unchanged. Targets are taken literally and need no escaping.
std::string EscapeFormatValue(std::string_view text);

namespace detail {
// The first "<digits>.<digits>" in the text.
bool parseTmuxVersion(std::string_view text, int* major, int* minor);
}  // namespace detail

}  // namespace corvanta::tmuxcli
