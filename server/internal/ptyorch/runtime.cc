#include "server/internal/ptyorch/runtime.h"

#include <unistd.h>

#include "base/process/process.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace detail {
bool shouldSuppressTmuxCommandLog(const std::vector<std::string>& args, std::string_view output,
                                  const base::Error& err) {
  if (err.ok()) return false;
  size_t first = 0;
  if (first < args.size() && args[first] == "-u") ++first;
  if (args.size() - first >= 2 && args[first] == "-S") first += 2;
  if (first >= args.size() || args[first] != "list-sessions") return false;
  return tmuxcli::IsEmptySessionListFailure(output);
}

std::vector<std::string> envWithLang(std::vector<std::string> env, std::string_view lang) {
  return tmuxcli::UpsertEnv(tmuxcli::UpsertEnv(std::move(env), "LANG", lang), "LC_ALL", lang);
}
}  // namespace detail

namespace {
void logTmuxCommand(const std::string& exe, const std::vector<std::string>& args, const std::string& output,
                    const base::Error& err) {
  if (detail::shouldSuppressTmuxCommandLog(args, output, err)) return;
  applog::Default().TmuxCommand(exe, args, output, err);
}
}  // namespace

base::Result<std::string> TmuxRuntime::binaryPath() const {
  if (ResolveBinary) return ResolveBinary();
  auto resolved = tmuxcli::Resolve(nullptr);
  if (!resolved.ok()) return std::string("tmux");
  return resolved;
}

std::vector<std::string> TmuxRuntime::environ() const {
  if (Environ) return Environ();
  return base::process::Env::Current().entries();
}

std::string TmuxRuntime::getenv(std::string_view name) const {
  if (Getenv) return Getenv(name);
  const char* value = ::getenv(std::string(name).c_str());
  return value != nullptr ? std::string(value) : std::string();
}

pid_t TmuxRuntime::serverPID() const { return ServerPID ? ServerPID() : ::getpid(); }

std::vector<std::string> TmuxRuntime::argsWithSocket(const std::vector<std::string>& args) const {
  std::vector<std::string> out{"-u"};
  if (const std::string_view socket = base::text::TrimSpace(SocketPath); !socket.empty()) {
    out.emplace_back("-S");
    out.emplace_back(socket);
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

tmuxcli::ExecRunner TmuxRuntime::execRunnerWithLang(std::string_view lang) const {
  if (base::text::TrimSpace(lang).empty()) return execRunner();
  // A replacement runner brings its own environment.
  if (ExecRunner) return ExecRunner;
  const std::vector<std::string> env = detail::envWithLang(environ(), lang);
  return [env](const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args) {
    base::process::Options options;
    options.argv.push_back(exe);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = base::process::Env(env);
    options.out = base::process::Stdio::Pipe();
    options.err = base::process::Stdio::Stdout();
    base::process::Captured got = base::process::Capture(ctx, std::move(options), base::Duration(), 16 << 20);
    return tmuxcli::CommandResult{std::move(got.out), got.error};
  };
}

tmuxcli::CommandResult TmuxRuntime::Exec(const base::Context& ctx, const std::vector<std::string>& args) const {
  return tmuxcli::Exec(ctx, [this] { return binaryPath(); }, ExecRunner, logTmuxCommand, argsWithSocket(args),
                       CommandTimeout);
}

tmuxcli::CommandResult TmuxRuntime::ExecWithLang(const base::Context& ctx, std::string_view lang,
                                                 const std::vector<std::string>& args) const {
  return tmuxcli::Exec(ctx, [this] { return binaryPath(); }, execRunnerWithLang(lang), logTmuxCommand,
                       argsWithSocket(args), CommandTimeout);
}

}  // namespace corvanta::ptyorch
