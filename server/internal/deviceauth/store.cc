#include "server/internal/deviceauth/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>

#include "base/format/format.h"
#include "base/json/json.h"
#include "base/path/path.h"
#include "base/text/text.h"
#include "server/internal/deviceauth/identity.h"

namespace corvanta::deviceauth {
namespace detail {

std::function<void(base::fs::WriteOptions&)> write_options_hook;

namespace {

using base::json::ObjectReader;
using base::json::Value;

constexpr ObjectReader::Options kStrict{.disallow_unknown = true, .fold_case = true};

// --- strict decoding ---------------------------------------------------------

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case base::json::Kind::kNull:
      return "null";
    case base::json::Kind::kBool:
      return "bool";
    case base::json::Kind::kNumber:
      return "number";
    case base::json::Kind::kString:
      return "string";
    case base::json::Kind::kArray:
      return "array";
    case base::json::Kind::kObject:
      return "object";
  }
  return "value";
}

base::Error TypeError(const Value& v, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal %s into field %q of type %s", KindName(v), field, type);
}

// Exactly one JSON value, then only white space, as a stream decoder sees
// it: a second value is "trailing JSON value", malformed trailing text the
// decoder's own error.
base::Result<Value> decodeStrictJSON(std::string_view text) {
  base::json::ParseOptions options;
  options.max_bytes = 0;
  size_t end = 0;
  base::Result<Value> v = base::json::ParseFirst(text, &end, options);
  if (!v) return v;
  const std::string_view rest = text.substr(end);
  if (base::text::TrimSpace(rest).empty()) return v;
  base::Result<Value> second = base::json::ParseFirst(rest, nullptr, options);
  if (!second) return second.error();
  return base::New("trailing JSON value");
}

// A time member: RFC 3339 text. A time with a numeric offset keeps it as a
// fixed zone, also a zero one, so that only "Z" reads as UTC itself.
base::Error readTime(const Value* v, std::string_view field, base::Time* out) {
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return TypeError(*v, field, "time");
  const std::string& text = v->AsString();
  base::Result<base::Time> t = base::ParseRFC3339Nano(text);
  if (!t) return t.error();
  *out = *t;
  if (!text.empty() && text.back() != 'Z' && text.back() != 'z' && t->zone() == base::Time::Zone::kUTC) {
    *out = base::Time::InFixedZone(t->UnixSeconds(), t->Nanosecond(), 0);
  }
  return {};
}

// The members each store version has.
struct Shape {
  bool devices_any = false;     // device records not read (version 1)
  bool legacy_devices = false;  // "legacy_devices" present (versions 4, 5)
  bool preferences = false;     // "notification_preferences" present (versions 5 to 8)
  bool session_name = false;    // preferences carry "session_name" (versions 5 to 7)
  bool push = false;            // device records carry "push" (versions 5 to 8)
  bool push_route = false;      // push carries "apns_environment", "apns_topic" (versions 7, 8)
  bool push_language = false;   // push carries "language" (version 8)
};

Shape ShapeOf(int64_t version) {
  Shape s;
  s.devices_any = version == 1;
  s.legacy_devices = version == 4 || version == 5;
  s.preferences = version >= 5;
  s.session_name = version >= 5 && version <= 7;
  s.push = version >= 5;
  s.push_route = version >= 7;
  s.push_language = version >= 8;
  return s;
}

template <class T, class F>
base::Error readMap(const Value* v, std::string_view field, std::optional<std::map<std::string, T>>* out, F decode) {
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsObject()) return TypeError(*v, field, "map");
  std::map<std::string, T> m;
  for (const base::json::Member& member : v->Members()) {
    T item{};
    if (base::Error err = decode(member.value, &item)) return err;
    m[member.key] = std::move(item);
  }
  *out = std::move(m);
  return {};
}

base::Error decodeCode(const Value& v, pairingCodeRecord* out) {
  ObjectReader r(v, {}, kStrict);
  const Value* expires = r.Get("expires_at");
  if (base::Error err = r.Finish()) return err;
  return readTime(expires, "expires_at", &out->ExpiresAt);
}

