// Reading and writing the settings file through toml++.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

#include <toml++/toml.h>

#include "base/format/format.h"
#include "base/fs/fs.h"
#include "base/path/path.h"
#include "base/text/text.h"
#include "server/internal/config/config.h"
#include "server/internal/config/internal.h"

namespace corvanta::config {

namespace detail {
std::function<void()> while_locked_hook;
}  // namespace detail

namespace {

constexpr std::string_view kClaudeTable = "claude_desktop_code";
constexpr std::string_view kClaudeEnv = "CORVANTA_CLAUDE_DESKTOP_CODE_ENABLED";
constexpr std::string_view kAgentBinPrefix = "CORVANTA_AGENT_BIN.";

// Closes a descriptor on every return path.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Steps shared by every read and write: the path must be a regular file (not
// a link) of at most kMaxFileBytes, and the same file once opened.
base::Result<std::string> ReadRaw(const std::string& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return base::PathErr("lstat", path, errno);
  if (!S_ISREG(seen.st_mode)) return base::Errorf("read config %s: not a regular file", path);

  FdCloser fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  const auto not_regular = [&] {
    return base::Errorf("read config %s: file exceeds %d bytes or is not regular", path, kMaxFileBytes);
  };
  if (fd.fd < 0) {
    // A link swapped in after the check.
    if (errno == ELOOP) return not_regular();
    return base::PathErr("open", path, errno);
  }
  struct stat opened {};
  if (::fstat(fd.fd, &opened) != 0) return base::PathErr("stat", path, errno);
  if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
      opened.st_size > kMaxFileBytes) {
    return not_regular();
  }

  std::string data(static_cast<size_t>(kMaxFileBytes) + 1, '\0');
  size_t used = 0;
  while (used < data.size()) {
    ssize_t n = ::read(fd.fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("read", path, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > static_cast<size_t>(kMaxFileBytes)) {
    return base::Errorf("read config %s: file exceeds %d bytes", path, kMaxFileBytes);
  }
  data.resize(used);
  return data;
}

// Parses TOML text; a parse failure becomes a plain error with its position.
base::Result<toml::table> ParseTOML(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    return base::New(base::Sprintf("%s (line %d, column %d)", std::string(e.description()), at.line, at.column));
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

// The raw file parsed for a write.
base::Result<toml::table> LoadTree(const std::string& path) {
  base::Result<std::string> raw = ReadRaw(path);
  if (!raw) return raw.error();
  base::Result<toml::table> tree = ParseTOML(*raw);
  if (!tree) return base::Errorf("parse config %s: %w", path, tree.error());
  return tree;
}

std::string_view TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "none";
  }
}

// The shortest decimal that reads back as the same number, never with an
// exponent.
std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

base::Result<std::string> ValueText(const toml::node& node) {
  if (auto b = node.as_boolean()) return std::string(b->get() ? "true" : "false");
  if (auto i = node.as_integer()) return std::to_string(i->get());
  if (auto f = node.as_floating_point()) return FloatText(f->get());
  if (auto s = node.as_string()) {
    const std::string& text = s->get();
    if (text.find_first_of("\r\n") != std::string::npos) {
      return base::New("newlines are not allowed in config values");
    }
    return std::string(base::text::TrimSpace(text));
  }
  return base::Errorf("unsupported value type %s (use string, bool, or number)", TypeName(node));
}

base::Result<std::string> JoinCategories(const toml::array& items) {
  std::string joined;
  bool first = true;
  for (const toml::node& item : items) {
    auto s = item.as_string();
    if (!s) return base::Errorf("unsupported array item type %s (use strings)", TypeName(item));
    if (s->get().find_first_of("\r\n,") != std::string::npos) {
      return base::New("array items must not contain newlines or commas");
    }
    if (!first) joined += ",";
    first = false;
    joined += base::text::TrimSpace(s->get());
  }
  return joined;
}

base::Error ReadClaudeTable(const toml::node& node, SettingsMap& out) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return base::New("claude_desktop_code must be a table");
  for (const auto& [key, value] : *table) {
    if (key.str() != "enabled") return base::New("unknown claude_desktop_code setting");
    base::Result<std::string> text = ValueText(value);
    if (!text) return base::New("invalid claude_desktop_code.enabled");
    out[std::string(kClaudeEnv)] = *text;
  }
  return {};
}

base::Error ReadAgentBins(const std::string& path, const std::string& root_key, const toml::node& node,
                          SettingsMap& out) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return base::Errorf("read config %s: key %q: expected table", path, root_key);
  for (const auto& [k, value] : *table) {
    const std::string key(k.str());
    base::Error err = internal::CheckReadKeyCase(key);
    base::Result<std::string> text = err ? base::Result<std::string>(err) : ValueText(value);
    if (!text) return base::Errorf("read config %s: key %q.%q: %w", path, root_key, key, text.error());
    out[std::string(kAgentBinPrefix) + key] = *text;
  }
  return {};
}

