#include "server/internal/sessiondefaultcwd/store.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/format/format.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/path/path.h"
#include "base/text/text.h"

namespace corvanta::sessiondefaultcwd {

namespace {

constexpr std::string_view kManual = "manual";
constexpr std::string_view kAutomatic = "automatic";

bool validKeyField(std::string_view v) {
  if (v.empty() || base::text::TrimSpace(v) != v) return false;
  for (size_t i = 0; i < v.size();) {
    auto d = base::text::DecodeRune(v.substr(i));
    bool decoded = d.size > 1 || d.rune != base::text::kRuneError;
    if (decoded && (d.rune < 0x20 || d.rune == 0x7f || (d.rune >= 0x80 && d.rune <= 0x9f))) return false;
    i += d.size;
  }
  return true;
}

bool validCWD(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view writeStepText(base::fs::WriteStep step) {
  using base::fs::WriteStep;
  switch (step) {
    case WriteStep::kCreateTemp:
      return "sessiondefaultcwd: create temp: %w";
    case WriteStep::kChmodTemp:
      return "sessiondefaultcwd: chmod temp: %w";
    case WriteStep::kWriteTemp:
      return "sessiondefaultcwd: write temp: %w";
    case WriteStep::kSyncTemp:
      return "sessiondefaultcwd: sync temp: %w";
    case WriteStep::kCloseTemp:
      return "sessiondefaultcwd: close temp: %w";
    case WriteStep::kRename:
      return "sessiondefaultcwd: replace store: %w";
    case WriteStep::kSyncDir:
      return "sessiondefaultcwd: sync state dir: %w";
    case WriteStep::kCheck:  // no check is asked for
      break;
  }
  return "sessiondefaultcwd: %w";
}

base::Error decodeError(base::Error cause) { return base::Errorf("sessiondefaultcwd: decode store: %w", cause); }

}  // namespace

bool Key::valid() const { return validKeyField(BackendInstanceID) && validKeyField(SessionID); }

Store::Store(std::string path)
    : path_(std::move(path)), values_(std::make_shared<const Values>()) {}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& raw_path) {
  const std::string path(base::text::TrimSpace(raw_path));
  if (path.empty()) return base::New("sessiondefaultcwd: store path is empty");
  std::unique_ptr<Store> store(new Store(path));
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return store;
    return base::Errorf("sessiondefaultcwd: stat store: %w", base::PathErr("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return base::Errorf("sessiondefaultcwd: store path %s must not be a symlink", path);
  if (!S_ISREG(st.st_mode)) return base::Errorf("sessiondefaultcwd: store path %s must be a regular file", path);
  if (st.st_size > static_cast<off_t>(kMaxStoreBytes)) {
    return base::Errorf("sessiondefaultcwd: store exceeds %d bytes", kMaxStoreBytes);
  }
  auto bytes = base::fs::ReadRegularFileLimited(path, kMaxStoreBytes);
  if (!bytes.ok()) return base::Errorf("sessiondefaultcwd: read store: %w", bytes.error());
  if (base::text::TrimSpace(*bytes).empty()) return store;

  auto doc = base::json::Parse(*bytes, {0, base::json::kDefaultMaxDepth, true});
  if (!doc.ok()) {
    auto* syn = base::As<base::json::SyntaxError>(doc.error());
    if (syn && syn->Message().find("after top-level value") != std::string::npos) {
      return base::New("sessiondefaultcwd: decode store: trailing data");
    }
    return decodeError(doc.error());
  }
  if (!doc->IsObject()) return decodeError(base::New("json: cannot unmarshal value into store file"));
  base::json::ObjectReader file(*doc, {}, {.disallow_unknown = true, .fold_case = true});
  int64_t version = 0;
  file.Int64("version", &version);
  const base::json::Value* entries = file.Get("entries");
  if (base::Error err = file.Finish()) return decodeError(err);
  std::vector<std::pair<Key, storedValue>> decoded;
  if (entries && !entries->IsNull()) {
    if (!entries->IsArray()) return decodeError(base::New("json: cannot unmarshal value into field \"entries\""));
    for (const auto& item : entries->Items()) {
      if (!item.IsObject()) return decodeError(base::New("json: cannot unmarshal value into store entry"));
      base::json::ObjectReader r(item, {}, {.disallow_unknown = true, .fold_case = true});
      Key key;
      storedValue value;
      r.String("backend_instance_id", &key.BackendInstanceID)
          .String("session_id", &key.SessionID)
          .String("cwd", &value.CWD)
          .String("source", &value.Source);
      if (base::Error err = r.Finish()) return decodeError(err);
      decoded.emplace_back(std::move(key), std::move(value));
    }
  }
  if (version != 1 && version != 2) return base::Errorf("sessiondefaultcwd: unsupported store version %d", version);

  Values values;
  for (size_t i = 0; i < decoded.size(); ++i) {
    auto& [key, value] = decoded[i];
    if (!key.valid()) {
      return base::Errorf("sessiondefaultcwd: entries[%d]: key requires backend_instance_id and session_id", i);
    }
    value.CWD = std::string(base::text::TrimSpace(value.CWD));
    if (!validCWD(value.CWD)) return base::Errorf("sessiondefaultcwd: entries[%d]: invalid cwd", i);
    if (values.count(key)) return base::Errorf("sessiondefaultcwd: entries[%d]: duplicate key", i);
    if (version == 1) {
      if (!value.Source.empty()) return base::Errorf("sessiondefaultcwd: entries[%d]: unexpected source in version 1", i);
      value.Source = std::string(kManual);
    } else if (value.Source != kManual && value.Source != kAutomatic) {
      return base::Errorf("sessiondefaultcwd: entries[%d]: invalid source", i);
    }
    values.emplace(key, value);
  }
  store->values_ = std::make_shared<const Values>(std::move(values));
  return store;
}

std::optional<std::string> Store::Get(const Key& key) const {
  if (!key.valid()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = values_->find(key);
  if (it == values_->end()) return std::nullopt;
  return it->second.CWD;
}

base::Result<bool> Store::Set(const Key& key, const std::string& cwd) { return set(key, cwd, std::string(kManual)); }

base::Result<bool> Store::SetAutomatic(const Key& key, const std::string& cwd) {
  return set(key, cwd, std::string(kAutomatic));
}

base::Result<bool> Store::set(const Key& key, const std::string& raw_cwd, const std::string& source) {
  if (!key.valid()) return base::New("sessiondefaultcwd: key requires backend_instance_id and session_id");
  const std::string cwd(base::text::TrimSpace(raw_cwd));
  if (cwd.empty()) return base::New("sessiondefaultcwd: cwd is empty");
  if (!validCWD(cwd)) return base::New("sessiondefaultcwd: cwd contains control characters");
  std::lock_guard lock(mu_);
  if (source == kAutomatic) {
    if (auto it = values_->find(key); it != values_->end()) {
      if (it->second.Source == kManual) return false;
      if (it->second.CWD == cwd) return false;
    }
  }
  auto next = std::make_shared<Values>(*values_);
  (*next)[key] = storedValue{cwd, source};
  bool replaced = false;
  base::Error err = persistLocked(*next, &replaced);
  if (err && !replaced) return err;
  values_ = std::move(next);
  if (err) return base::Errorf("%w: %v", ErrDurabilityUnconfirmed, err);
  return true;
}

base::Error Store::persistLocked(const Values& values, bool* replaced) {
  *replaced = false;
  base::json::WriteOptions opts;
  opts.escape_html = false;
  base::json::Writer w(opts);
  w.BeginObject().Key("version").Int(2).Key("entries").BeginArray();
  for (const auto& [key, value] : values) {
    w.BeginObject()
        .Key("backend_instance_id").String(key.BackendInstanceID)
        .Key("session_id").String(key.SessionID)
        .Key("cwd").String(value.CWD)
        .Key("source").String(value.Source)
        .EndObject();
  }
  w.EndArray().EndObject();
  auto encoded = std::move(w).Finish();
  if (!encoded.ok()) return base::Errorf("sessiondefaultcwd: encode store: %w", encoded.error());
  std::string data = *encoded + "\n";
  if (data.size() > kMaxStoreBytes) return base::Errorf("sessiondefaultcwd: store exceeds %d bytes", kMaxStoreBytes);
  if (base::Error err = base::fs::MkdirAll(base::path::Dir(path_), 0700)) {
    return base::Errorf("sessiondefaultcwd: create state dir: %w", err);
  }
  base::fs::WriteOptions write_opts;
  write_opts.temp_pattern = ".session-default-cwd-*.tmp";
  write_opts.sync_dir = syncDir_;
  write_opts.report_directory_sync_error = true;
  base::Error err = base::fs::WriteFileAtomic(path_, data, 0600, write_opts);
  if (!err) {
    *replaced = true;
    return {};
  }
  const auto* failed = base::As<base::fs::WriteError>(err);
  if (!failed) return base::Errorf("sessiondefaultcwd: %w", err);
  *replaced = failed->replaced();
  return base::Errorf(writeStepText(failed->step()), failed->cause());
}

}  // namespace corvanta::sessiondefaultcwd