base::Error decodePush(const Value& v, const Shape& shape, PushRegistration* out) {
  ObjectReader r(v, {}, kStrict);
  std::string token;
  r.String("platform", &out->Platform).String("token", &token);
  const Value* updated = r.Get("updated_at");
  if (shape.push_route) r.String("apns_environment", &out->APNsEnvironment).String("apns_topic", &out->APNsTopic);
  if (shape.push_language) r.String("language", &out->Language);
  if (base::Error err = r.Finish()) return err;
  out->Token = PushToken(std::move(token));
  return readTime(updated, "updated_at", &out->UpdatedAt);
}

base::Error decodeDevice(const Value& v, const Shape& shape, deviceRecord* out) {
  ObjectReader r(v, {}, kStrict);
  r.String("public_key", &out->PublicKey).String("label", &out->Label);
  const Value* issued = r.Get("issued_at");
  const Value* last = r.Get("last_seen_at");
  r.String("source", &out->Source);
  const Value* push = shape.push ? r.Get("push") : nullptr;
  if (base::Error err = r.Finish()) return err;
  if (base::Error err = readTime(issued, "issued_at", &out->IssuedAt)) return err;
  if (last != nullptr && !last->IsNull()) {
    base::Time t;
    if (base::Error err = readTime(last, "last_seen_at", &t)) return err;
    out->LastSeenAt = t;
  }
  if (push != nullptr && !push->IsNull()) {
    PushRegistration reg;
    if (base::Error err = decodePush(*push, shape, &reg)) return err;
    out->Push = std::move(reg);
  }
  return {};
}

base::Error decodePreferences(const Value& v, const Shape& shape, NotificationPreferences* out) {
  ObjectReader r(v, {}, kStrict);
  r.String("schema_version", &out->SchemaVersion).Bool("enabled", &out->Enabled);
  const Value* categories = r.Get("categories");
  const Value* fields = r.Get("fields");
  if (base::Error err = r.Finish()) return err;
  if (categories != nullptr) {
    ObjectReader c(*categories, {}, kStrict);
    c.Bool("approval_required", &out->Categories.ApprovalRequired)
        .Bool("task_complete", &out->Categories.TaskComplete)
        .Bool("error", &out->Categories.Error)
        .Bool("session_ended", &out->Categories.SessionEnded);
    if (base::Error err = c.Finish()) return err;
  }
  if (fields != nullptr) {
    ObjectReader f(*fields, {}, kStrict);
    bool session_name = false;  // dropped: the switch no longer exists
    f.Bool("agent_kind", &out->Fields.AgentKind).Bool("project", &out->Fields.Project).Bool("summary", &out->Fields.Summary);
    if (shape.session_name) f.Bool("session_name", &session_name);
    if (base::Error err = f.Finish()) return err;
  }
  return {};
}

// What Go-style decoding into a zero record starts from: every switch off
// and no schema, so that a missing member is caught by validation.
NotificationPreferences ZeroPreferences() {
  NotificationPreferences p;
  p.SchemaVersion.clear();
  p.Enabled = false;
  p.Categories = {false, false, false, false};
  p.Fields = {false, false, false};
  return p;
}

// Decodes a whole file strictly in the shape of `version`.
base::Error decodeSnapshot(std::string_view text, int64_t version, snapshot* out) {
  base::Result<Value> root = decodeStrictJSON(text);
  if (!root) return root.error();
  const Shape shape = ShapeOf(version);
  ObjectReader r(*root, {}, kStrict);
  r.Int64("version", &out->Version).String("server_fingerprint", &out->ServerFingerprint);
  const Value* codes = r.Get("pairing_codes");
  const Value* devices = r.Get("devices");
  if (shape.legacy_devices) r.Get("legacy_devices");
  const Value* preferences = shape.preferences ? r.Get("notification_preferences") : nullptr;
  if (base::Error err = r.Finish()) return err;
  if (base::Error err = readMap(codes, "pairing_codes", &out->PairingCodes, decodeCode)) return err;
  if (shape.devices_any) {
    // Version 1 device records are dropped unread; only the map must be one.
    if (devices != nullptr && !devices->IsNull() && !devices->IsObject()) return TypeError(*devices, "devices", "map");
  } else {
    auto decode = [&](const Value& v, deviceRecord* d) { return decodeDevice(v, shape, d); };
    if (base::Error err = readMap(devices, "devices", &out->Devices, decode)) return err;
  }
  out->Preferences = ZeroPreferences();
  if (preferences != nullptr && !preferences->IsNull()) {
    if (base::Error err = decodePreferences(*preferences, shape, &out->Preferences)) return err;
  }
  return {};
}