// Serialises writers of this process first, then of every process through
// an advisory lock on "<path>.lock" (opened close-on-exec, so no child ever
// holds it).
base::Error WithWriteLock(const std::string& path, const std::function<base::Error()>& op) {
  static std::mutex* write_mu = new std::mutex();
  std::lock_guard<std::mutex> guard(*write_mu);
  base::fs::FileLock lock(path + ".lock");
  if (base::Error err = lock.Lock()) {
    const base::PathError* pe = base::As<base::PathError>(err);
    if (pe != nullptr && pe->op() == "open") return base::Errorf("open config lock: %w", err);
    return base::Errorf("lock config: %w", err);
  }
  if (detail::while_locked_hook) detail::while_locked_hook();
  base::Error err = op();
  lock.Unlock();
  return err;
}

std::string Render(const toml::table& tree) {
  constexpr toml::format_flags kFlags = toml::format_flags::allow_unicode_strings |
                                        toml::format_flags::allow_binary_integers |
                                        toml::format_flags::allow_octal_integers |
                                        toml::format_flags::allow_hexadecimal_integers;
  std::ostringstream out;
  out << toml::toml_formatter(tree, kFlags);
  std::string text = out.str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// Renders the tree into a temporary file beside `path`, runs `check` on it and
// renames it over `path`.
base::Error ReplaceFile(const std::string& path, const toml::table& tree,
                        const std::function<base::Error(const std::string&)>& check) {
  std::string text;
  try {
    text = Render(tree);
  } catch (const std::exception& e) {
    return base::Errorf("render config %s: %w", path, base::New(e.what()));
  }
  base::fs::WriteOptions options;
  options.check = [&](const std::string& temp) -> base::Error {
    if (base::Error err = check(temp)) return base::Errorf("validate rendered config: %w", err);
    return {};
  };
  if (base::Error err = base::fs::WriteFileAtomic(path, text, 0600, options)) return err;

  // The new file is in place; a lost directory entry on a crash is still
  // worth reporting.
  const std::string dir = base::path::Dir(path);
  FdCloser fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd < 0) return base::Errorf("sync config directory: %w", base::PathErr("open", dir, errno));
  if (::fsync(fd.fd) != 0) return base::Errorf("sync config directory: %w", base::PathErr("sync", dir, errno));
  return {};
}

}  // namespace

namespace internal {

bool ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace internal

base::Error EnsureFile(const std::string& path) {
  if (base::Error err = base::fs::MkdirAllPrivate(base::path::Dir(path))) return err;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return base::PathErr("open", path, errno);
  }
  ::close(fd);
  return {};
}

base::Result<SettingsMap> Read(const std::string& path) {
  base::Result<std::string> raw = ReadRaw(path);
  if (!raw) return raw.error();
  base::Result<toml::table> tree = ParseTOML(*raw);
  if (!tree) return base::Errorf("read config %s: %w", path, tree.error());

  SettingsMap out;
  for (const auto& [k, value] : *tree) {
    const std::string key(k.str());
    if (key == "token") continue;
    if (base::Error err = internal::CheckReadKeyCase(key)) return base::Errorf("read config %s: %w", path, err);
    if (key == kClaudeTable) {
      if (base::Error err = ReadClaudeTable(value, out)) return err;
    } else if (key == "debug_categories" && value.is_array()) {
      base::Result<std::string> joined = JoinCategories(*value.as_array());
      if (!joined) return base::Errorf("read config %s: key %q: %w", path, key, joined.error());
      out["CORVANTA_DEBUG_CATEGORIES"] = *joined;
    } else if (key == "agent_bins") {
      if (base::Error err = ReadAgentBins(path, key, value, out)) return err;
    } else {
      base::Result<std::string> text = ValueText(value);
      if (!text) return base::Errorf("read config %s: key %q: %w", path, key, text.error());
      out[detail::envNameForTOMLKey(key)] = *text;
    }
  }
  return out;
}

