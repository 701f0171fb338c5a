// The catalog's state file: strict loading, encoding and atomic owner-only
// writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/path/path.h"
#include "base/text/text.h"
#include "server/internal/sessionmux/catalog.h"

namespace corvanta::sessionmux::detail {

namespace {

constexpr int64_t kMaxFileBytes = 8 * 1024 * 1024;
constexpr size_t kMaxNesting = 8;
constexpr std::string_view kLoadOp = "load_sid_catalog";
constexpr std::string_view kWriteOp = "write_sid_catalog";

// --- strict document check -------------------------------------------------

// The first token of `rest` as the decoder would print it, or "" when `rest`
// does not begin with a complete token.
std::string firstToken(std::string_view rest) {
  if (rest.empty()) return "";
  if (rest[0] == '{' || rest[0] == '[') return std::string(1, rest[0]);
  if (rest[0] == '}' || rest[0] == ']') return "";
  auto v = base::json::Parse(rest, {0, base::json::kDefaultMaxDepth, false});
  if (!v.ok()) {
    auto* syn = base::As<base::json::SyntaxError>(v.error());
    if (!syn || syn->offset() == 0) return "";
    v = base::json::Parse(rest.substr(0, syn->offset() - 1), {0, base::json::kDefaultMaxDepth, false});
    if (!v.ok()) return "";
  }
  switch (v->kind()) {
    case base::json::Kind::kNull: return "<nil>";
    case base::json::Kind::kBool: return v->AsBool() ? "true" : "false";
    case base::json::Kind::kNumber: return v->NumberText();
    case base::json::Kind::kString: return v->AsString();
    default: return "";
  }
}

base::Error walkValue(const base::json::Value& v, size_t depth) {
  if (!v.IsArray() && !v.IsObject()) return {};
  if (depth >= kMaxNesting) return base::Errorf("json nesting exceeds %d", kMaxNesting);
  if (v.IsArray()) {
    for (const auto& item : v.Items()) {
      if (base::Error err = walkValue(item, depth + 1)) return err;
    }
    return {};
  }
  std::unordered_set<std::string> keys;
  for (const auto& m : v.Members()) {
    if (!keys.insert(m.key).second) return base::Errorf("duplicate json object key %q", m.key);
    if (base::Error err = walkValue(m.value, depth + 1)) return err;
  }
  return {};
}

// One value, nested at most kMaxNesting containers deep, no object repeating
// a key, nothing after it.
base::Result<base::json::Value> validateJSONDocument(std::string_view bytes) {
  if (base::text::TrimSpace(bytes).empty()) return base::New("truncated json");
  auto parsed = base::json::Parse(bytes, {0, base::json::kDefaultMaxDepth, false});
  if (!parsed.ok()) {
    auto* syn = base::As<base::json::SyntaxError>(parsed.error());
    if (syn && syn->Message() == "unexpected end of JSON input") return base::New("truncated json");
    if (syn && syn->Message().find("after top-level value") != std::string::npos && syn->offset() > 0) {
      std::string tok = firstToken(bytes.substr(syn->offset() - 1));
      if (!tok.empty()) return base::Errorf("unexpected trailing json token %v", tok);
    }
    return parsed.error();
  }
  if (base::Error err = walkValue(*parsed, 0)) return err;
  return parsed;
}

// --- number rules ----------------------------------------------------------

base::Result<uint64_t> parseUint64Number(std::string_view op, std::string_view field, std::string_view raw) {
  std::string_view text = base::text::TrimSpace(raw);
  if (text.empty()) return catalogErrorf(std::string(op), "%w: %s is not an integer", ErrCorruptCatalog, field);
  if (text.find_first_of(".eE+-") != std::string_view::npos) {
    return catalogErrorf(std::string(op), "%w: %s must be an integer", ErrCorruptCatalog, field);
  }
  uint64_t v = 0;
  for (char ch : text) {
    unsigned d = static_cast<unsigned char>(ch) - '0';
    if (d > 9 || v > (UINT64_MAX - d) / 10) {
      return catalogErrorf(std::string(op), "%w: %s is out of range", ErrCorruptCatalog, field);
    }
    v = v * 10 + d;
  }
  return v;
}

base::Result<int64_t> parseInt64Number(std::string_view op, std::string_view field, std::string_view text) {
  if (text.empty()) return catalogErrorf(std::string(op), "%w: %s is not an integer", ErrCorruptCatalog, field);
  if (text.find_first_of(".eE") != std::string_view::npos) {
    return catalogErrorf(std::string(op), "%w: %s must be an integer", ErrCorruptCatalog, field);
  }
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  bool digits = !s.empty() && s.find_first_not_of("+-0123456789") == std::string::npos;
  if (!digits || errno == ERANGE || end != s.c_str() + s.size()) {
    return catalogErrorf(std::string(op), "%w: %s is out of range", ErrCorruptCatalog, field);
  }
  return static_cast<int64_t>(v);
}

// --- decoding --------------------------------------------------------------

// Number members are kept as their text.
void numberText(base::json::ObjectReader& r, std::string_view key, std::string* out, base::Error* err) {
  const base::json::Value* v = r.Get(key);
  if (!v || v->IsNull()) return;
  if (!v->IsNumber()) {
    if (!*err) *err = base::Errorf("json: cannot unmarshal value into field %q of type number", key);
    return;
  }
  *out = v->NumberText();
}

struct catalogEntry {
  std::string SID, Backend, Instance, Generation, NativeID, Created, Status;
  std::string CreatedUnix, UpdatedUnix, TombstonedUnix, LastSeenUnix;