// Brings a decoded older version to version 8.
void convert(int64_t version, snapshot* s) {
  if (version == 1) s->Devices.emplace();
  if (version <= 4) s->Preferences = NotificationPreferences();
  if ((version == 5 || version == 6) && s->Devices) {
    const std::string topic = DefaultAPNsTopic();
    for (auto& [id, device] : *s->Devices) {
      if (device.Push && device.Push->Platform == kPushPlatformAPNs) {
        device.Push->APNsEnvironment = kAPNsProduction;
        device.Push->APNsTopic = topic;
      }
    }
  }
  s->Version = kStoreVersion;
}

base::Error corrupt(std::string_view what) { return base::Errorf("%w: %s", ErrCorruptStore, what); }

base::Error decodeFailure(const base::Error& err) { return base::Errorf("%w: decode: %v", ErrCorruptStore, err); }

// The file's bytes; nullopt when there is no file.
base::Result<std::optional<std::string>> readSnapshotBytes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Errorf("stat store: %w", base::PathErr("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("%w: store is not a regular file", ErrCorruptStore);
  base::Result<std::string> bytes = base::fs::ReadRegularFileLimited(path, std::numeric_limits<int64_t>::max());
  if (!bytes) return base::Errorf("read store: %w", bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

bool validTimeAfterOrAt(const std::optional<base::Time>& last, const base::Time& issued) {
  return !last || (!last->IsZero() && !last->Before(issued));
}

bool validDevice(const std::string& id, const deviceRecord& d) {
  if (!validOpaque32(id)) return false;
  base::Result<ParsedPublicKey> key = parseDevicePublicKey(d.PublicKey);
  if (!key || key->device_id != id) return false;
  return validDeviceLabel(d.Label) && !d.IssuedAt.IsZero() && validTimeAfterOrAt(d.LastSeenAt, d.IssuedAt) &&
         (d.Source == kSourcePairing || d.Source == kSourceMigration) && (!d.Push || d.Push->Valid());
}

void writePush(base::json::Writer& w, const PushRegistration& p) {
  w.BeginObject();
  w.Key("platform").String(p.Platform);
  w.Key("token").String(p.Token.Reveal());
  w.Key("updated_at").Time(p.UpdatedAt);
  if (!p.APNsEnvironment.empty()) w.Key("apns_environment").String(p.APNsEnvironment);
  if (!p.APNsTopic.empty()) w.Key("apns_topic").String(p.APNsTopic);
  if (!p.Language.empty()) w.Key("language").String(p.Language);
  w.EndObject();
}

// Prepares each write: the temporary name pattern, a reported directory
// flush, and the test seam.
base::fs::WriteOptions writeOptions() {
  base::fs::WriteOptions options;
  options.temp_pattern = ".pairing-auth-*.json";
  options.report_directory_sync_error = true;
  if (write_options_hook) write_options_hook(options);
  return options;
}

std::string_view writeStepFormat(base::fs::WriteStep step) {
  using base::fs::WriteStep;
  switch (step) {
    case WriteStep::kCreateTemp:
      return "create store temp: %w";
    case WriteStep::kChmodTemp:
      return "chmod store temp: %w";
    case WriteStep::kWriteTemp:
    case WriteStep::kCheck:
      return "write store temp: %w";
    case WriteStep::kSyncTemp:
      return "sync store temp: %w";
    case WriteStep::kCloseTemp:
      return "close store temp: %w";
    case WriteStep::kRename:
    case WriteStep::kSyncDir:
      break;
  }
  return "replace store: %w";
}

// Walks the whole cause tree for a committed persistError.
bool committedIn(const base::Error& err) {
  if (!err) return false;
  if (auto* p = dynamic_cast<const persistError*>(err.node()); p != nullptr && p->committed()) return true;
  for (const base::Error& cause : err.node()->Causes()) {
    if (committedIn(cause)) return true;
  }
  return false;
}

}  // namespace

snapshot emptySnapshot(const std::string& fingerprint) {
  snapshot s;
  s.Version = kStoreVersion;
  s.ServerFingerprint = fingerprint;
  s.PairingCodes.emplace();
  s.Devices.emplace();
  return s;
}

std::string persistError::Message() const { return err_ ? err_.Message() : ErrCommittedDurabilityUnknown.Message(); }

std::vector<base::Error> persistError::Causes() const {
  if (!err_) return {};
  return {err_};
}

base::Error newPersistError(base::Error err, bool committed) {
  return base::Error(std::make_shared<persistError>(std::move(err), committed));
}

base::Error ensureStateDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Errorf("state parent is not a directory: %s", dir);
    const unsigned mode = st.st_mode & 0777;
    if (mode != 0700) return base::Errorf("%w: %s mode %o", ErrStateDirPermissions, dir, mode);
    return {};
  }
  if (errno != ENOENT) return base::Errorf("stat state parent: %w", base::PathErr("stat", dir, errno));
  if (base::Error err = base::fs::MkdirAll(base::path::Dir(dir), 0700)) return base::Errorf("create state parent: %w", err);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("create state parent: %w", base::PathErr("mkdir", dir, errno));
  }
  // The file-creation mask may have narrowed less than 0700 asks for.
  if (::chmod(dir.c_str(), 0700) != 0) return base::Errorf("chmod state parent: %w", base::PathErr("chmod", dir, errno));
  return {};
}