base::Error WriteKey(const std::string& path, std::string_view key, std::string_view value) {
  return WriteKeys(path, {{std::string(key), std::string(value)}});
}

base::Error WriteKeys(const std::string& path, const std::map<std::string, std::string>& updates) {
  if (path.empty()) return base::New("config path is empty");
  for (const auto& [key, value] : updates) {
    if (base::Error err = ValidateEntry(key, value)) return err;
  }
  return WithWriteLock(path, [&]() -> base::Error {
    base::Result<toml::table> tree = LoadTree(path);
    if (!tree) return tree.error();
    tree->erase("token");
    for (const auto& [key, value] : updates) {
      const std::string trimmed(base::text::TrimSpace(value));
      if (key == kClaudeEnv) {
        bool enabled = false;
        if (!internal::ParseBool(trimmed, &enabled)) return base::New("invalid claude_desktop_code.enabled");
        toml::table claude;
        claude.insert("enabled", enabled);
        tree->insert_or_assign(kClaudeTable, std::move(claude));
      } else {
        tree->insert_or_assign(TOMLKey(key), trimmed);
      }
    }
    return ReplaceFile(path, *tree, [&](const std::string& temp) -> base::Error {
      base::Result<SettingsMap> back = Read(temp);
      if (!back) return back.error();
      for (const auto& [key, value] : updates) {
        auto it = back->find(key);
        const std::string got = it == back->end() ? "" : it->second;
        if (it == back->end() || got != base::text::TrimSpace(value)) {
          return base::Errorf("%s=%q, want %q", key, got, value);
        }
      }
      return {};
    });
  });
}

base::Error DeleteKeys(const std::string& path, const std::vector<std::string>& keys) {
  if (path.empty()) return base::New("config path is empty");
  for (const std::string& key : keys) {
    if (base::Error err = detail::validateKey(key)) return err;
  }
  return WithWriteLock(path, [&]() -> base::Error {
    base::Result<toml::table> tree = LoadTree(path);
    if (!tree) return tree.error();
    bool removed = false;
    for (const std::string& key : keys) {
      const std::string toml_key = key == kClaudeEnv ? std::string(kClaudeTable) : TOMLKey(key);
      removed = tree->erase(toml_key) > 0 || removed;
    }
    if (!removed) return {};
    return ReplaceFile(path, *tree, [&](const std::string& temp) -> base::Error {
      base::Result<SettingsMap> back = Read(temp);
      if (!back) return back.error();
      for (const std::string& key : keys) {
        if (back->count(key) > 0) return base::Errorf("%s remains", key);
      }
      return {};
    });
  });
}

base::Result<bool> RemoveLegacyRootToken(const std::string& path) {
  if (path.empty()) return base::New("config path is empty");
  bool removed = false;
  base::Error err = WithWriteLock(path, [&]() -> base::Error {
    base::Result<toml::table> tree = LoadTree(path);
    if (!tree) return tree.error();
    if (tree->erase("token") == 0) return {};
    base::Error replaced = ReplaceFile(path, *tree, [&](const std::string& temp) -> base::Error {
      base::Result<SettingsMap> back = Read(temp);
      if (!back) return back.error();
      base::Result<toml::table> fresh = LoadTree(temp);
      if (!fresh) return fresh.error();
      if (back->count("CORVANTA_TOKEN") > 0 || fresh->contains("token")) return base::New("legacy root token remains");
      return {};
    });
    removed = !replaced;
    return replaced;
  });
  if (err) return err;
  return removed;
}

}  // namespace corvanta::config
