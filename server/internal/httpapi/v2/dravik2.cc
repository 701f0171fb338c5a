// The agent bridge routes under /v3/api/dravik2/: the session catalogue
// (live and archived lists, one session, archive marks), the read routes
// (state, detail, change snapshot, pending interactions, transcript,
// collection and provider status) and agent session management.
#include <charconv>
#include <map>
#include <set>

#include "base/format/format.h"
#include "base/text/text.h"
#include "dravik2/errors.h"
#include "server/internal/auth/auth.h"
#include "server/internal/httpapi/agent_ports.h"
#include "server/internal/httpapi/v2/dravik2_wire.h"
#include "server/internal/httpapi/v2/routes.h"

namespace corvanta::httpapi::v2::detail {

const base::Clock* dravik2ListClock = &base::RealClock();

namespace {

constexpr int kDefaultListLimit = 100;
constexpr size_t kMaxCursorBytes = 8192;
constexpr size_t kMaxSessionRefBytes = 4096;
constexpr size_t kMaxSpaceNameBytes = 256;
constexpr int64_t kManagementBodyLimit = 4096;
constexpr base::Duration kSlowSessionList = 300 * base::Millisecond;

inline const base::Error& errInvalidQuery = base::Sentinel("invalid query");

bool hasDevicePrincipal(const Request& r) {
  auto p = auth::PrincipalFromRequest(&r);
  return p && p->Valid();
}

void setNoStore(ResponseWriter& w) { w.header().Set("Cache-Control", "no-store"); }

void writeInvalid(ResponseWriter& w, const Deps& d, const base::Error& cause = {}) {
  writeServiceError(w, d, cause ? base::Join({dravik2::ErrInvalidRequest, cause}) : dravik2::ErrInvalidRequest);
}

std::shared_ptr<Dravik2Reader> dravik2Reader(ResponseWriter& w, const Deps& d) {
  if (!d.Dravik2) writeServiceError(w, d, dravik2::ErrRuntimeUnavailable);
  return d.Dravik2;
}

std::shared_ptr<Dravik2SessionOverlay> dravik2Overlay(ResponseWriter& w, const Deps& d) {
  if (!d.Dravik2Overlay) writeServiceError(w, d, dravik2::ErrRuntimeUnavailable);
  return d.Dravik2Overlay;
}

// A decimal integer that prints back exactly as written.
template <class T>
std::optional<T> canonicalInteger(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (std::to_string(v) != text) return std::nullopt;
  return v;
}

std::optional<int> parseListLimit(const std::map<std::string, std::string>& q) {
  auto it = q.find("limit");
  if (it == q.end() || it->second.empty()) return kDefaultListLimit;
  auto v = canonicalInteger<int>(it->second);
  if (!v || *v < 1 || *v > 500) return std::nullopt;
  return v;
}

std::string valueOf(const std::map<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

// Whether `s` holds a C0 or C1 control character or DEL.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
  }
  return false;
}

// Replaces every summary's space name by the looked-up name of its live
// terminal session, or clears it when there is no usable one.
void enrichSessionListSpaceNames(const Request& r, const Deps& d, dv1::SessionPage& page) {
  if (!d.LookupAgentSessionSpaces || !page.Sessions || page.Sessions->empty()) return;
  std::vector<std::string> refs;
  refs.reserve(page.Sessions->size());
  for (const auto& s : *page.Sessions) refs.push_back(s.Identity.SessionRef);
  const std::map<std::string, std::string> names = d.LookupAgentSessionSpaces(r.ctx, refs);
  for (auto& s : *page.Sessions) {
    auto it = names.find(s.Identity.SessionRef);
    std::string_view name = it == names.end() ? std::string_view() : base::text::TrimSpace(it->second);
    const bool usable = !name.empty() && name.size() <= kMaxSpaceNameBytes && base::text::ValidUTF8(name) &&
                        !hasControl(name);
    s.SpaceName = usable ? std::string(name) : std::string();
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one key or value ("+" is a blank); false on a bad escape.
bool unescapeQuery(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out->push_back(' ');
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hexDigit(in[i + 1]), lo = hexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(in[i]);
    }
  }
  return true;
}

int64_t ms(int64_t nanos) { return nanos / 1000000; }

void logSlowSessionList(const Deps& d, base::Duration total, base::Duration space_names,
                        const dravik2::SessionListTiming& t) {
  if (d.Log == nullptr || total <= kSlowSessionList) return;
  d.Log->Warnf("HTTP",
               "dravik2 session list slow: total_ms=%d rows=%d catalog_ms=%d fingerprint_ms=%d enrich_ms=%d "
               "status_ms=%d workspace_ms=%d last_message_ms=%d activity_ms=%d overlay_ms=%d space_name_ms=%d "
               "state_cache_hit=%d state_cache_miss=%d last_message_cache_hit=%d last_message_cache_miss=%d "
               "first_instruction_cache_hit=%d first_instruction_cache_miss=%d git_cache_hit=%d git_cache_miss=%d "
               "git_processes=%d",
               total.Milliseconds(), t.Rows, ms(t.Catalog), ms(t.Fingerprint), ms(t.Enrich), ms(t.Status),
               ms(t.Workspace), ms(t.LastMessage), ms(t.Activity), ms(t.Overlay), space_names.Milliseconds(),
               t.StateCacheHit, t.StateCacheMiss, t.LastMessageCacheHit, t.LastMessageCacheMiss,
               t.FirstInstructionCacheHit, t.FirstInstructionCacheMiss, t.GitCacheHit, t.GitCacheMiss,
               t.GitProcesses);
}

template <class M>
bool answer(ResponseWriter& w, const Deps& d, M msg, bool no_store) {
  if (no_store) setNoStore(w);
  return WriteProtoResponse(d.Log, w, 200, msg);
}

}  // namespace