  base::Result<Record> decode(const std::string& op) const;
};

struct catalogFile {
  int64_t Version = 0;
  std::string NextSID;
  bool hasEntries = false;
  std::vector<catalogEntry> Entries;
};

base::Error decodeEntry(const base::json::Value& v, catalogEntry* e) {
  if (!v.IsObject()) return base::New("json: cannot unmarshal value into catalog entry");
  base::json::ObjectReader r(v, {}, {.disallow_unknown = true, .fold_case = true});
  base::Error err;
  numberText(r, "sid", &e->SID, &err);
  r.String("backend", &e->Backend)
      .String("instance", &e->Instance)
      .String("generation", &e->Generation)
      .String("native_id", &e->NativeID)
      .String("created", &e->Created)
      .String("status", &e->Status);
  numberText(r, "created_unix", &e->CreatedUnix, &err);
  numberText(r, "updated_unix", &e->UpdatedUnix, &err);
  numberText(r, "tombstoned_unix", &e->TombstonedUnix, &err);
  numberText(r, "last_seen_unix", &e->LastSeenUnix, &err);
  if (base::Error fin = r.Finish()) return fin;
  return err;
}

base::Error decodeFile(const base::json::Value& v, catalogFile* f) {
  if (!v.IsObject()) return base::New("json: cannot unmarshal value into catalog file");
  base::json::ObjectReader r(v, {}, {.disallow_unknown = true, .fold_case = true});
  r.Int64("version", &f->Version);
  base::Error err;
  numberText(r, "next_sid", &f->NextSID, &err);
  const base::json::Value* entries = r.Get("entries");
  if (base::Error fin = r.Finish()) return fin;
  if (err) return err;
  if (!entries || entries->IsNull()) return {};
  if (!entries->IsArray()) return base::New("json: cannot unmarshal value into field \"entries\" of type array");
  f->hasEntries = true;
  for (const auto& item : entries->Items()) {
    catalogEntry e;
    if (base::Error e_err = decodeEntry(item, &e)) return e_err;
    f->Entries.push_back(std::move(e));
  }
  return {};
}

base::Error decodeStrict(std::string_view bytes, catalogFile* target, std::string_view op) {
  auto doc = validateJSONDocument(bytes);
  if (!doc.ok()) return catalogErrorf(std::string(op), "%w: %w", ErrCorruptCatalog, doc.error());
  if (base::Error err = decodeFile(*doc, target)) {
    return catalogErrorf(std::string(op), "%w: decode json: %w", ErrCorruptCatalog, err);
  }
  return {};
}

base::Result<Record> catalogEntry::decode(const std::string& op) const {
  Record r;
  auto sid = parseUint64Number(op, "sid", SID);
  if (!sid.ok()) return sid.error();
  if (*sid == UINT64_MAX) return catalogErrorf(op, "%w: sid is out of range", ErrCorruptCatalog);
  r.PublicSID = *sid;
  r.identity = Identity{Backend, Instance, Generation, NativeID, Created};
  if (base::Error err = r.identity.validate(op)) return catalogErrorf(op, "%w: %w", ErrCorruptCatalog, err);
  if (Status != kStatusActive && Status != kStatusTombstone) {
    return catalogErrorf(op, "%w: invalid status %q", ErrCorruptCatalog, Status);
  }
  r.Status = Status;
  struct {
    std::string_view name;
    const std::string* text;
    int64_t* out;
  } times[] = {{"created_unix", &CreatedUnix, &r.CreatedUnix},
               {"updated_unix", &UpdatedUnix, &r.UpdatedUnix},
               {"tombstoned_unix", &TombstonedUnix, &r.TombstonedUnix},
               {"last_seen_unix", &LastSeenUnix, &r.LastSeenUnix}};
  for (auto& t : times) {
    auto v = parseInt64Number(op, t.name, *t.text);
    if (!v.ok()) return v.error();
    *t.out = *v;
  }
  if (!r.active() && r.TombstonedUnix <= 0) {
    return catalogErrorf(op, "%w: tombstone missing tombstoned_unix", ErrCorruptCatalog);
  }
  if (r.active() && r.TombstonedUnix != 0) {
    return catalogErrorf(op, "%w: active entry has tombstoned_unix", ErrCorruptCatalog);
  }
  return r;
}

// The directory-flush failures of file systems that cannot flush a directory.
bool isBenignDirSyncError(const base::Error& err) {
  auto* pe = base::As<base::PathError>(err);
  int e = base::ErrnoOf(err);
  return pe && pe->op() == "sync" && (e == EINVAL || e == ENOTSUP || e == ENOSYS);
}

std::string_view writeStepText(base::fs::WriteStep step) {
  using base::fs::WriteStep;
  switch (step) {
    case WriteStep::kCreateTemp:
      return "create temp: %w";
    case WriteStep::kChmodTemp:
      return "chmod temp: %w";
    case WriteStep::kWriteTemp:
      return "write temp: %w";
    case WriteStep::kSyncTemp:
      return "sync temp: %w";
    case WriteStep::kCloseTemp:
      return "close temp: %w";
    case WriteStep::kRename:
      return "rename: %w";
    case WriteStep::kSyncDir:
      return "sync dir: %w";
    case WriteStep::kCheck:  // no check is asked for
      break;
  }
  return "%w";
}

}  // namespace

uid_t (*currentUIDHook)() = nullptr;

uid_t currentUID() { return currentUIDHook ? currentUIDHook() : ::getuid(); }

base::Error requireAbsolutePath(std::string_view op, std::string_view field, std::string_view path) {
  std::string_view trimmed = base::text::TrimSpace(path);
  if (trimmed.empty()) return catalogErrorf(std::string(op), "%s is required", field);
  if (path.empty() || path[0] != '/') return catalogErrorf(std::string(op), "%s must be an absolute path", field);
  return {};
}

base::Error checkOwnerOnly(const std::string& path, const struct ::stat& info) {
  if (info.st_mode & 077) {
    return catalogErrorf("sid_catalog_perm", "%s is not owner-only (mode %04o)", path,
                         static_cast<unsigned>(info.st_mode & 0777));
  }
  if (info.st_uid != currentUID()) return catalogErrorf("sid_catalog_perm", "%s owner is not the current user", path);
  return {};
}

base::Error ensureOwnerOnlyDir(const std::string& dir) {
  if (base::Error err = requireAbsolutePath("sid_catalog_dir", "dir", dir)) return err;
  if (base::Error err = base::fs::MkdirAll(dir, 0700)) return catalogErrorf("sid_catalog_dir", "mkdir: %w", err);
  if (::chmod(dir.c_str(), 0700) != 0) {
    return catalogErrorf("sid_catalog_dir", "chmod dir: %w", base::PathErr("chmod", dir, errno));
  }
  struct ::stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    return catalogErrorf("sid_catalog_dir", "stat dir: %w", base::PathErr("lstat", dir, errno));
  }
  if (S_ISLNK(info.st_mode)) return catalogErrorf("sid_catalog_dir", "store directory must not be a symlink");
  if (!S_ISDIR(info.st_mode)) return catalogErrorf("sid_catalog_dir", "store parent is not a directory");
  return checkOwnerOnly(dir, info);
}

