#include "server/internal/config/runtime.h"

#include <cstdlib>
#include <utility>

#include "base/net/net.h"
#include "base/text/text.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::config {

namespace {

using base::text::TrimSpace;

template <class... A>
void Warn(const WarnFunc& warn, std::string_view format, const A&... args) {
  if (!warn) return;
  const base::Arg list[] = {base::Arg(args)..., base::Arg(false)};
  warn(format, std::span<const base::Arg>(list, sizeof...(A)));
}

std::string Trimmed(const Getter& getter, const std::string& name) {
  if (!getter) return "";
  return std::string(TrimSpace(getter(name)));
}

struct URLParts {
  std::string scheme;
  bool has_user = false;
  std::string host;  // host[:port] as written, brackets kept
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

bool SchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The parts of an absolute URL "scheme://[user@]host[:port][/path][?query][#fragment]"
// that the address rules look at.
base::Result<URLParts> ParseURL(std::string_view text) {
  const auto fail = [&](std::string_view why) { return base::Errorf("parse %q: %s", text, why); };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  URLParts u;
  const size_t sep = text.find("://");
  const std::string_view scheme = text.substr(0, sep);
  if (scheme.empty()) return fail("missing protocol scheme");
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (!SchemeChar(scheme[i], i == 0)) return fail("first path segment in URL cannot contain colon");
  }
  u.scheme = base::text::ToLower(scheme);
  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_user = true;
    authority = authority.substr(at + 1);
  }
  std::string_view port_part;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    port_part = authority.substr(close + 1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port_part = authority.substr(colon);
  }
  if (!port_part.empty() && (port_part.front() != ':' || !AllDigits(port_part.substr(1)))) {
    return fail(base::Sprintf("invalid port %q after host", port_part));
  }
  u.host = std::string(authority);
  return u;
}

// The port of a URL host: "" when it has none.
std::string_view URLPort(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (size_t i = host.find("]:"); i != std::string_view::npos) return host.substr(i + 2);
  if (host.find(']') != std::string_view::npos) return "";
  return host.substr(colon + 1);
}

struct AddressInput {
  std::string scheme;  // empty when none was written
  std::string hostport;
};

base::Result<AddressInput> ReadAddressInput(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = TrimSpace(s.substr(1, s.size() - 2));
  }
  if (s.empty()) return base::Errorf("invalid address %q: must be host:port", text);
  if (s.find("://") == std::string_view::npos) return AddressInput{"", std::string(s)};
  base::Result<URLParts> u = ParseURL(s);
  if (!u) return base::Errorf("parse address: %w", u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Errorf("unsupported URL scheme %q (want http or https)", u->scheme);
  }
  if (u->has_user) return base::New("address must not contain credentials");
  if (!u->path.empty() && u->path != "/") return base::New("address must not contain a path");
  if (u->has_query || u->has_fragment) return base::New("address must not contain query or fragment");
  if (u->host.empty()) return base::New("address missing host");
  return AddressInput{u->scheme, u->host};
}

// host:port with the port in plain decimal from 1 to 65535.
base::Result<std::string> CheckHostPort(std::string_view hostport) {
  auto split = base::net::SplitHostPort(hostport);
  if (!split) return base::Errorf("invalid address %q: must be host:port", hostport);
  const auto& [host, port] = *split;
  std::string_view digits = port;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  int64_t value = 0;
  bool ok = !digits.empty() && AllDigits(digits) && port.front() != '-';
  for (char c : digits) {
    if (!ok) break;
    value = value * 10 + (c - '0');
    ok = value <= 65535;
  }
  if (!ok || value < 1) return base::Errorf("invalid port %q: must be 1-65535", port);
  return base::net::JoinHostPort(host, std::to_string(value));
}

base::Result<base::Duration> ParseRetention(std::string_view name, std::string_view text) {
  const std::string_view s = TrimSpace(text);
  if (s.empty()) return kDefaultClientRetention;
  base::Result<base::Duration> d = base::ParseDuration(s);
  if (!d) return base::Errorf("invalid %s %q: %w", name, s, d.error());
  if (*d < base::Duration()) return base::Errorf("invalid %s %q: must not be negative", name, s);
  return d;
}

// The debug categories flag untouched when given, else the setting.
std::string DebugCategoriesSetting(const RuntimeFlags& flags, const Getter& getter) {
  if (flags.DebugCategoriesSet || !TrimSpace(flags.DebugCategories).empty()) return flags.DebugCategories;
  return FlagOrEnvWithGetter("", "CORVANTA_DEBUG_CATEGORIES", getter);
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

}  // namespace

