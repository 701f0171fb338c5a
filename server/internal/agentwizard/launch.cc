#include <sys/stat.h>

#include <cerrno>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/text/text.h"
#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/config/config.h"

namespace corvanta::agentwizard {

namespace {

using base::text::TrimSpace;

bool isControlRune(base::text::Rune r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool hasControlRune(std::string_view s) {
  while (!s.empty()) {
    const base::text::Decoded d = base::text::DecodeRune(s);
    if (isControlRune(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

// Model and effort values go to the agent as one argument each, so only
// surrounding blanks and control characters are refused.
bool validLaunchText(std::string_view s, size_t max_bytes) {
  return s == TrimSpace(s) && s.size() <= max_bytes && !hasControlRune(s);
}

bool validAgentSessionID(std::string_view s) {
  return !s.empty() && base::text::ValidUTF8(s) && base::text::RuneCount(s) <= 512 && !hasControlRune(s);
}

// Placeholder text is "{" then one or more of a-z and "_", then "}".
bool hasPlaceholder(std::string_view s) {
  for (size_t open = s.find('{'); open != std::string_view::npos; open = s.find('{', open + 1)) {
    size_t i = open + 1;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || s[i] == '_')) ++i;
    if (i > open + 1 && i < s.size() && s[i] == '}') return true;
  }
  return false;
}

void replaceAll(std::string& s, std::string_view key, std::string_view value) {
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) {
    s.replace(at, key.size(), value);
  }
}

using Substitutions = std::vector<std::pair<std::string_view, std::string_view>>;

base::Result<std::vector<std::string>> expandArgGroup(const std::vector<std::string>& tokens,
                                                      const Substitutions& values) {
  if (tokens.empty()) return base::New("empty arg group");
  std::vector<std::string> out;
  for (const std::string& token : tokens) {
    std::string t = token;
    for (const auto& [key, value] : values) replaceAll(t, key, value);
    if (hasPlaceholder(t)) return base::Errorf("unresolved placeholder in %q", token);
    out.push_back(std::move(t));
  }
  return out;
}

const std::vector<std::string>* group(const AgentDef& def, const std::string& name) {
  auto it = def.ArgGroups.find(name);
  return it == def.ArgGroups.end() ? nullptr : &it->second;
}

bool validEnvName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> ValidateCWD(std::string_view raw) {
  std::string path(TrimSpace(raw));
  if (path.empty()) return base::Errorf("%w: empty", ErrInvalidCWD);
  if (path == "~" || path.starts_with("~/")) {
    base::Result<std::string> home = config::HomeDir();
    if (!home) return base::Errorf("%w: home: %v", ErrInvalidCWD, home.error());
    path = path == "~" ? *home : base::path::Join(*home, path.substr(2));
  }
  if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return base::Errorf("%w: control characters", ErrInvalidCWD);
  }
  if (!path.starts_with("/")) return base::Errorf("%w: must be absolute", ErrInvalidCWD);
  path = base::path::Clean(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Errorf("%w: %v", ErrInvalidCWD, base::PathErr("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Errorf("%w: not a directory", ErrInvalidCWD);
  return path;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string ShellCommand(std::string_view exe, const std::vector<std::string>& args) {
  std::string out = ShellQuote(exe);
  for (const std::string& a : args) out += " " + ShellQuote(a);
  return out;
}

base::Result<std::string> PrefixEnv(std::string_view command, std::string_view name, std::string_view value) {
  if (!validEnvName(name) || value.empty() ||
      value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return ErrInvalidLaunchEnvironment;
  }
  return std::string(name) + "=" + ShellQuote(value) + " " + std::string(command);
}

base::Result<std::vector<std::string>> LaunchArgsFrom(std::string_view model, std::string_view effort,
                                                      const AgentDef& def) {
  if (model.empty() && effort.empty()) return std::vector<std::string>{};
  if (model.empty()) return base::Errorf("%w: effort requires model", ErrInvalidAgentEffort);
  if (!validLaunchText(model, 128)) return base::Errorf("%w: invalid value", ErrInvalidAgentModel);
  if (!group(def, "model")) return base::Errorf("%w: model selection unsupported", ErrInvalidAgentModel);
  Substitutions values = {{"{model}", model}};
  if (!effort.empty()) {
    if (!validLaunchText(effort, 64)) return base::Errorf("%w: invalid value", ErrInvalidAgentEffort);
    if (!group(def, "effort")) return base::Errorf("%w: effort selection unsupported", ErrInvalidAgentEffort);
    values.emplace_back("{effort}", effort);
  }
  std::vector<std::string> out;
  for (const std::string& name : def.ArgGroupOrder) {
    if (name == "effort" && effort.empty()) continue;
    const std::vector<std::string>* tokens = group(def, name);
    base::Result<std::vector<std::string>> expanded =
        expandArgGroup(tokens ? *tokens : std::vector<std::string>{}, values);
    if (!expanded) {
      return base::Errorf("%w: %v", name == "effort" ? ErrInvalidAgentEffort : ErrInvalidAgentModel,
                          expanded.error());
    }
    out.insert(out.end(), expanded->begin(), expanded->end());
  }
  return out;
}

base::Result<std::vector<std::string>> ResumeArgsFrom(std::string_view session_id, const AgentDef& def) {
  // An id that looks like an option would be read as one by the agent.
  if (!validAgentSessionID(session_id) || session_id.starts_with("-")) return ErrInvalidAgentSessionID;
  const std::vector<std::string>* tokens = group(def, "resume");
  if (tokens) {
    base::Result<std::vector<std::string>> expanded = expandArgGroup(*tokens, {{"{session_id}", session_id}});
    if (expanded && !expanded->empty()) return expanded;
  }
  return base::Errorf("%w: %s", ErrAgentResumeUnsupported, def.ID);
}

base::Result<Launch> BuildLaunchWithResolver(const base::Context& ctx, const BinaryResolver* resolver,
                                             const CodexDaemonAttacher* codex, std::string_view agent,
                                             std::string_view mode_id, std::string_view cwd, std::string_view,
                                             std::string_view model, std::string_view effort, uint32_t, uint32_t,
                                             std::string_view resume_session_id) {
  const std::shared_ptr<const Snapshot> snapshot = Current();
  base::Result<AgentDef> def = snapshot->LookupDef(agent);
  if (!def) return def.error();
  base::Result<ModeDef> mode = snapshot->LookupMode(agent, mode_id);
  if (!mode) return mode.error();
  base::Result<std::string> dir = ValidateCWD(cwd);
  if (!dir) return dir.error();
  std::vector<std::string> args = mode->Args;
  if (!model.empty() || !effort.empty()) {
    base::Result<std::vector<std::string>> extra = LaunchArgsFrom(model, effort, *def);
    if (!extra) return extra.error();
    args.insert(args.end(), extra->begin(), extra->end());
  }
  if (const std::string_view resume = TrimSpace(resume_session_id); !resume.empty()) {
    base::Result<std::vector<std::string>> extra = ResumeArgsFrom(resume, *def);
    if (!extra) return extra.error();
    args.insert(args.end(), extra->begin(), extra->end());
  }
  if (codex != nullptr) args = codex->AttachArgs(ctx, *snapshot, *dir, std::move(args), *def);
  std::shared_ptr<BinaryResolver> fallback;
  if (resolver == nullptr) {
    fallback = DefaultBinaryResolver();
    resolver = fallback.get();
  }
  exefinder::Resolution resolution;
  if (base::Error err = resolver->Resolve(ctx, *snapshot, *def, &resolution)) {
    return base::Error(std::make_shared<BinaryResolutionError>(std::move(resolution), std::move(err)));
  }
  return Launch{def->ID, *dir, ShellCommand(resolution.Path, args)};
}

}  // namespace corvanta::agentwizard
