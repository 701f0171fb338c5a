#include "base/format/format.h"
#include "base/json/json.h"
#include "base/process/process.h"
#include "base/text/text.h"
#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/exefinder/loginshell.h"

namespace corvanta::agentwizard {

namespace {

using base::text::TrimSpace;

// Only Codex runs a shared app-server daemon that new processes can join.
bool hasSharedDaemon(const AgentDef& def) { return def.ID == "codex"; }

bool isConfigOverride(std::string_view a) {
  if (a == "-c" || (a.size() > 2 && a.starts_with("-c") && a[2] != '-')) return true;
  for (std::string_view flag : {"--config", "--enable", "--disable"}) {
    if (a == flag || (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=')) return true;
  }
  return a == "--search";
}

bool qualifiesForDaemon(const std::vector<std::string>& args) {
  bool override = false;
  for (const std::string& a : args) {
    if (a == "--remote" || a.starts_with("--remote=") || a == "--no-daemon") return false;
    override = override || isConfigOverride(a);
  }
  return override;
}

bool namesWorkingDirectory(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-C" || a == "--cd" || a.starts_with("--cd=")) return true;
    if (a.size() > 2 && a.starts_with("-C") && a[2] != '-') return true;
  }
  return false;
}

// The daemon's socket when its status line says it runs with matching
// versions at an absolute socket path; "" otherwise. `ok` tells whether the
// answer could be read at all.
std::string socketFromStatus(const base::Result<std::string>& output, bool* ok) {
  *ok = false;
  if (!output) return "";
  std::string_view text = TrimSpace(*output);
  const size_t nl = text.rfind('\n');
  if (nl != std::string_view::npos) text = TrimSpace(text.substr(nl + 1));
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v || !v->IsObject()) return "";
  *ok = true;
  auto field = [&](std::string_view key) {
    const base::json::Value* f = v->Find(key);
    return f && f->IsString() ? f->AsString() : std::string();
  };
  const std::string socket = field("socketPath"), cli = field("cliVersion");
  if (field("status") != "running" || cli.empty() || cli != field("appServerVersion")) return "";
  if (!socket.starts_with("/") || socket.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return "";
  }
  return socket;
}

base::Result<std::string> runCommand(const base::Context& ctx, const std::string& dir, const std::string& exe,
                                     const std::vector<std::string>& args) {
  base::process::Options o;
  o.path = exe;
  o.argv.push_back(exe);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = base::process::Env::Current();
  o.dir = dir;
  o.out = base::process::Stdio::Pipe();
  base::process::Captured got = base::process::Capture(ctx, std::move(o), base::Second, 1 << 20);
  if (got.error) return got.error;
  return std::move(got.out);
}

}  // namespace

SharedBinaryResolver::SharedBinaryResolver(std::shared_ptr<exefinder::MemoryCache> cache,
                                           std::map<std::string, std::string> explicit_paths,
                                           std::function<uint64_t()> generation)
    : cache_(std::move(cache)), explicit_(std::move(explicit_paths)), generation_(std::move(generation)) {}

base::Error SharedBinaryResolver::Resolve(const base::Context& ctx, const Snapshot& snapshot, const AgentDef& def,
                                          exefinder::Resolution* out) const {
  *out = exefinder::Resolution{};
  if (!cache_) return ErrResolverUnavailable;
  exefinder::Request r;
  r.Dependency = "agent:" + def.ID;
  r.Name = def.Executable;
  if (auto it = explicit_.find(def.ID); it != explicit_.end()) r.ExplicitPath = std::string(TrimSpace(it->second));
  r.ExplicitKey = "agent_bins." + def.ID;
  r.KnownLocations = def.KnownPaths;
  r.StandardPaths = snapshot.StandardPaths;
  r.CachePolicy = std::string(exefinder::kCacheMemory);
  r.Generation = generation_ ? generation_() : 0;
  // A new registry version must not reuse a path found under the old one.
  r.ConfigFingerprint = base::Sprintf("%d:%d:%s", snapshot.SchemaVersion, snapshot.Version, def.ID);
  return cache_->Resolve(ctx, std::move(r), out);
}

std::shared_ptr<BinaryResolver> NewSharedBinaryResolver(std::shared_ptr<exefinder::MemoryCache> cache,
                                                        std::map<std::string, std::string> explicit_paths,
                                                        std::function<uint64_t()> generation) {
  return std::make_shared<SharedBinaryResolver>(std::move(cache), std::move(explicit_paths), std::move(generation));
}

std::shared_ptr<BinaryResolver> DefaultBinaryResolver() {
  static const std::shared_ptr<BinaryResolver> resolver = [] {
    exefinder::LoginShellCollector& collector = exefinder::DefaultLoginShellCollector();
    auto cache = std::make_shared<exefinder::MemoryCache>(
        exefinder::NewResolver([&collector] { return collector.Snapshot(); }));
    return NewSharedBinaryResolver(std::move(cache), {}, [&collector] { return collector.Generation(); });
  }();
  return resolver;
}

std::shared_ptr<CodexDaemonAttacher> NewCodexDaemonAttacher(std::shared_ptr<BinaryResolver> resolver) {
  return std::make_shared<CodexDaemonAttacher>(std::move(resolver), runCommand);
}

std::vector<std::string> CodexDaemonAttacher::AttachArgs(const base::Context& ctx, const Snapshot& snapshot,
                                                         const std::string& cwd, std::vector<std::string> args,
                                                         const AgentDef& def) const {
  if (!resolver_ || !run_ || !hasSharedDaemon(def) || !qualifiesForDaemon(args)) return args;
  exefinder::Resolution resolution;
  if (resolver_->Resolve(ctx, snapshot, def, &resolution) || resolution.Path.empty()) return args;
  auto [limited, cancel] = base::WithTimeout(ctx, 6 * base::Second);
  const std::string socket = usableSocket(limited, cwd, resolution.Path);
  cancel();
  if (socket.empty()) return args;
  std::vector<std::string> out = {"--remote", "unix://" + socket};
  if (!namesWorkingDirectory(args)) out.insert(out.end(), {"--cd", cwd});
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string CodexDaemonAttacher::usableSocket(const base::Context& ctx, const std::string& cwd,
                                              const std::string& exe) const {
  bool answered = false;
  std::string socket = socketFromStatus(run_(ctx, cwd, exe, {"app-server", "daemon", "version"}), &answered);
  if (answered) return socket;
  base::Result<std::string> features = run_(ctx, cwd, exe, {"features", "list"});
  if (!features) return "";
  bool auto_start = false;
  std::string_view rest = *features;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      const size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() >= 2 && fields[0] == "daemon_auto_start") {
      auto_start = fields.back() == "true";
      break;
    }
  }
  if (!auto_start || !run_(ctx, cwd, exe, {"app-server", "daemon", "start"})) return "";
  return socketFromStatus(run_(ctx, cwd, exe, {"app-server", "daemon", "version"}), &answered);
}

}  // namespace corvanta::agentwizard
