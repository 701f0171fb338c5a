#include "server/internal/sessionbackend/sessionbackend.h"

#include <algorithm>
#include <atomic>

#include "base/format/format.h"
#include "base/text/text.h"

namespace corvanta::sessionbackend {

namespace {

constexpr std::string_view kNames[] = {"hc", "tmux", "herdr", "luvus", "shell"};

std::atomic<bool> hc_available{true};

bool Listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// herdr when listed, else the first listed backend other than luvus, else the
// first listed; tmux for an empty list.
std::string implicitDefault(const std::vector<std::string>& list) {
  if (Listed(list, "herdr")) return "herdr";
  for (const std::string& name : list) {
    if (name != "luvus") return name;
  }
  if (!list.empty()) return list.front();
  return "tmux";
}

}  // namespace

std::string UnsupportedError::Message() const {
  if (Backend.empty()) return ErrUnsupported.Message();
  return base::Sprintf("%s: %s", ErrUnsupported, Backend);
}

bool Selection::Contains(std::string_view name) const { return Listed(Enabled, name); }

std::string Selection::FormatEnabled() const {
  std::string out;
  for (const std::string& name : Enabled) {
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

Selection Selection::withoutBackend(std::string_view name) const {
  if (!Contains(name)) return *this;
  Selection out;
  for (const std::string& enabled : Enabled) {
    if (enabled != name) out.Enabled.push_back(enabled);
  }
  if (out.Enabled.empty()) return Selection{"tmux", {"tmux"}};
  out.Default = Default == name ? implicitDefault(out.Enabled) : Default;
  return out;
}

base::Result<std::string> Normalize(std::string_view name) {
  const std::string lower = base::text::ToLower(base::text::TrimSpace(name));
  if (lower.empty()) return std::string("tmux");
  for (std::string_view known : kNames) {
    if (lower == known) return lower;
  }
  return base::Error(std::make_shared<UnsupportedError>(std::string(name)));
}

namespace {
constexpr size_t kMaxRequestedName = 32;

std::string clipRequestedName(std::string_view name) {
  std::string_view trimmed = base::text::TrimSpace(name);
  return std::string(trimmed.substr(0, std::min(trimmed.size(), kMaxRequestedName)));
}

const base::ContextKey& windowIdentityKey() {
  static const base::ContextKey key;
  return key;
}
}  // namespace

std::string RequestedError::Message() const {
  if (Err.ok()) return ErrUnknown.Message();
  if (Backend.empty()) return Err.Message();
  return Err.Message() + ": " + Backend;
}

base::Error UnknownError(std::string_view name) {
  return base::Error(std::make_shared<RequestedError>(clipRequestedName(name), ErrUnknown));
}

base::Error NotEnabledError(std::string_view name) {
  return base::Error(std::make_shared<RequestedError>(clipRequestedName(name), ErrNotEnabled));
}

base::Result<std::string> ParseRequested(std::string_view name) {
  const std::string_view trimmed = base::text::TrimSpace(name);
  if (trimmed.empty()) return std::string();
  if (trimmed.size() <= kMaxRequestedName && trimmed.find('\0') == std::string_view::npos) {
    const std::string lower = base::text::ToLower(trimmed);
    for (std::string_view known : kNames) {
      if (lower == known) return lower;
    }
  }
  return UnknownError(name);
}

std::vector<std::string> InstallableBackends(std::string_view platform, std::string_view arch) {
  if (arch != "amd64" && arch != "arm64") return {};
  if (platform == "linux" || platform == "darwin") return {"herdr", "tmux"};
  if (platform == "windows") return {"herdr"};
  return {};
}

std::vector<std::string> ExternalBackends(std::string_view platform) {
  if (platform == "windows") return {"herdr"};
  return {"herdr", "tmux"};
}

bool WorkspaceShaped(std::string_view backend) { return backend == "herdr" || backend == "luvus"; }

base::Context WithWindowIdentity(const base::Context& ctx, std::string window_id) {
  return base::WithValue(ctx, windowIdentityKey(), std::move(window_id));
}

std::string WindowIdentity(const base::Context& ctx) {
  const std::string* id = ctx.Value<std::string>(windowIdentityKey());
  return id ? *id : std::string();
}

bool HcAvailable() { return hc_available.load(std::memory_order_relaxed); }

namespace detail {

base::Result<std::vector<std::string>> parseList(std::string_view text) {
  std::vector<std::string> names;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view part = base::text::TrimSpace(text.substr(0, comma));
    if (part.empty()) return ErrNameEmpty;
    base::Result<std::string> name = Normalize(part);
    if (!name) return name.error();
    if (!Listed(names, *name)) names.push_back(*name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (names.empty()) return ErrNameEmpty;
  return names;
}

base::Result<Selection> resolveForPlatform(std::string_view default_backend, std::string_view backends,
                                           std::string_view platform) {
  default_backend = base::text::TrimSpace(default_backend);
  backends = base::text::TrimSpace(backends);
  Selection sel;
  if (!backends.empty()) {
    base::Result<std::vector<std::string>> list = parseList(backends);
    if (!list) return list.error();
    sel.Enabled = std::move(*list);
  }
  if (!default_backend.empty()) {
    base::Result<std::string> name = Normalize(default_backend);
    if (!name) return name.error();
    sel.Default = std::move(*name);
  } else if (sel.Enabled.empty() && platform == "windows") {
    sel.Default = "herdr";
  } else {
    sel.Default = implicitDefault(sel.Enabled);
  }
  if (sel.Enabled.empty()) sel.Enabled.push_back(sel.Default);
  if (platform == "windows" && (sel.Default == "tmux" || sel.Contains("tmux"))) {
    return base::Errorf("%w: tmux is not supported on Windows; configure herdr or luvus", ErrUnsupported);
  }
  if (!sel.Contains(sel.Default)) return base::Errorf("%w: %s", ErrDefaultNotListed, sel.Default);
  return sel;
}

}  // namespace detail

namespace {

// The last non-empty segment, "/" and a backslash both separating.
std::string lastPathSegment(std::string_view s) {
  std::string last, cur;
  for (char ch : s) {
    if (ch == '/' || ch == '\\') {
      if (!cur.empty()) last = cur;
      cur.clear();
    } else {
      cur += ch;
    }
  }
  return cur.empty() ? last : cur;
}

std::string stripTrailingSlashes(std::string s) {
  if (s == "/") return s;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? "/" : s;
}

}  // namespace

bool ValidSessionOrWindowName(std::string_view name) {
  if (base::text::TrimSpace(name).empty() || name.size() > 256) return false;
  for (size_t i = 0; i < name.size();) {
    auto d = base::text::DecodeRune(name.substr(i));
    if (d.rune < 0x20 || d.rune == 0x7f) return false;
    i += d.size;
  }
  return true;
}

std::string WorkspaceNameFromCWD(std::string_view raw_cwd, std::string_view raw_home) {
  std::string cwd(base::text::TrimSpace(raw_cwd));
  if (cwd.empty()) return "";
  if (cwd == "~") return "Home";
  const std::string home(base::text::TrimSpace(raw_home));
  if (cwd.size() >= 2 && cwd[0] == '~' && (cwd[1] == '/' || cwd[1] == '\\')) {
    std::string rest = cwd.substr(2);
    if (home.empty()) {
      std::string seg = lastPathSegment(rest);
      return seg.empty() ? "Home" : seg;
    }
    cwd = home + "/" + rest;
  }
  cwd = stripTrailingSlashes(cwd);
  if (!home.empty() && cwd == stripTrailingSlashes(home)) return "Home";
  if (cwd != "/") {
    if (std::string seg = lastPathSegment(cwd); !seg.empty()) return seg;
  }
  return "Root";
}

std::string UniqueWorkspaceName(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  if (name.empty() || !ValidSessionOrWindowName(name)) return "";
  std::string candidate = name;
  for (int n = 2; taken && taken(candidate); ++n) {
    candidate = name + "-" + std::to_string(n);
    if (!ValidSessionOrWindowName(candidate)) return "";
  }
  return candidate;
}

std::string AutoWorkspaceName(std::string_view cwd, std::string_view home,
                              const std::function<bool(const std::string&)>& taken) {
  return UniqueWorkspaceName(WorkspaceNameFromCWD(cwd, home), taken);
}

base::Result<Selection> Resolve(std::string_view default_backend, std::string_view backends) {
  return detail::resolveForPlatform(default_backend, backends, kPlatform);
}

base::Result<Selection> ResolveRuntime(std::string_view default_backend, std::string_view backends) {
  base::Result<Selection> sel = Resolve(default_backend, backends);
  if (!sel || HcAvailable()) return sel;
  return sel->withoutBackend("hc");
}

}  // namespace corvanta::sessionbackend