base::Result<readResult> readSnapshotForUpgrade(const std::string& path, const std::string& fingerprint, bool check) {
  base::Result<std::optional<std::string>> bytes = readSnapshotBytes(path);
  if (!bytes) return bytes.error();
  readResult out;
  if (!*bytes) return out;
  out.exists = true;
  const std::string& text = **bytes;

  // Only the version decides the shape; everything else is read strictly in it.
  base::Result<Value> probe = base::json::Parse(text, {.max_bytes = 0, .reject_duplicates = false});
  if (!probe) return decodeFailure(probe.error());
  int64_t version = 0;
  ObjectReader r(*probe);
  r.Int64("version", &version);
  if (base::Error err = r.Finish()) return decodeFailure(err);

  switch (version) {
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case kStoreVersion:
      break;
    default:
      return base::Errorf("%w: version %d", ErrUnsupportedStoreVersion, version);
  }
  if (base::Error err = decodeSnapshot(text, version, &out.content)) return decodeFailure(err);
  if (version != kStoreVersion) {
    convert(version, &out.content);
    out.upgraded = true;
  }
  if (base::Error err = validateSnapshot(fingerprint, check, out.content)) return err;
  return out;
}

base::Result<readResult> readSnapshot(const std::string& path, const std::string& fingerprint, bool check) {
  base::Result<std::optional<std::string>> bytes = readSnapshotBytes(path);
  if (!bytes) return bytes.error();
  readResult out;
  if (!*bytes) return out;
  out.exists = true;
  if (base::Error err = decodeSnapshot(**bytes, kStoreVersion, &out.content)) return decodeFailure(err);
  if (base::Error err = validateSnapshot(fingerprint, check, out.content)) return err;
  return out;
}

base::Error validateSnapshot(const std::string& fingerprint, bool check, const snapshot& s) {
  if (s.Version != kStoreVersion) return base::Errorf("%w: version %d", ErrUnsupportedStoreVersion, s.Version);
  if (!validFingerprint(s.ServerFingerprint)) return corrupt("invalid server fingerprint");
  if (check && s.ServerFingerprint != fingerprint) {
    return base::Errorf("%w: stored %s expected %s", ErrServerFingerprintMismatch, s.ServerFingerprint, fingerprint);
  }
  if (!s.PairingCodes || !s.Devices || !s.Preferences.Valid()) return corrupt("null record map");
  for (const auto& [digest, code] : *s.PairingCodes) {
    if (!validDigest(digest) || code.ExpiresAt.IsZero()) return corrupt("invalid pairing code record");
  }
  for (const auto& [id, device] : *s.Devices) {
    if (!validDevice(id, device)) return corrupt("invalid device record");
  }
  std::set<std::string> tokens;
  for (const auto& [id, device] : *s.Devices) {
    if (!device.Push) continue;
    std::string key = device.Push->Platform;
    key.push_back('\0');
    key += device.Push->Token.Reveal();
    if (!tokens.insert(std::move(key)).second) return corrupt("duplicate push token");
  }
  return {};
}