base::Result<LoadedState> loadState(const std::string& path, const struct ::stat& info) {
  const std::string op(kLoadOp);
  if (S_ISLNK(info.st_mode)) return catalogErrorf(op, "%w: store path must not be a symlink", ErrCorruptCatalog);
  if (!S_ISREG(info.st_mode)) return catalogErrorf(op, "%w: store path must be a regular file", ErrCorruptCatalog);
  if (info.st_size > kMaxFileBytes) {
    return catalogErrorf(op, "%w: store exceeds %d bytes", ErrCorruptCatalog, kMaxFileBytes);
  }
  if (base::Error err = checkOwnerOnly(path, info)) return err;
  auto bytes = base::fs::ReadRegularFileLimited(path, kMaxFileBytes);
  if (!bytes.ok()) return catalogErrorf(op, "%w: read store: %w", ErrCorruptCatalog, bytes.error());

  catalogFile file;
  if (base::Error err = decodeStrict(*bytes, &file, op)) return MakeError(op, err);
  if (file.Version != 1 && file.Version != 2) {
    return catalogErrorf(op, "%w: unsupported store version %d", ErrCorruptCatalog, file.Version);
  }
  LoadedState out;
  out.version = file.Version;
  auto next = parseUint64Number(op, "next_sid", file.NextSID);
  if (!next.ok()) return next.error();
  if (!file.hasEntries) return catalogErrorf(op, "%w: entries is required", ErrCorruptCatalog);

  sidState& st = out.state;
  bool any = false;
  uint64_t largest = 0;
  for (size_t i = 0; i < file.Entries.size(); ++i) {
    const std::string entry_op = base::Sprintf("%s.entries[%d]", op, i);
    auto rec = file.Entries[i].decode(entry_op);
    if (!rec.ok()) return rec.error();
    if (st.bySID.count(rec->PublicSID)) {
      return catalogErrorf(op, "%w: duplicate sid %d", ErrCorruptCatalog, rec->PublicSID);
    }
    const std::string key = rec->identity.index();
    if (st.byKey.count(key)) {
      const Identity& id = rec->identity;
      return catalogErrorf(op, "%w: %w", ErrCorruptCatalog,
                           catalogErrorf(op, "duplicate identity backend=%s instance=%s generation=%s native_id=%s "
                                             "created=%s",
                                         id.Backend, id.Instance, id.Generation, id.NativeID, id.Created));
    }
    st.bySID[rec->PublicSID] = *rec;
    st.byKey[key] = rec->PublicSID;
    if (rec->active()) {
      const std::string route = rec->stringTarget().index();
      if (st.byRoute.count(route)) return catalogErrorf(op, "%w: duplicate active string route", ErrCorruptCatalog);
      st.byRoute[route] = rec->PublicSID;
    }
    if (!any || rec->PublicSID > largest) largest = rec->PublicSID;
    any = true;
  }
  if (any && *next <= largest) {
    return catalogErrorf(op, "%w: next_sid %d rolled back at or below allocated sid %d", ErrCorruptCatalog, *next,
                         largest);
  }
  st.nextSID = *next;
  return out;
}

