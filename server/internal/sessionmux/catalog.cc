#include "server/internal/sessionmux/catalog.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/path/path.h"
#include "base/text/text.h"
#include "server/internal/multiplexproto/opaque.h"

namespace corvanta::sessionmux {

namespace {

constexpr uint64_t kMaxSID = std::numeric_limits<uint64_t>::max();
constexpr char kSep = '\x1f';

bool isControlRune(base::text::Rune r) { return r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f); }

base::Error duplicateIdentityError(std::string_view op, const Identity& id) {
  return catalogErrorf(std::string(op), "duplicate identity backend=%s instance=%s generation=%s native_id=%s created=%s",
                       id.Backend, id.Instance, id.Generation, id.NativeID, id.Created);
}

std::string routeKey(std::string_view backend, std::string_view instance_id, std::string_view session_id) {
  std::string key(backend);
  key += kSep;
  key += instance_id;
  key += kSep;
  key += session_id;
  return key;
}

std::string recordRouteKey(const Record& r) { return r.stringTarget().index(); }

void markTombstone(detail::sidState& st, uint64_t sid, int64_t now) {
  auto it = st.bySID.find(sid);
  if (it == st.bySID.end()) return;
  Record& r = it->second;
  if (r.Status != kStatusTombstone) r.TombstonedUnix = now;
  r.Status = std::string(kStatusTombstone);
  r.UpdatedUnix = now;
  auto route = st.byRoute.find(recordRouteKey(r));
  if (route != st.byRoute.end() && route->second == sid) st.byRoute.erase(route);
}

// Drops tombstones older than the retention. next_sid never goes back, so
// their numbers are never given again.
void compactTombstones(detail::sidState& st, int64_t now) {
  const int64_t horizon = now - kTombstoneRetention / base::Second;
  for (auto it = st.bySID.begin(); it != st.bySID.end();) {
    const Record& r = it->second;
    if (r.Status == kStatusTombstone && r.TombstonedUnix <= horizon) {
      st.byKey.erase(r.identity.index());
      it = st.bySID.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<Record> putNew(detail::sidState& st, uint64_t sid, int64_t now, const Identity& id) {
  if (sid == kMaxSID) return catalogErrorf("allocate_sid", "sid is out of range");
  if (st.bySID.count(sid)) return catalogErrorf("allocate_sid", "sid %d is already allocated", sid);
  const std::string key = id.index();
  if (st.byKey.count(key)) return duplicateIdentityError("allocate_sid", id);
  Record r;
  r.PublicSID = sid;
  r.identity = id;
  r.Status = std::string(kStatusActive);
  r.CreatedUnix = r.UpdatedUnix = r.LastSeenUnix = now;
  const std::string route = recordRouteKey(r);
  if (st.byRoute.count(route)) {
    return catalogErrorf("allocate_sid", "duplicate active string route for backend=%s session_id=%s", id.Backend,
                         id.NativeID);
  }
  st.bySID[sid] = r;
  st.byKey[key] = sid;
  st.byRoute[route] = sid;
  if (sid >= st.nextSID) st.nextSID = sid + 1;
  return r;
}

base::Result<uint64_t> allocate(detail::sidState& st) {
  while (st.nextSID != kMaxSID && st.bySID.count(st.nextSID)) ++st.nextSID;
  if (st.nextSID == kMaxSID) return catalogErrorf("allocate_sid", "sid space exhausted");
  return st.nextSID;
}

struct pending {
  size_t index;
  const Claim* claim;
};

void sortPending(std::vector<pending>& list) {
  std::stable_sort(list.begin(), list.end(), [](const pending& a, const pending& b) {
    std::string ka = a.claim->identity.index(), kb = b.claim->identity.index();
    if (ka != kb) return ka < kb;
    return a.index < b.index;
  });
}

base::Result<std::vector<Record>> applyClaims(detail::sidState& st, const std::vector<Claim>& claims, int64_t now,
                                              const std::string& default_backend) {
  std::vector<Record> out(claims.size());
  std::vector<bool> done(claims.size(), false);
  std::unordered_map<std::string, size_t> seen;
  for (size_t j = 0; j < claims.size(); ++j) {
    const Claim& c = claims[j];
    if (base::Error err = c.validate("reconcile_sid")) return err;
    const std::string key = c.identity.index();
    if (auto prev = seen.find(key); prev != seen.end()) {
      return catalogErrorf("reconcile_sid", "claims[%d]: %w", prev->second, duplicateIdentityError("", c.identity));
    }
    seen.emplace(key, j);
    auto known = st.byKey.find(key);
    if (known == st.byKey.end()) continue;
    Record& r = st.bySID.at(known->second);
    r.Status = std::string(kStatusActive);
    r.TombstonedUnix = 0;
    r.UpdatedUnix = r.LastSeenUnix = now;
    const std::string route = recordRouteKey(r);
    if (auto held = st.byRoute.find(route); held != st.byRoute.end() && held->second != r.PublicSID) {
      return catalogErrorf("reconcile_sid", "duplicate active string route for backend=%s session_id=%s",
                           r.identity.Backend, r.identity.NativeID);
    }
    st.byRoute[route] = r.PublicSID;
    out[j] = r;
    done[j] = true;
  }

  std::vector<pending> a, b, c;
  for (size_t j = 0; j < claims.size(); ++j) {
    if (done[j]) continue;
    const Claim& cl = claims[j];
    if (!cl.HasPreferred) {
      c.push_back({j, &cl});
    } else if (!default_backend.empty() && cl.identity.Backend == default_backend) {
      a.push_back({j, &cl});
    } else {
      b.push_back({j, &cl});
    }
  }
  sortPending(a);
  sortPending(b);
  sortPending(c);

  for (std::vector<pending>* list : {&a, &b}) {
    std::unordered_map<uint64_t, size_t> given;
    for (const pending& p : *list) {
      const uint64_t want = p.claim->PreferredSID;
      if (auto prev = given.find(want); prev != given.end()) {
        return catalogErrorf("reconcile_sid", "duplicate preferred sid %d for new identities (claims[%d] and claims[%d])",
                             want, prev->second, p.index);
      }
      // A number below next_sid may belong to a compacted record: never
      // hand it out again.
      if (st.bySID.count(want) || want < st.nextSID) {
        c.push_back(p);
        continue;
      }
      auto rec = putNew(st, want, now, p.claim->identity);
      if (!rec.ok()) return MakeError("reconcile_sid", rec.error());
      given.emplace(want, p.index);
      out[p.index] = *rec;
      done[p.index] = true;
    }
  }

  sortPending(c);
  for (const pending& p : c) {
    if (done[p.index]) continue;
    auto sid = allocate(st);
    if (!sid.ok()) return MakeError("reconcile_sid", sid.error());
    auto rec = putNew(st, *sid, now, p.claim->identity);
    if (!rec.ok()) return MakeError("reconcile_sid", rec.error());
    out[p.index] = *rec;
    done[p.index] = true;
  }
  return out;
}

}  // namespace

std::string Error::Message() const {
  if (!Op.empty() && Err) return Op + ": " + Err.Message();
  if (!Op.empty()) return Op;
  if (Err) return Err.Message();
  return "sid catalog error";
}

std::vector<base::Error> Error::Causes() const {
  if (!Err) return {};
  return {Err};
}

base::Error MakeError(std::string op, base::Error cause) {
  return base::Error(std::make_shared<Error>(std::move(op), std::move(cause)));
}

namespace detail {

std::string sha256Hex16(std::string_view data) {
  return base::encoding::HexEncode(base::crypto::Sha256(data).substr(0, 16));
}

base::Error requiredIdentityField(std::string_view op, std::string_view field, std::string_view value) {
  if (value.empty()) return catalogErrorf(std::string(op), "%s is required", field);
  if (base::text::TrimSpace(value) != value) {
    return catalogErrorf(std::string(op), "%s must not have leading or trailing space", field);
  }
  if (value.size() > 4096) return catalogErrorf(std::string(op), "%s exceeds %d bytes", field, 4096);
  for (size_t i = 0; i < value.size();) {
    auto d = base::text::DecodeRune(value.substr(i));
    // An invalid byte decodes as U+FFFD (size 1) and is not refused here.
    if (d.size > 1 || d.rune != base::text::kRuneError) {
      if (isControlRune(d.rune)) return catalogErrorf(std::string(op), "%s contains control characters", field);
    }
    i += d.size;
  }
  return {};
}

base::Error validateBackendName(std::string_view op, std::string_view field, std::string_view value) {
  if (base::Error err = requiredIdentityField(op, field, value)) return err;
  if (value.size() > 64) return catalogErrorf(std::string(op), "%s exceeds %d bytes", field, 64);
  if (value[0] < 'a' || value[0] > 'z') {
    return catalogErrorf(std::string(op), "%s must start with a lowercase letter", field);
  }
  for (char ch : value.substr(1)) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return catalogErrorf(std::string(op), "%s contains invalid character", field);
  }
  return {};
}

std::vector<Record> sidState::records() const {
  std::vector<Record> out;
  out.reserve(bySID.size());
  for (const auto& [sid, r] : bySID) out.push_back(r);
  return out;
}

}  // namespace detail

base::Error Identity::validate(std::string_view op) const {
  if (base::Error err = detail::validateBackendName(op, "backend", Backend)) return err;
  if (base::Error err = detail::requiredIdentityField(op, "instance", Instance)) return err;
  if (!Generation.empty()) {
    if (base::Error err = detail::requiredIdentityField(op, "generation", Generation)) return err;
  }
  if (base::Error err = multiplexproto::ValidateOpaqueString(NativeID, "native_id", 1024)) return err;
  if (Created.empty()) return catalogErrorf(std::string(op), "created is required");
  if (base::Error err = multiplexproto::ValidateOpaqueString(Created, "created", 4096)) {
    return MakeError(std::string(op), err);
  }
  return {};
}

std::string Identity::index() const {
  std::string key = Backend;
  for (const std::string* f : {&Instance, &Generation, &NativeID, &Created}) {
    key += kSep;
    key += *f;
  }
  return key;
}

std::string Identity::BackendInstanceID() const {
  std::string input = Backend;
  input += kSep;
  input += Instance;
  input += kSep;
  input += Generation;
  return Backend + "d:" + detail::sha256Hex16(input);
}

base::Error StringTarget::validate(std::string_view op) const {
  if (base::Error err = detail::validateBackendName(op, "backend", Backend)) return err;
  if (base::Error err = multiplexproto::ValidateOpaqueString(BackendInstanceID, "backend_instance_id", 1024)) {
    return err;
  }
  return multiplexproto::ValidateOpaqueString(SessionID, "session_id", 1024);
}

std::string StringTarget::index() const { return routeKey(Backend, BackendInstanceID, SessionID); }

Target Record::target() const { return Target{PublicSID, identity.Backend, identity, identity.NativeID}; }

StringTarget Record::stringTarget() const {
  return StringTarget{identity.Backend, identity.BackendInstanceID(), identity.NativeID};
}

base::Error Claim::validate(std::string_view op) const {
  if (base::Error err = identity.validate(op)) return err;
  if (HasPreferred && PreferredSID == kMaxSID) return catalogErrorf(std::string(op), "preferred sid is out of range");
  return {};
}

base::Result<std::unique_ptr<Catalog>> Catalog::Open(const std::string& path, const base::Clock* clock,
                                                     std::string_view default_backend, bool tmux_enabled) {
  if (base::Error err = detail::requireAbsolutePath("open_sid_catalog", "path", path)) return err;
  if (!default_backend.empty()) {
    if (base::Error err = detail::validateBackendName("open_sid_catalog", "default_backend", default_backend)) {
      return err;
    }
  }
  std::unique_ptr<Catalog> cat(new Catalog(path, std::string(default_backend), clock ? clock : &base::RealClock()));
  const std::string dir = base::path::Dir(path);

  struct ::stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    int e = errno;
    if (e != ENOENT) return catalogErrorf("open_sid_catalog", "stat store: %w", base::PathErr("lstat", path, e));
    if (base::Error err = detail::ensureOwnerOnlyDir(dir)) return err;
    if (base::Error err = detail::persistState(path, cat->state_)) return err;
    return cat;
  }
  if (base::Error err = detail::ensureOwnerOnlyDir(dir)) return err;
  if (::lstat(path.c_str(), &info) != 0) {
    return catalogErrorf("open_sid_catalog", "stat store after dir check: %w", base::PathErr("lstat", path, errno));
  }
  auto loaded = detail::loadState(path, info);
  if (!loaded.ok()) return loaded.error();
  if (loaded->version == 1 && tmux_enabled) {
    // Version-1 tmux identities carried no server generation: none of them
    // can be trusted to name a live session any more.
    const int64_t now = cat->nowUnix();
    for (const Record& r : loaded->state.records()) {
      if (r.active() && r.identity.Backend == "tmux") markTombstone(loaded->state, r.PublicSID, now);
    }
    if (base::Error err = detail::persistState(path, loaded->state)) return err;
  }
  cat->state_ = std::move(loaded->state);
  return cat;
}

int64_t Catalog::nowUnix() const { return clock_->Now().UnixSeconds(); }

base::Error Catalog::Close() {
  std::lock_guard lock(mu_);
  return {};
}

std::vector<Record> Catalog::Active() const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& [sid, r] : state_.bySID) {
    if (r.active()) out.push_back(r);
  }
  return out;
}

