// Launching AI coding agents in new terminal windows: the agent registry,
// working-directory checks, the shell command line of a launch, the agent
// executable lookup and the Codex daemon attach.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/exefinder/cache.h"
#include "server/internal/exefinder/exefinder.h"

namespace corvanta::agentwizard {

// Each code is its error's text; wrapped forms begin with the code.
inline const base::Error& ErrInvalidCWD = base::Sentinel("invalid_cwd");
inline const base::Error& ErrInvalidAgent = base::Sentinel("invalid_agent");
inline const base::Error& ErrInvalidModeID = base::Sentinel("invalid_mode_id");
inline const base::Error& ErrInvalidAgentModel = base::Sentinel("invalid_agent_model");
inline const base::Error& ErrInvalidAgentEffort = base::Sentinel("invalid_agent_effort");
inline const base::Error& ErrInvalidAgentSessionID = base::Sentinel("invalid_agent_session_id");
inline const base::Error& ErrAgentResumeUnsupported = base::Sentinel("agent_resume_unsupported");
inline const base::Error& ErrAgentBinaryNotInPath = base::Sentinel("agent_binary_not_in_path");
inline const base::Error& ErrInvalidLaunchEnvironment = base::Sentinel("invalid launch environment");
inline const base::Error& ErrResolverUnavailable = base::Sentinel("agent executable resolver is unavailable");

// A request to open an agent in a new terminal window.
struct WindowRequest {
  std::string Agent;
  std::string ModeID;
  std::string CWD;
  std::string Title;
  std::string Model;
  std::string Effort;
  uint32_t Cols = 0;
  uint32_t Rows = 0;
  std::string ResumeAgentSessionID;  // never serialised
};

// What a backend answers after making the window.
struct WindowResponse {
  uint32_t WindowIndex = 0;
  std::string WindowName;
  std::string WindowID;
  std::string PaneID;
  std::string AgentSessionID;
  bool operator==(const WindowResponse&) const = default;
};

// ---- registry ----

struct ModeDef {
  std::string ID;
  std::string DisplayName;
  std::vector<std::string> Args;
};

struct ModelOption {
  std::string ID;
  std::vector<std::string> Efforts;
};

struct AgentDef {
  std::string ID;
  std::string DisplayName;
  std::string Executable;
  std::vector<std::string> KnownPaths;
  std::vector<ModeDef> Modes;
  std::map<std::string, std::vector<std::string>> ArgGroups;  // "model", "effort", "resume"
  std::vector<std::string> ArgGroupOrder;
  std::vector<ModelOption> Models;
};

// One registry; never changed once built.
struct Snapshot {
  int SchemaVersion = 2;
  int64_t Version = 0;
  std::vector<std::string> StandardPaths;
  std::vector<AgentDef> Agents;

  // "invalid_agent: <id>" for an agent it does not hold.
  base::Result<AgentDef> LookupDef(std::string_view agent_id) const;
  // "invalid_mode_id: <agent>/<mode>" for a mode the agent lacks.
  base::Result<ModeDef> LookupMode(std::string_view agent_id, std::string_view mode_id) const;
};

// The registry in force; read it once per operation.
std::shared_ptr<const Snapshot> Current();
// Makes `snapshot` the registry in force; null is ignored.
void InstallSnapshot(std::shared_ptr<const Snapshot> snapshot);

// One agent as the phone's launch wizard sees it.
struct AgentProjection {
  std::string ID;
  std::string DisplayName;
  bool SupportsEffort = false;  // an "effort" argument group with at least one token
  std::vector<ModeDef> Modes;   // only ID and DisplayName are filled
  std::vector<ModelOption> Models;
  // Left absent here; the HTTP API fills them from the agent bridge.
  std::optional<bool> ChatLaunchable;
  std::optional<bool> ForceTerminalPaste;
};

struct RegistryProjection {
  int SchemaVersion = 0;
  int64_t Version = 0;
  std::vector<AgentProjection> Agents;
};

// The projection of the registry in force, agents in registry order.
RegistryProjection Projection();

// ---- executables ----

// Finds an agent's executable.
class BinaryResolver {
 public:
  virtual ~BinaryResolver() = default;
  // Fills `out` as far as the search went, also on failure.
  virtual base::Error Resolve(const base::Context& ctx, const Snapshot& snapshot, const AgentDef& def,
                              exefinder::Resolution* out) const = 0;
};

// Executable discovery through a memory cache shared by all agents, with the
// configured path per agent id winning over every search layer.
class SharedBinaryResolver : public BinaryResolver {
 public:
  SharedBinaryResolver(std::shared_ptr<exefinder::MemoryCache> cache, std::map<std::string, std::string> explicit_paths,
                       std::function<uint64_t()> generation);
  base::Error Resolve(const base::Context& ctx, const Snapshot& snapshot, const AgentDef& def,
                      exefinder::Resolution* out) const override;