base::Result<std::string> encodeState(const sidState& state) {
  base::json::WriteOptions opts;
  opts.escape_html = false;
  base::json::Writer w(opts);
  w.BeginObject().Key("version").Int(2).Key("next_sid").Uint(state.nextSID).Key("entries").BeginArray();
  for (const auto& [sid, r] : state.bySID) {
    w.BeginObject().Key("sid").Uint(sid);
    w.Key("backend").String(r.identity.Backend).Key("instance").String(r.identity.Instance);
    if (!r.identity.Generation.empty()) w.Key("generation").String(r.identity.Generation);
    w.Key("native_id").String(r.identity.NativeID).Key("created").String(r.identity.Created);
    w.Key("status").String(r.Status);
    w.Key("created_unix").Int(r.CreatedUnix).Key("updated_unix").Int(r.UpdatedUnix);
    w.Key("tombstoned_unix").Int(r.TombstonedUnix).Key("last_seen_unix").Int(r.LastSeenUnix);
    w.EndObject();
  }
  w.EndArray().EndObject();
  auto out = std::move(w).Finish();
  if (!out.ok()) return catalogErrorf("encode_sid_catalog", "%w: encode json: %w", ErrCorruptCatalog, out.error());
  return *out + "\n";
}

base::Error persistState(const std::string& path, const sidState& state) {
  const std::string op(kWriteOp);
  if (base::Error err = ensureOwnerOnlyDir(base::path::Dir(path))) return err;
  auto bytes = encodeState(state);
  if (!bytes.ok()) return bytes.error();
  if (static_cast<int64_t>(bytes->size()) > kMaxFileBytes) {
    return catalogErrorf(op, "%w: encoded store exceeds %d bytes", ErrCorruptCatalog, kMaxFileBytes);
  }
  base::fs::WriteOptions write_opts;
  write_opts.temp_pattern = ".session-sids-*.tmp";
  write_opts.report_directory_sync_error = true;
  if (base::Error err = base::fs::WriteFileAtomic(path, *bytes, 0600, write_opts)) {
    const auto* failed = base::As<base::fs::WriteError>(err);
    if (!failed) return catalogErrorf(op, "%w", err);
    if (!(failed->replaced() && isBenignDirSyncError(failed->cause()))) {
      return catalogErrorf(op, writeStepText(failed->step()), failed->cause());
    }
  }
  struct ::stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return catalogErrorf(op, "stat after write: %w", base::PathErr("lstat", path, errno));
  }
  return checkOwnerOnly(path, info);
}

}  // namespace corvanta::sessionmux::detail