base::Result<Target> Catalog::Resolve(uint64_t public_sid) const {
  std::lock_guard lock(mu_);
  auto it = state_.bySID.find(public_sid);
  if (it == state_.bySID.end()) return MakeError("resolve_sid", ErrUnknownPublicSID);
  if (!it->second.active()) return MakeError("resolve_sid", ErrStalePublicSID);
  return it->second.target();
}

base::Result<Target> Catalog::ResolveString(std::string_view backend, std::string_view backend_instance_id,
                                            std::string_view session_id) const {
  StringTarget t{std::string(backend), std::string(backend_instance_id), std::string(session_id)};
  if (base::Error err = t.validate("resolve_string_session")) return err;
  std::lock_guard lock(mu_);
  if (auto it = state_.byRoute.find(t.index()); it != state_.byRoute.end()) {
    const Record& r = state_.bySID.at(it->second);
    if (!r.active()) return MakeError("resolve_string_session", ErrStalePublicSID);
    return r.target();
  }
  for (const auto& [sid, r] : state_.bySID) {
    if (r.identity.Backend == backend && r.identity.NativeID == session_id) {
      return MakeError("resolve_string_session", ErrStalePublicSID);
    }
  }
  return MakeError("resolve_string_session", ErrUnknownPublicSID);
}

base::Result<std::vector<Record>> Catalog::ReconcileAndTombstone(const std::vector<Claim>& claims,
                                                                 const std::vector<Identity>& obsolete) {
  if (claims.empty() && obsolete.empty()) return std::vector<Record>{};
  for (size_t i = 0; i < obsolete.size(); ++i) {
    if (base::Error err = obsolete[i].validate("")) return catalogErrorf("reconcile_sid", "obsolete[%d]: %w", i, err);
  }
  std::lock_guard lock(mu_);
  detail::sidState next = state_;
  const int64_t now = nowUnix();
  auto records = applyClaims(next, claims, now, defaultBackend_);
  if (!records.ok()) return records.error();
  std::unordered_set<std::string> claimed;
  for (const Claim& c : claims) claimed.insert(c.identity.index());
  for (const Identity& id : obsolete) {
    const std::string key = id.index();
    if (claimed.count(key)) continue;
    if (auto it = next.byKey.find(key); it != next.byKey.end()) markTombstone(next, it->second, now);
  }
  compactTombstones(next, now);
  if (base::Error err = detail::persistState(path_, next)) return err;
  state_ = std::move(next);
  return records;
}

}  // namespace corvanta::sessionmux