Getter ProcessGetter() {
  return [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
}

std::string FlagOrEnvWithGetter(std::string_view flag, const std::string& name, const Getter& getter) {
  const std::string_view f = TrimSpace(flag);
  if (!f.empty()) return std::string(f);
  return Trimmed(getter, name);
}

base::Result<bool> BoolFlagOrEnv(bool flag, const std::string& name, const Getter& getter) {
  if (flag) return true;
  const std::string value = Trimmed(getter, name);
  if (value.empty()) return false;
  const std::string lower = base::text::ToLower(value);
  if (lower == "true" || lower == "t" || lower == "1") return true;
  if (lower == "false" || lower == "f" || lower == "0") return false;
  return base::Errorf("invalid %s value %q: use true/false or 1/0", name, value);
}

std::string APNsTopicFromEnv(const Getter& getter) {
  std::string topic = Trimmed(getter, "CORVANTA_APNS_TOPIC");
  return topic.empty() ? std::string(kDefaultAPNsTopic) : topic;
}

base::Result<bool> TrayEnabledFromEnv(const Getter& getter) {
  if (Trimmed(getter, "CORVANTA_TRAY").empty()) return true;
  return BoolFlagOrEnv(false, "CORVANTA_TRAY", getter);
}

base::Result<std::string> NormalizeListenAddr(std::string_view text) {
  base::Result<AddressInput> in = ReadAddressInput(text);
  if (!in) return in.error();
  return CheckHostPort(in->hostport);
}

base::Result<std::string> ParsePublicServerURL(std::string_view text) {
  base::Result<AddressInput> in = ReadAddressInput(text);
  if (!in) return in.error();
  std::string scheme = in->scheme.empty() ? "http" : in->scheme;
  std::string hostport = in->hostport;
  if (!in->scheme.empty() && URLPort(hostport).empty()) {
    std::string host = hostport;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    hostport = base::net::JoinHostPort(host, scheme == "https" ? "443" : "80");
  }
  base::Result<std::string> checked = CheckHostPort(hostport);
  if (!checked) return checked.error();
  return scheme + "://" + *checked;
}

base::Result<base::Duration> ParseTmuxClientRetention(std::string_view text) {
  return ParseRetention("CORVANTA_TMUX_CLIENT_RETENTION", text);
}
base::Result<base::Duration> ParseHerdrClientRetention(std::string_view text) {
  return ParseRetention("CORVANTA_HERDR_CLIENT_RETENTION", text);
}
base::Result<base::Duration> ParseLuvusClientRetention(std::string_view text) {
  return ParseRetention("CORVANTA_LUVUS_CLIENT_RETENTION", text);
}
base::Result<base::Duration> ParseHcClientRetention(std::string_view text) {
  return ParseRetention("CORVANTA_HC_CLIENT_RETENTION", text);
}

base::Result<RuntimeSettings> ResolveRuntime(Getter getter, const AvailabilityCheck& term_available,
                                             const AvailabilityCheck& locale_available, const WarnFunc& warn,
                                             const RuntimeFlags& flags) {
  if (!getter) getter = ProcessGetter();
  RuntimeSettings rs;

  base::Result<applog::Level> level = applog::ParseLevel(FlagOrEnvWithGetter(flags.LogLevel, "CORVANTA_LOG_LEVEL", getter));
  if (!level) return level.error();
  rs.LogLevel = *level;
  rs.DebugCategories = applog::ParseCategories(DebugCategoriesSetting(flags, getter));
  if (!TrimSpace(getter("debug")).empty() || !TrimSpace(getter("verbose")).empty()) {
    Warn(warn, "config keys %q and %q are no longer supported and are ignored; use %q and %q", "debug", "verbose",
         "log_level", "debug_categories");
  }

  base::Result<bool> tray = TrayEnabledFromEnv(getter);
  if (!tray) return tray.error();
  rs.TrayEnabled = *tray;

  std::string addr = FlagOrEnvWithGetter(flags.Addr, "CORVANTA_ADDR", getter);
  if (addr.empty()) addr = kDefaultListenAddr;
  base::Result<std::string> listen = NormalizeListenAddr(addr);
  if (!listen) return base::Errorf("invalid listen address: %w", listen.error());
  rs.Addr = *listen;

  rs.TermEnv = FlagOrEnvWithGetter(flags.Term, "CORVANTA_TERM", getter);
  if (rs.TermEnv.empty()) rs.TermEnv = kDefaultTerm;
  rs.LangEnv = FlagOrEnvWithGetter(flags.Lang, "CORVANTA_LANG", getter);
  if (rs.LangEnv.empty()) rs.LangEnv = kDefaultLang;
  if (term_available && !term_available(rs.TermEnv)) {
    Warn(warn, "TERM=%q is not available (terminfo not found); falling back to %q", rs.TermEnv, kDefaultTerm);
    rs.TermEnv = kDefaultTerm;
  }
  if (locale_available && !locale_available(rs.LangEnv)) {
    Warn(warn, "locale %q is not available on this system; falling back to %q", rs.LangEnv, kFallbackLang);
    rs.LangEnv = kFallbackLang;
  }

  const std::string backend = getter("CORVANTA_SESSION_BACKEND");
  const std::string backends = getter("CORVANTA_SESSION_BACKENDS");
  base::Result<sessionbackend::Selection> configured =
      sessionbackend::detail::resolveForPlatform(backend, backends, sessionbackend::kPlatform);
  if (!configured) return configured.error();
  base::Result<sessionbackend::Selection> runtime = sessionbackend::ResolveRuntime(backend, backends);
  if (!runtime) return runtime.error();
  rs.SessionBackend = runtime->Default;
  rs.SessionBackends = runtime->Enabled;
  for (const std::string& name : configured->Enabled) {
    if (!runtime->Contains(name)) rs.IgnoredSessionBackends.push_back(name);
  }
  if (!rs.IgnoredSessionBackends.empty()) {
    Warn(warn, "session backend %s is turned off in this build; ignoring it in session_backends",
         JoinComma(rs.IgnoredSessionBackends));
  }

  if (runtime->Contains("tmux")) {
    base::Result<std::string> override_path = tmuxcli::BinaryOverride(getter);
    if (override_path) {
      rs.TmuxBin = *override_path;
    } else {
      Warn(warn, "%v; ignoring override and rediscovering tmux", override_path.error());
      base::Result<std::string> found = tmuxcli::Discover(getter);
      if (found) {
        rs.TmuxBin = *found;
      } else {
        Warn(warn, "tmux not found (%v); terminal sessions will be unavailable until tmux is installed",
             found.error());
      }
    }
    base::Result<std::string> socket =
        tmuxcli::ResolveSocketPath(FlagOrEnvWithGetter(flags.TmuxSocket, "CORVANTA_TMUX_SOCKET", getter), getter);
    if (!socket) return socket.error();
    rs.TmuxSocket = *socket;
  }

  using RetentionParser = base::Result<base::Duration> (*)(std::string_view);
  base::Error retention_err;
  const auto retention = [&](RetentionParser parse, const char* name, base::Duration* field) {
    if (retention_err) return;
    base::Result<base::Duration> d = parse(getter(name));
    if (d) {
      *field = *d;
    } else {
      retention_err = d.error();
    }
  };
  rs.HerdrBin = Trimmed(getter, "CORVANTA_HERDR_BIN");
  retention(ParseHerdrClientRetention, "CORVANTA_HERDR_CLIENT_RETENTION", &rs.HerdrClientRetention);
  retention(ParseTmuxClientRetention, "CORVANTA_TMUX_CLIENT_RETENTION", &rs.TmuxClientRetention);
  rs.LuvusBin = Trimmed(getter, "CORVANTA_LUVUS_BIN");
  retention(ParseLuvusClientRetention, "CORVANTA_LUVUS_CLIENT_RETENTION", &rs.LuvusClientRetention);
  rs.HcBin = Trimmed(getter, "CORVANTA_HC_BIN");
  retention(ParseHcClientRetention, "CORVANTA_HC_CLIENT_RETENTION", &rs.HcClientRetention);
  if (retention_err) return retention_err;
  rs.HcSession = Trimmed(getter, "CORVANTA_HC_SESSION");
  rs.HcSocket = Trimmed(getter, "CORVANTA_HC_SOCKET");
  rs.TrustedProxies = Trimmed(getter, "CORVANTA_TRUSTED_PROXIES");
  return rs;
}

base::Result<std::map<std::string, std::string>> ResolveServiceOverrides(Getter getter, const RuntimeFlags& flags) {
  if (!getter) getter = ProcessGetter();
  std::map<std::string, std::string> out;

  const std::string addr = FlagOrEnvWithGetter(flags.Addr, "CORVANTA_ADDR", getter);
  if (!addr.empty()) {
    base::Result<std::string> listen = NormalizeListenAddr(addr);
    if (!listen) return base::Errorf("invalid listen address: %w", listen.error());
    out["CORVANTA_ADDR"] = *listen;
  }
  for (const auto& [flag, name] : {std::pair<const std::string&, const char*>{flags.Term, "CORVANTA_TERM"},
                                   std::pair<const std::string&, const char*>{flags.Lang, "CORVANTA_LANG"}}) {
    const std::string value = FlagOrEnvWithGetter(flag, name, getter);
    if (!value.empty()) out[name] = value;
  }

  base::Result<sessionbackend::Selection> sel = sessionbackend::detail::resolveForPlatform(
      getter("CORVANTA_SESSION_BACKEND"), getter("CORVANTA_SESSION_BACKENDS"), sessionbackend::kPlatform);
  if (!sel) return sel.error();
  if (!Trimmed(getter, "CORVANTA_SESSION_BACKEND").empty()) out["CORVANTA_SESSION_BACKEND"] = sel->Default;
  if (!Trimmed(getter, "CORVANTA_SESSION_BACKENDS").empty()) out["CORVANTA_SESSION_BACKENDS"] = sel->FormatEnabled();

  if (sel->Contains("tmux")) {
    base::Result<std::string> override_path = tmuxcli::BinaryOverride(getter);
    if (!override_path) return override_path.error();
    if (!override_path->empty()) out["CORVANTA_TMUX_BIN"] = *override_path;
    const std::string socket = FlagOrEnvWithGetter(flags.TmuxSocket, "CORVANTA_TMUX_SOCKET", getter);
    if (!socket.empty()) {
      base::Result<std::string> normalized = tmuxcli::NormalizeSocketPath(socket);
      if (!normalized) return normalized.error();
      out["CORVANTA_TMUX_SOCKET"] = *normalized;
    }
  }
  for (const char* name : {"CORVANTA_HERDR_BIN", "CORVANTA_HC_BIN", "CORVANTA_HC_SESSION", "CORVANTA_HC_SOCKET"}) {
    const std::string value = Trimmed(getter, name);
    if (!value.empty()) out[name] = value;
  }

  const std::string level_text = FlagOrEnvWithGetter(flags.LogLevel, "CORVANTA_LOG_LEVEL", getter);
  if (!level_text.empty()) {
    base::Result<applog::Level> level = applog::ParseLevel(level_text);
    if (!level) return level.error();
    out["CORVANTA_LOG_LEVEL"] = std::string(level->String());
  }
  const std::string categories = DebugCategoriesSetting(flags, getter);
  if (!categories.empty() || flags.DebugCategoriesSet) {
    out["CORVANTA_DEBUG_CATEGORIES"] = JoinComma(applog::ParseCategories(categories));
  }
  return out;
}

base::Result<std::map<std::string, std::string>> BuildUpdates(std::string_view addr, std::string_view term,
                                                              std::string_view lang, std::string_view tmux_socket,
                                                              std::string_view tray) {
  std::map<std::string, std::string> out;
  if (std::string_view a = TrimSpace(addr); !a.empty()) {
    base::Result<std::string> listen = NormalizeListenAddr(a);
    if (!listen) return listen.error();
    out["CORVANTA_ADDR"] = *listen;
  }
  if (std::string_view t = TrimSpace(term); !t.empty()) out["CORVANTA_TERM"] = std::string(t);
  if (std::string_view l = TrimSpace(lang); !l.empty()) out["CORVANTA_LANG"] = std::string(l);
  if (std::string_view s = TrimSpace(tmux_socket); !s.empty()) {
    base::Result<std::string> socket = tmuxcli::NormalizeSocketPath(s);
    if (!socket) return socket.error();
    out["CORVANTA_TMUX_SOCKET"] = *socket;
  }
  if (std::string_view t = TrimSpace(tray); !t.empty()) {
    const std::string value(t);
    base::Result<bool> on = BoolFlagOrEnv(false, "CORVANTA_TRAY", [&](const std::string&) { return value; });
    if (!on) return on.error();
    out["CORVANTA_TRAY"] = *on ? "true" : "false";
  }
  return out;
}

base::Result<sessionbackend::Selection> ResolveSessionBackendUpdates(
    const SettingsMap& current, const std::map<std::string, std::string>& updates) {
  for (const char* toml_key : {"session_backend", "session_backends"}) {
    if (updates.count(toml_key) > 0) {
      return base::Errorf("config updates require canonical key %s", detail::envNameForTOMLKey(toml_key));
    }
  }
  const auto pick = [&](const std::string& name) -> std::string {
    if (auto it = updates.find(name); it != updates.end()) return it->second;
    if (auto it = current.find(name); it != current.end()) return it->second;
    return "";
  };
  return sessionbackend::detail::resolveForPlatform(pick("CORVANTA_SESSION_BACKEND"),
                                                    pick("CORVANTA_SESSION_BACKENDS"), sessionbackend::kPlatform);
}

}  // namespace corvanta::config