base::Result<std::string> encodeSnapshot(const snapshot& s) {
  base::json::Writer w(base::json::WriteOptions::Indented("", "  "));
  w.BeginObject();
  w.Key("version").Int(s.Version);
  w.Key("server_fingerprint").String(s.ServerFingerprint);
  w.Key("pairing_codes");
  if (!s.PairingCodes) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [digest, code] : *s.PairingCodes) {
      w.Key(digest).BeginObject().Key("expires_at").Time(code.ExpiresAt).EndObject();
    }
    w.EndObject();
  }
  w.Key("devices");
  if (!s.Devices) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [id, d] : *s.Devices) {
      w.Key(id).BeginObject();
      w.Key("public_key").String(d.PublicKey);
      w.Key("label").String(d.Label);
      w.Key("issued_at").Time(d.IssuedAt);
      if (d.LastSeenAt) w.Key("last_seen_at").Time(*d.LastSeenAt);
      w.Key("source").String(d.Source);
      if (d.Push) {
        w.Key("push");
        writePush(w, *d.Push);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  const NotificationPreferences& p = s.Preferences;
  w.Key("notification_preferences").BeginObject();
  w.Key("schema_version").String(p.SchemaVersion);
  w.Key("enabled").Bool(p.Enabled);
  w.Key("categories").BeginObject();
  w.Key("approval_required").Bool(p.Categories.ApprovalRequired);
  w.Key("task_complete").Bool(p.Categories.TaskComplete);
  w.Key("error").Bool(p.Categories.Error);
  w.Key("session_ended").Bool(p.Categories.SessionEnded);
  w.EndObject();
  w.Key("fields").BeginObject();
  w.Key("agent_kind").Bool(p.Fields.AgentKind);
  w.Key("project").Bool(p.Fields.Project);
  w.Key("summary").Bool(p.Fields.Summary);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  base::Result<std::string> text = std::move(w).Finish();
  if (!text) return text.error();
  *text += '\n';
  return text;
}

base::Error writeSnapshot(const std::string& path, const snapshot& content) {
  base::Result<std::string> text = encodeSnapshot(content);
  if (!text) return base::Errorf("encode store: %w", text.error());
  base::Error err = base::fs::WriteFileAtomic(path, *text, 0600, writeOptions());
  if (!err) return {};
  const auto* step = base::As<base::fs::WriteError>(err);
  if (step == nullptr) return err;
  if (step->replaced()) {
    return newPersistError(base::Errorf("%w: %s: %v", ErrCommittedDurabilityUnknown, "sync store directory",
                                        step->cause()),
                           true);
  }
  return base::Errorf(writeStepFormat(step->step()), step->cause());
}

base::Error storeError(const base::Error& err) {
  if (!err || base::Is(err, ErrStoreUnavailable)) return err;
  return base::Errorf("%w: %w", ErrStoreUnavailable, err);
}

base::Result<std::unique_ptr<base::fs::FileLock>> acquireFileLock(const std::string& path, bool exclusive,
                                                                  bool wait) {
  auto lock = std::make_unique<base::fs::FileLock>(path);
  const base::fs::LockMode mode = exclusive ? base::fs::LockMode::kExclusive : base::fs::LockMode::kShared;
  if (wait) {
    if (base::Error err = lock->Lock(mode)) return err;
    return lock;
  }
  base::Result<bool> taken = lock->TryLock(mode);
  if (!taken) return taken.error();
  if (!*taken) return ErrLockUnavailable;
  return lock;
}

base::Error fileStore::withLock(bool exclusive, const std::function<base::Error()>& fn) const {
  if (base::Error err = ensureStateDir(base::path::Dir(path_))) return err;
  base::Result<std::unique_ptr<base::fs::FileLock>> lock = acquireFileLock(path_ + ".lock", exclusive, true);
  if (!lock) return base::Errorf("acquire store lock: %w", lock.error());
  base::Error err = fn();
  base::Error release = (*lock)->Unlock();
  if (release && !err) return base::Errorf("release store lock: %w", release);
  return err;
}

base::Error fileStore::view(const ReadFunc& read) const {
  base::Error err = withLock(false, [&]() -> base::Error {
    base::Result<readResult> r = readSnapshot(path_, fingerprint_, true);
    if (!r) return r.error();
    if (!r->exists) return base::ErrNotExist;
    return read(r->content);
  });
  if (!err || isCredentialError(err)) return err;
  return storeError(err);
}

base::Error fileStore::update(const ChangeFunc& change) const {
  bool committed = false;
  base::Error err = withLock(true, [&]() -> base::Error {
    base::Result<readResult> r = readSnapshot(path_, fingerprint_, true);
    if (!r) return r.error();
    if (!r->exists) return base::ErrNotExist;
    auto [changed, change_err] = change(r->content);
    if (changed) {
      if (base::Error err = validateSnapshot(fingerprint_, true, r->content)) return err;
      if (base::Error write_err = writeSnapshot(path_, r->content)) {
        if (change_err && IsCommitted(write_err)) {
          return newPersistError(base::Errorf("%w: %w", change_err, write_err), true);
        }
        return write_err;
      }
      committed = true;
    }
    return change_err;
  });
  if (committed && err && !IsCommitted(err) && !isCredentialError(err)) {
    // The new content is in place; only the release of the lock failed.
    err = newPersistError(base::Errorf("%w: %v", ErrCommittedDurabilityUnknown, err), true);
  }
  if (!err || isCredentialError(err)) return err;
  return storeError(err);
}

base::Result<fileStore> openFileStore(const std::string& path, const std::string& fingerprint) {
  if (base::text::TrimSpace(path).empty()) return storeError(base::New("empty store path"));
  if (!validFingerprint(fingerprint)) return storeError(corrupt("invalid expected fingerprint"));
  fileStore store(path, fingerprint);
  base::Error err = store.withLock(true, [&]() -> base::Error {
    base::Result<readResult> r = readSnapshotForUpgrade(path, fingerprint, true);
    if (!r) return r.error();
    if (!r->exists) return writeSnapshot(path, emptySnapshot(fingerprint));
    if (r->upgraded) return writeSnapshot(path, r->content);
    return {};
  });
  if (err) return storeError(err);
  return store;
}

}  // namespace detail

