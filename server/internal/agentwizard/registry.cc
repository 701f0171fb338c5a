#include <atomic>

#include "base/format/format.h"
#include "server/internal/agentwizard/agentwizard.h"

namespace corvanta::agentwizard {

namespace {

// The agents this build knows how to start, with the arguments each
// program takes for its modes, model, effort and resume.
std::shared_ptr<const Snapshot> builtinSnapshot() {
  auto s = std::make_shared<Snapshot>();
  s->SchemaVersion = 2;
  s->Version = 14;
  s->StandardPaths = {"/usr/local/bin", "/usr/bin", "/usr/sbin", "/usr/local/sbin", "/opt/homebrew/bin",
                      "/opt/homebrew/sbin"};
  s->Agents = {
      AgentDef{
          .ID = "claude",
          .DisplayName = "Claude Code",
          .Executable = "claude",
          .KnownPaths = {"~/.local/bin/claude", "~/.claude/bin/claude", "~/.nvm/versions/node/*/bin/claude",
                         "/opt/homebrew/bin/claude"},
          .Modes = {{"default", "Default", {}}, {"yolo", "YOLO", {"--dangerously-skip-permissions"}}},
          .ArgGroups = {{"model", {"--model", "{model}"}},
                        {"effort", {"--effort", "{effort}"}},
                        {"resume", {"--resume", "{session_id}"}}},
          .ArgGroupOrder = {"model", "effort"},
          .Models = {},
      },
      AgentDef{
          .ID = "codex",
          .DisplayName = "Codex",
          .Executable = "codex",
          .KnownPaths = {"~/.local/bin/codex", "~/.nvm/versions/node/*/bin/codex", "/opt/homebrew/bin/codex"},
          .Modes = {{"default", "Default", {}}},
          .ArgGroups = {{"model", {"--model", "{model}"}},
                        {"effort", {"-c", "model_reasoning_effort={effort}"}},
                        {"resume", {"resume", "{session_id}"}}},
          .ArgGroupOrder = {"model", "effort"},
          .Models = {},
      },
      AgentDef{
          .ID = "copilot",
          .DisplayName = "Copilot",
          .Executable = "copilot",
          .KnownPaths = {"~/.local/bin/copilot", "~/.nvm/versions/node/*/bin/copilot", "/opt/homebrew/bin/copilot"},
          .Modes = {{"default", "Default", {}}},
          .ArgGroups = {{"resume", {"--resume={session_id}"}}},
          .ArgGroupOrder = {},
          .Models = {},
      },
      AgentDef{
          .ID = "amp",
          .DisplayName = "Amp",
          .Executable = "amp",
          .KnownPaths = {"~/.local/bin/amp", "~/.nvm/versions/node/*/bin/amp", "/opt/homebrew/bin/amp"},
          .Modes = {{"default", "Default", {}},
                    {"low", "Low", {"--mode", "low"}},
                    {"medium", "Medium", {"--mode", "medium"}},
                    {"high", "High", {"--mode", "high"}},
                    {"ultra", "Ultra", {"--mode", "ultra"}}},
          .ArgGroups = {{"resume", {"threads", "continue", "{session_id}"}}},
          .ArgGroupOrder = {},
          .Models = {},
      },
      AgentDef{
          .ID = "goose",
          .DisplayName = "Goose",
          .Executable = "goose",
          .KnownPaths = {"~/.local/bin/goose", "/opt/homebrew/bin/goose"},
          .Modes = {{"default", "Default", {"session"}}},
          .ArgGroups = {{"resume", {"--resume", "--session-id", "{session_id}"}}},
          .ArgGroupOrder = {},
          .Models = {},
      },
  };
  return s;
}

std::atomic<std::shared_ptr<const Snapshot>>& current() {
  static std::atomic<std::shared_ptr<const Snapshot>> snapshot{builtinSnapshot()};
  return snapshot;
}

}  // namespace

std::shared_ptr<const Snapshot> Current() { return current().load(); }

void InstallSnapshot(std::shared_ptr<const Snapshot> snapshot) {
  if (snapshot) current().store(std::move(snapshot));
}

RegistryProjection Projection() {
  const std::shared_ptr<const Snapshot> snap = Current();
  RegistryProjection out;
  out.SchemaVersion = snap->SchemaVersion;
  out.Version = snap->Version;
  out.Agents.reserve(snap->Agents.size());
  for (const AgentDef& def : snap->Agents) {
    AgentProjection a;
    a.ID = def.ID;
    a.DisplayName = def.DisplayName;
    auto effort = def.ArgGroups.find("effort");
    a.SupportsEffort = effort != def.ArgGroups.end() && !effort->second.empty();
    for (const ModeDef& m : def.Modes) a.Modes.push_back(ModeDef{m.ID, m.DisplayName, {}});
    a.Models = def.Models;
    out.Agents.push_back(std::move(a));
  }
  return out;
}

base::Result<AgentDef> Snapshot::LookupDef(std::string_view agent_id) const {
  for (const AgentDef& def : Agents) {
    if (def.ID == agent_id) return def;
  }
  return base::Errorf("%w: %s", ErrInvalidAgent, agent_id);
}

base::Result<ModeDef> Snapshot::LookupMode(std::string_view agent_id, std::string_view mode_id) const {
  base::Result<AgentDef> def = LookupDef(agent_id);
  if (!def) return def.error();
  for (const ModeDef& mode : def->Modes) {
    if (mode.ID == mode_id) return mode;
  }
  return base::Errorf("%w: %s/%s", ErrInvalidModeID, agent_id, mode_id);
}

}  // namespace corvanta::agentwizard