base::Result<std::map<std::string, std::string>> parseDravik2Query(std::string_view raw,
                                                                   std::initializer_list<std::string_view> allowed) {
  std::map<std::string, std::string> out;
  std::set<std::string> seen;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return base::New("invalid semicolon separator in query");
    const size_t eq = pair.find('=');
    std::string key, value;
    if (!unescapeQuery(pair.substr(0, eq), &key) ||
        !unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &value)) {
      return base::Errorf("invalid URL escape %q", std::string(pair));
    }
    bool known = false;
    for (std::string_view a : allowed) known = known || a == key;
    if (!known || !seen.insert(key).second) return errInvalidQuery;
    out[key] = std::move(value);
  }
  return out;
}

void writeDravik2ReadError(applog::Logger* log, ResponseWriter& w, const base::Error& err) {
  const bool known = base::Is(err, dravik2::ErrRuntimeUnavailable) || base::Is(err, dravik2::ErrInvalidRequest) ||
                     base::Is(err, dravik2::ErrSessionNotFound) || base::Is(err, dravik2::ErrInvalidSessionTitle) ||
                     base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
  WriteServiceError(log, w, known ? err : base::Errorf("%w: %w", dravik2::ErrRuntimeUnavailable, err));
}

base::Result<dv1::TranscriptReadRequest> parseDravik2TranscriptRequest(std::string_view raw) {
  auto q = parseDravik2Query(raw, {"mode", "limit", "cursor", "snapshot_token", "anchor_item_id", "anchor_revision"});
  if (!q.ok()) return q.error();
  dv1::TranscriptReadRequest req;
  req.Mode = valueOf(*q, "mode");
  if (req.Mode.empty()) req.Mode = std::string(dv1::kTranscriptReadLatest);
  const std::string limit = valueOf(*q, "limit");
  if (limit.empty()) {
    req.Limit = kDefaultListLimit;
  } else if (auto v = canonicalInteger<int>(limit)) {
    req.Limit = *v;
  } else {
    return base::New("invalid transcript limit");
  }
  req.Cursor = valueOf(*q, "cursor");
  req.SnapshotToken = valueOf(*q, "snapshot_token");
  const std::string item = valueOf(*q, "anchor_item_id"), revision = valueOf(*q, "anchor_revision");
  if (!item.empty() || !revision.empty()) {
    auto rev = canonicalInteger<uint64_t>(revision);
    if (!rev) return base::New("invalid transcript anchor");
    req.Anchor = dv1::TranscriptScrollAnchor{item, *rev};
  }
  if (base::Error err = req.Validate()) return err;
  return req;
}