bool IsCommitted(const base::Error& err) { return detail::committedIn(err); }

base::Error IgnoreUnsynced(const base::Error& err) {
  if (err && !detail::isCredentialError(err) && IsCommitted(err)) return {};
  return err;
}

namespace {

// The frame of the functions that work on a store without a registry: the
// parameters, the state directory and the lock around `fn`. Every error but
// a missing file comes back as a store error.
base::Error withStoreFile(const std::string& path, const std::string& fingerprint, std::string_view invalid,
                          bool exclusive, const std::function<base::Error()>& fn) {
  if (base::text::TrimSpace(path).empty() || !detail::validFingerprint(fingerprint)) {
    return detail::storeError(base::New(invalid));
  }
  if (base::Error err = detail::ensureStateDir(base::path::Dir(path))) return detail::storeError(err);
  base::Result<std::unique_ptr<base::fs::FileLock>> lock = detail::acquireFileLock(path + ".lock", exclusive, true);
  if (!lock) return detail::storeError(base::Errorf("acquire store lock: %w", lock.error()));
  base::Error err = fn();
  if (err && !base::Is(err, base::ErrNotExist)) err = detail::storeError(err);
  base::Error release = (*lock)->Unlock();
  if (release && !err) return detail::storeError(base::Errorf("release store lock: %w", release));
  return err;
}

}  // namespace

base::Error ResetForRotation(const std::string& path, const std::string& fingerprint) {
  return withStoreFile(path, fingerprint, "invalid rotation parameters", true,
                       [&] { return detail::writeSnapshot(path, detail::emptySnapshot(fingerprint)); });
}

base::Error InspectSnapshot(const std::string& path, const std::string& fingerprint) {
  return withStoreFile(path, fingerprint, "invalid inspect parameters", false, [&]() -> base::Error {
    base::Result<detail::readResult> r = detail::readSnapshot(path, fingerprint, true);
    if (!r) return r.error();
    if (!r->exists) return base::ErrNotExist;
    return {};
  });
}

}  // namespace corvanta::deviceauth