 private:
  std::shared_ptr<exefinder::MemoryCache> cache_;
  std::map<std::string, std::string> explicit_;
  std::function<uint64_t()> generation_;
};

std::shared_ptr<BinaryResolver> NewSharedBinaryResolver(std::shared_ptr<exefinder::MemoryCache> cache,
                                                        std::map<std::string, std::string> explicit_paths,
                                                        std::function<uint64_t()> generation);
// Over the process-wide login-shell PATH, without configured paths.
std::shared_ptr<BinaryResolver> DefaultBinaryResolver();

// A failed executable lookup. Reads "agent_binary_not_in_path" and matches
// that code; the details are in Resolution and Cause.
class BinaryResolutionError : public base::ErrorNode {
 public:
  BinaryResolutionError(exefinder::Resolution resolution, base::Error cause)
      : Resolution(std::move(resolution)), Cause(std::move(cause)) {}
  std::string Message() const override { return ErrAgentBinaryNotInPath.Message(); }
  std::vector<base::Error> Causes() const override { return {ErrAgentBinaryNotInPath}; }

  exefinder::Resolution Resolution;
  base::Error Cause;
};

// Runs `exe` with `args` in `dir`, returning its standard output.
using CommandRunner = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& dir,
                                                              const std::string& exe,
                                                              const std::vector<std::string>& args)>;

// Points Codex launches that carry configuration overrides at a Codex
// app-server daemon that is already running.
class CodexDaemonAttacher {
 public:
  CodexDaemonAttacher(std::shared_ptr<BinaryResolver> resolver, CommandRunner run)
      : resolver_(std::move(resolver)), run_(std::move(run)) {}
  // The arguments to launch with; any failure leaves `args` as they are.
  std::vector<std::string> AttachArgs(const base::Context& ctx, const Snapshot& snapshot, const std::string& cwd,
                                      std::vector<std::string> args, const AgentDef& def) const;

 private:
  std::string usableSocket(const base::Context& ctx, const std::string& cwd, const std::string& exe) const;

  std::shared_ptr<BinaryResolver> resolver_;
  CommandRunner run_;
};

// An attacher whose commands run as real processes.
std::shared_ptr<CodexDaemonAttacher> NewCodexDaemonAttacher(std::shared_ptr<BinaryResolver> resolver);

// ---- launch building ----

// The clean absolute directory for `path` ("~" and "~/…" under the home),
// which must exist; errors wrap ErrInvalidCWD.
base::Result<std::string> ValidateCWD(std::string_view path);

// `text` in single quotes for a POSIX shell.
std::string ShellQuote(std::string_view text);
// The quoted executable and arguments joined by blanks.
std::string ShellCommand(std::string_view exe, const std::vector<std::string>& args);
// `NAME='value' command`; ErrInvalidLaunchEnvironment for a bad name or value.
base::Result<std::string> PrefixEnv(std::string_view command, std::string_view name, std::string_view value);

// The model and effort arguments in the agent's group order.
base::Result<std::vector<std::string>> LaunchArgsFrom(std::string_view model, std::string_view effort,
                                                      const AgentDef& def);
// The arguments that resume `session_id`.
base::Result<std::vector<std::string>> ResumeArgsFrom(std::string_view session_id, const AgentDef& def);

struct Launch {
  std::string AgentID;
  std::string CWD;
  std::string Command;
};

// The shell command line that starts `agent` in `mode_id` in `cwd`. A null
// resolver means the default one; a null attacher leaves the arguments alone.
base::Result<Launch> BuildLaunchWithResolver(const base::Context& ctx, const BinaryResolver* resolver,
                                             const CodexDaemonAttacher* codex, std::string_view agent,
                                             std::string_view mode_id, std::string_view cwd, std::string_view title,
                                             std::string_view model, std::string_view effort, uint32_t cols,
                                             uint32_t rows, std::string_view resume_session_id);

}  // namespace corvanta::agentwizard