base::Result<dv1::PendingInteractionCollectionV2> readConsistentPendingInteractionCollectionV2(
    const base::Context& ctx, const Dravik2Reader& reader, const std::string& session_ref) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (base::Error err = ctx.Err()) return err;
    auto before = reader.GetSessionState(ctx, session_ref);
    if (!before.ok()) return before.error();
    auto collection = reader.ListPendingInteractions(ctx, session_ref);
    if (!collection.ok()) return collection.error();
    auto after = reader.GetSessionState(ctx, session_ref);
    if (!after.ok()) return after.error();
    if (before->StateVersion != after->StateVersion) continue;
    auto& c = *collection;
    auto v2 = dravik2::NewPendingInteractionCollectionV2(
        after->StateVersion, c.SchemaVersion, c.SessionRef, c.ChangeToken, c.Coverage,
        c.Interactions ? std::move(*c.Interactions) : std::vector<dv1::PendingInteractionItem>(), c.Truncated);
    // What failed to build stays inside the bridge.
    if (!v2.ok()) return dravik2::ErrRuntimeUnavailable;
    return std::move(*v2);
  }
  return dravik2::ErrRuntimeUnavailable;
}

// ---- catalogue ----

void handleDravik2Sessions(ResponseWriter& w, Request& r, const Deps& d) {
  auto q = parseDravik2Query(r.RawQuery(), {"agent_kind", "limit", "cursor"});
  if (!q.ok()) return writeInvalid(w, d, q.error());
  auto limit = parseListLimit(*q);
  if (!limit) return writeInvalid(w, d);
  dravik2::SessionListRequest req{valueOf(*q, "agent_kind"), *limit, valueOf(*q, "cursor")};
  if (req.Cursor.size() > kMaxCursorBytes) return writeInvalid(w, d);
  auto reader = dravik2Reader(w, d);
  if (!reader) return;
  const base::Clock& clock = *dravik2ListClock;
  const base::Duration start = clock.SteadyNow();
  auto trace = std::make_shared<dravik2::SessionListTrace>();
  auto page = reader->ListSessions(dravik2::ContextWithSessionListTrace(r.ctx, trace), req);
  if (!page.ok()) return writeDravik2ReadError(d.Log, w, page.error());
  const base::Duration listed = clock.SteadyNow();
  enrichSessionListSpaceNames(r, d, *page);
  const base::Duration end = clock.SteadyNow();
  logSlowSessionList(d, end - start, end - listed, trace->Timing());
  answer(w, d, wireDravikSessionPage(*page), false);
}

void handleDravik2ArchivedSessions(ResponseWriter& w, Request& r, const Deps& d) {
  if (!hasDevicePrincipal(r)) return writeServiceError(w, d, dravik2::ErrRuntimeUnavailable);
  auto q = parseDravik2Query(r.RawQuery(), {"limit", "cursor"});
  if (!q.ok()) return writeInvalid(w, d, q.error());
  auto limit = parseListLimit(*q);
  if (!limit) return writeInvalid(w, d);
  auto overlay = dravik2Overlay(w, d);
  if (!overlay) return;
  auto page = overlay->ListArchivedSessions(r.ctx, dravik2::SessionListRequest{"", *limit, valueOf(*q, "cursor")});
  if (!page.ok()) return writeServiceError(w, d, page.error());
  enrichSessionListSpaceNames(r, d, *page);
  answer(w, d, wireDravikSessionPage(*page), false);
}

void handleDravik2Session(ResponseWriter& w, Request& r, const Deps& d) {
  if (!r.RawQuery().empty()) return writeInvalid(w, d);
  auto reader = dravik2Reader(w, d);
  if (!reader) return;
  auto view = reader->GetSession(r.ctx, r.PathValue("sessionRef"));
  if (!view.ok()) return writeDravik2ReadError(d.Log, w, view.error());
  answer(w, d, wireDravikSessionView(*view), false);
}

namespace {

void mutateDravik2Archive(ResponseWriter& w, Request& r, const Deps& d, bool archive) {
  if (!hasDevicePrincipal(r)) return writeServiceError(w, d, dravik2::ErrRuntimeUnavailable);
  if (!r.RawQuery().empty()) return writeInvalid(w, d);
  auto overlay = dravik2Overlay(w, d);
  if (!overlay) return;
  const std::string ref = r.PathValue("sessionRef");
  auto view = archive ? overlay->ArchiveSession(r.ctx, ref) : overlay->UnarchiveSession(r.ctx, ref);
  if (!view.ok()) return writeServiceError(w, d, view.error());
  answer(w, d, wireDravikSessionView(*view), false);
}

// A read of one record: no query, the reader, the port call, the answer.
template <class Read, class Convert>
void plainRead(ResponseWriter& w, Request& r, const Deps& d, bool no_store, Read read, Convert convert) {
  if (!r.RawQuery().empty()) return writeInvalid(w, d);
  auto reader = dravik2Reader(w, d);
  if (!reader) return;
  auto record = read(*reader);
  if (!record.ok()) return writeDravik2ReadError(d.Log, w, record.error());
  answer(w, d, convert(*record), no_store);
}

}  // namespace

void handleDravik2Archive(ResponseWriter& w, Request& r, const Deps& d) { mutateDravik2Archive(w, r, d, true); }
void handleDravik2Unarchive(ResponseWriter& w, Request& r, const Deps& d) { mutateDravik2Archive(w, r, d, false); }

// ---- reads ----

void handleDravik2SessionState(ResponseWriter& w, Request& r, const Deps& d) {
  plainRead(w, r, d, false, [&](const Dravik2Reader& p) { return p.GetSessionState(r.ctx, r.PathValue("sessionRef")); },
            wireDravikSessionState);
}
void handleDravik2SessionDetail(ResponseWriter& w, Request& r, const Deps& d) {
  plainRead(w, r, d, false, [&](const Dravik2Reader& p) { return p.GetSessionDetail(r.ctx, r.PathValue("sessionRef")); },
            wireDravikSessionDetail);
}
void handleDravik2SessionChangeSnapshot(ResponseWriter& w, Request& r, const Deps& d) {
  plainRead(
      w, r, d, true, [&](const Dravik2Reader& p) { return p.GetSessionChangeSnapshot(r.ctx, r.PathValue("sessionRef")); },
      wireDravikSessionChangeSnapshot);
}
void handleDravik2PendingInteraction(ResponseWriter& w, Request& r, const Deps& d) {
  plainRead(
      w, r, d, true, [&](const Dravik2Reader& p) { return p.GetPendingInteraction(r.ctx, r.PathValue("sessionRef")); },
      wireDravikPendingInteractionResponse);
}
void handleDravik2PendingInteractions(ResponseWriter& w, Request& r, const Deps& d) {
  plainRead(
      w, r, d, true, [&](const Dravik2Reader& p) { return p.ListPendingInteractions(r.ctx, r.PathValue("sessionRef")); },
      wireDravikPendingInteractionCollection);
}
void handleDravik2PendingInteractionsV2(ResponseWriter& w, Request& r, const Deps& d) {
  plainRead(
      w, r, d, true,
      [&](const Dravik2Reader& p) {
        return readConsistentPendingInteractionCollectionV2(r.ctx, p, r.PathValue("sessionRef"));
      },
      wireDravikPendingInteractionCollectionV2);
}
void handleDravik2CollectionStatus(ResponseWriter& w, Request& r, const Deps& d) {
  plainRead(w, r, d, false, [&](const Dravik2Reader& p) { return p.GetCollectionStatus(r.ctx); },
            wireDravikCollectionStatus);
}
void handleDravik2CollectionStatusV2(ResponseWriter& w, Request& r, const Deps& d) {
  plainRead(w, r, d, true, [&](const Dravik2Reader& p) { return p.GetCollectionStatusV2(r.ctx); },
            wireDravikCollectionStatusV2);
}
void handleDravik2ProviderStatus(ResponseWriter& w, Request& r, const Deps& d) {
  plainRead(w, r, d, true, [&](const Dravik2Reader& p) { return p.GetProviderStatus(r.ctx); },
            wireDravikProviderStatus);
}

void handleDravik2Transcript(ResponseWriter& w, Request& r, const Deps& d) {
  auto req = parseDravik2TranscriptRequest(r.RawQuery());
  if (!req.ok()) return writeInvalid(w, d, req.error());
  auto reader = dravik2Reader(w, d);
  if (!reader) return;
  auto outcome = reader->ReadTranscript(r.ctx, r.PathValue("sessionRef"), *req);
  if (!outcome.ok()) return writeDravik2ReadError(d.Log, w, outcome.error());
  answer(w, d, wireDravikTranscriptOutcome(*outcome), true);
}

// ---- session management ----

namespace {

constexpr std::string_view kRenameRequestSchema = "dv2.session-rename-request.v1";
constexpr std::string_view kResumeRequestSchema = "dv2.session-resume-request.v1";
constexpr std::string_view kManagementSchema = "dv2.session-management.v1";
constexpr std::string_view kRenameResultSchema = "dv2.session-rename-result.v1";
constexpr std::string_view kResumeResultSchema = "dv2.session-resume-result.v1";

BodyOptions managementBodyOptions(const Deps& d) {
  BodyOptions o;
  o.MaxBytes = kManagementBodyLimit;
  o.Log = d.Log;
  return o;
}

// The port and the session ref after the common checks; null when refused.
std::shared_ptr<AgentSessionManager> agentSessionManagerRequest(ResponseWriter& w, Request& r, const Deps& d,
                                                                std::string* ref) {
  if (!hasDevicePrincipal(r)) {
    writeServiceError(w, d, dravik2::ErrRuntimeUnavailable);
    return nullptr;
  }
  *ref = r.PathValue("sessionRef");
  if (!r.RawQuery().empty() || ref->empty() || ref->size() > kMaxSessionRefBytes) {
    writeInvalid(w, d);
    return nullptr;
  }
  if (!d.AgentSessionManager) writeServiceError(w, d, sessionmanage::ErrUnavailable);
  return d.AgentSessionManager;
}

void fillTarget(const sessionmanage::TargetResult& t, wire::DravikSessionRenameTargetResult* out) {
  out->set_status(t.Status);
  out->set_channel(t.Channel);
  out->set_reason_code(t.ReasonCode);
}

}  // namespace

void handleDravik2SessionManagement(ResponseWriter& w, Request& r, const Deps& d) {
  std::string ref;
  auto port = agentSessionManagerRequest(w, r, d, &ref);
  if (!port) return;
  auto m = port->Management(r.ctx, ref);
  if (!m.ok()) return writeServiceError(w, d, m.error());
  wire::DravikSessionManagement out;
  out.set_schema_version(std::string(kManagementSchema));
  out.set_session_ref(m->SessionRef);
  out.mutable_rename()->set_available(m->Rename.Available);
  out.mutable_rename()->set_reason_code(m->Rename.ReasonCode);
  out.mutable_resume()->set_available(m->Resume.Available);
  out.mutable_resume()->set_reason_code(m->Resume.ReasonCode);
  out.set_title_channel(m->TitleChannel);
  out.set_tab_backend(m->TabBackend);
  answer(w, d, std::move(out), true);
}

void handleDravik2SessionRename(ResponseWriter& w, Request& r, const Deps& d) {
  std::string ref;
  auto port = agentSessionManagerRequest(w, r, d, &ref);
  if (!port) return;
  wire::DravikSessionRenameRequest req;
  if (!decodeProtoBody(w, r, &req, managementBodyOptions(d))) return;
  if (req.schema_version() != kRenameRequestSchema) return writeServiceError(w, d, sessionmanage::ErrInvalidRequest);
  std::vector<std::string> targets(req.targets().begin(), req.targets().end());
  auto res = port->Rename(r.ctx, ref, req.title(), targets);
  if (!res.ok()) return writeServiceError(w, d, res.error());
  wire::DravikSessionRenameResult out;
  out.set_schema_version(std::string(kRenameResultSchema));
  *out.mutable_session() = wireDravikSessionSummary(res->Session);
  fillTarget(res->Title, out.mutable_title());
  fillTarget(res->Tab, out.mutable_tab());
  answer(w, d, std::move(out), false);
}

void handleDravik2SessionResume(ResponseWriter& w, Request& r, const Deps& d) {
  std::string ref;
  auto port = agentSessionManagerRequest(w, r, d, &ref);
  if (!port) return;
  wire::DravikSessionResumeRequest req;
  if (!decodeProtoBody(w, r, &req, managementBodyOptions(d))) return;
  if (req.schema_version() != kResumeRequestSchema) return writeServiceError(w, d, sessionmanage::ErrInvalidRequest);
  auto res = port->Resume(r.ctx, ref, req.request_id());
  if (!res.ok()) return writeServiceError(w, d, res.error());
  wire::DravikSessionResumeResult out;
  out.set_schema_version(std::string(kResumeResultSchema));
  out.set_session_ref(res->SessionRef);
  out.set_request_id(res->RequestID);
  out.set_status(res->Status);
  out.set_reason_code(res->ReasonCode);
  out.set_workspace_created(res->WorkspaceCreated);
  out.set_backend(res->Backend);
  out.set_workspace_name(res->WorkspaceName);
  answer(w, d, std::move(out), false);
}

}  // namespace corvanta::httpapi::v2::detail
