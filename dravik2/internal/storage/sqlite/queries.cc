#include <functional>
#include <string>
#include <tuple>

#include "base/base64/base64.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "dravik2/api/v1/codec.h"
#include "dravik2/api/v1/transcript.h"
#include "dravik2/internal/identity/identity.h"
#include "dravik2/internal/storage/sqlite/store.h"

namespace dravik2::storage::sqlite {

using base::Errorf;
using base::sqlite::Blob;

namespace {

constexpr base::base64::Encoding kRawURL = base::base64::RawURLEncoding.Strict();

base::Error ErrInvalidSessionList() { return Errorf("invalid session list request"); }
base::Error ErrInvalidTranscriptList() { return Errorf("invalid transcript list request"); }

// The JSON bytes of a cursor text that is the canonical encoding of them.
base::Result<std::string> CursorBytes(std::string_view text) {
  if (text.size() > detail::kMaxCursorChars) return ErrInvalidCatalogCursor;
  base::Result<std::string> bytes = kRawURL.Decode(text);
  if (!bytes.ok() || kRawURL.Encode(*bytes) != text) return ErrInvalidCatalogCursor;
  return bytes;
}

// The cursor text of a finished cursor record.
base::Result<std::string> CursorText(base::json::Writer&& w) {
  base::Result<std::string> json = std::move(w).Finish();
  if (!json.ok()) return json.error();
  return kRawURL.Encode(*json);
}

// A cursor record read from its text by `read`, accepted only when `encode`
// gives back exactly that text.
template <class C>
base::Result<C> DecodeCursor(std::string_view text, const std::function<void(base::json::ObjectReader&, C&)>& read,
                             base::Result<std::string> (*encode)(const C&)) {
  if (text.empty()) return C{};
  base::Result<std::string> bytes = CursorBytes(text);
  if (!bytes.ok()) return bytes.error();
  C c;
  base::Error e = detail::strictJSON(*bytes, [&](const base::json::Value& v, std::string_view src) {
    base::json::ObjectReader r(v, src, detail::strictReaderOptions());
    read(r, c);
    return r.Finish();
  });
  if (e) return ErrInvalidCatalogCursor;
  base::Result<std::string> again = encode(c);
  if (!again.ok() || *again != text) return ErrInvalidCatalogCursor;
  return c;
}

// A stored JSON array of strings; null and anything else is refused.
base::Result<std::vector<std::string>> DecodeStrings(std::string_view bytes) {
  base::Result<base::json::Value> v = base::json::Parse(bytes);
  if (!v.ok() || !v->IsArray()) return ErrSchemaCorrupt;
  std::vector<std::string> out;
  for (const base::json::Value& item : v->Items()) {
    if (!item.IsString()) return ErrSchemaCorrupt;
    out.push_back(item.AsString());
  }
  return out;
}

// One fetched transcript row.
struct transcriptQueryRow {
  domain::TranscriptItem item;
  int64_t at = 0;
  uint64_t ingestSeq = 0;
  int64_t factIndex = 0;
  size_t jsonBytes = 0;
};

// Reads one view row into a page item, checking the revision record against
// its columns.
base::Error scanTranscriptItem(rowScanner& row, transcriptQueryRow* out) {
  domain::TranscriptItem& item = out->item;
  std::string kind, role;
  Blob record, sources;
  int64_t provisional = 0;
  if (base::Error e = row.Scan(&item.ItemID, &item.Revision, &kind, &role, &record, &provisional, &out->at,
                               &out->ingestSeq, &out->factIndex, &sources)) {
    return e;
  }
  bool wire_provisional = false;
  int64_t presentation = -1;
  base::Error e = detail::strictJSON(record.bytes, [&](const base::json::Value& v, std::string_view src) {
    base::json::ObjectReader r(v, src, detail::strictReaderOptions());
    r.String("kind", &item.Kind).String("role", &item.Role);
    if (const base::json::Value* blocks = r.Get("content_blocks")) {
      if (!blocks->IsArray()) return ErrSchemaCorrupt;
      for (const base::json::Value& b : blocks->Items()) {
        domain::ContentBlock block;
        base::json::ObjectReader br(b, src, detail::strictReaderOptions());
        br.String("type", &block.Type)
            .String("text", &block.Text)
            .String("tool_name", &block.ToolName)
            .String("tool_call_id", &block.ToolCallID)
            .String("input", &block.Input)
            .String("tool_status", &block.ToolStatus)
            .String("rejection_source", &block.RejectionSource);
        if (base::Error be = br.Finish()) return be;
        item.ContentBlocks.push_back(std::move(block));
      }
    }
    r.Bool("provisional", &wire_provisional)
        .Int64("presentation_at_unix_ms", &presentation)
        .String("origin_kind", &item.OriginKind)
        .String("prompt_source", &item.PromptSource)
        .String("user_type", &item.UserType)
        .String("message_source", &item.MessageSource);
    return r.Finish();
  });
  if (e || item.Kind != kind || item.Role != role || wire_provisional != (provisional == 1) || presentation < 0) {
    return ErrSchemaCorrupt;
  }
  item.Provisional = wire_provisional;
  item.PresentationAt = base::Time::UnixMilli(out->at);
  base::Result<std::vector<std::string>> kinds = DecodeStrings(sources.bytes);
  if (!kinds.ok()) return kinds.error();
  item.SourceKinds = std::move(kinds).value();
  return {};
}

// Steps to the next row and reads it; false at the end.
base::Result<bool> FetchTranscriptRow(base::sqlite::Rows& rows, transcriptQueryRow* out) {
  if (!rows.Next()) {
    if (base::Error e = rows.Err()) return e;
    return false;
  }
  *out = transcriptQueryRow{};
  if (base::Error e = scanTranscriptItem(rows, out)) return e;
  auto [api, err] = api::v1::NewTranscriptItem(out->item);
  if (err) return ErrSchemaCorrupt;
  std::optional<size_t> size = api::v1::detail::EncodedSize(api);
  if (!size) return ErrSchemaCorrupt;
  out->jsonBytes = *size;
  return true;
}

}  // namespace

namespace detail {

base::Result<domain::SessionSummary> scanSessionSummary(rowScanner& row) {
  domain::SessionSummary s;
  std::string kind, origin, session, global;
  int64_t first = 0, last = 0;
  if (base::Error e = row.Scan(&kind, &origin, &session, &global, &s.Title, &s.CwdSummary, &first, &last,
                               &s.IdentityRevision, &s.StateVersion, &s.MessageProjectionVersion, &s.StateFreshness)) {
    return e;
  }
  base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(global);
  if (!id.ok() || id->AgentKind != kind || id->OriginServerID != origin || id->AgentSessionID != session) {
    return ErrSchemaCorrupt;
  }
  s.Identity = std::move(id).value();
  s.FirstObservedAt = base::Time::UnixMilli(first);
  s.LastActivityAt = base::Time::UnixMilli(last);
  return s;
}

base::Result<std::string> encodeCatalogCursor(const catalogCursor& c) {
  if (c.Version != 1 || c.CatalogChangeSequence == 0 || c.LastActivityUnixMS < 0 || c.LastGlobalSessionID.empty() ||
      (!c.AgentKind.empty() && !domain::IsValidAgentKind(c.AgentKind)) ||
      !identity::ParseGlobalSessionID(c.LastGlobalSessionID).ok()) {
    return ErrInvalidCatalogCursor;
  }
  base::json::Writer w;
  w.BeginObject();
  w.Key("v").Uint(c.Version);
  w.Key("catalog_change_seq").Uint(c.CatalogChangeSequence);
  if (!c.AgentKind.empty()) w.Key("agent_kind").String(c.AgentKind);
  w.Key("last_activity_unix_ms").Int(c.LastActivityUnixMS);
  w.Key("last_global_session_id").String(c.LastGlobalSessionID);
  w.EndObject();
  return CursorText(std::move(w));
}

base::Result<catalogCursor> decodeCatalogCursor(std::string_view text) {
  return DecodeCursor<catalogCursor>(
      text,
      [](base::json::ObjectReader& r, catalogCursor& c) {
        r.Uint64("v", &c.Version)
            .Uint64("catalog_change_seq", &c.CatalogChangeSequence)
            .String("agent_kind", &c.AgentKind)
            .Int64("last_activity_unix_ms", &c.LastActivityUnixMS)
            .String("last_global_session_id", &c.LastGlobalSessionID);
      },
      encodeCatalogCursor);
}

base::Result<std::string> encodeTranscriptCursor(const transcriptCursor& c) {
  if (c.Version != 1 || c.GlobalSessionID.empty() || !identity::ParseGlobalSessionID(c.GlobalSessionID).ok() ||
      c.ProjectionGeneration == 0 || c.SnapshotChangeSeq == 0 || c.LineageEpoch == 0 || c.PrivacyEpoch == 0 ||
      c.RetentionEpoch == 0 || c.LastPresentationMS < 0 || c.LastIngestSeq == 0 || c.LastFactIndex < 0 ||
      c.LastFactIndex > INT32_MAX || c.LastItemID.empty()) {
    return ErrInvalidCatalogCursor;
  }
  base::json::Writer w;
  w.BeginObject();
  w.Key("v").Uint(c.Version);
  w.Key("global_session_id").String(c.GlobalSessionID);
  w.Key("projection_generation").Uint(c.ProjectionGeneration);
  w.Key("snapshot_change_seq").Uint(c.SnapshotChangeSeq);
  w.Key("lineage_epoch").Uint(c.LineageEpoch);
  w.Key("privacy_epoch").Uint(c.PrivacyEpoch);
  w.Key("retention_epoch").Uint(c.RetentionEpoch);
  w.Key("last_presentation_unix_ms").Int(c.LastPresentationMS);
  w.Key("last_ingest_seq").Uint(c.LastIngestSeq);
  w.Key("last_fact_index").Int(c.LastFactIndex);
  w.Key("last_item_id").String(c.LastItemID);
  w.EndObject();
  return CursorText(std::move(w));
}

base::Result<transcriptCursor> decodeTranscriptCursor(std::string_view text) {
  return DecodeCursor<transcriptCursor>(
      text,
      [](base::json::ObjectReader& r, transcriptCursor& c) {
        r.Uint64("v", &c.Version)
            .String("global_session_id", &c.GlobalSessionID)
            .Uint64("projection_generation", &c.ProjectionGeneration)
            .Uint64("snapshot_change_seq", &c.SnapshotChangeSeq)
            .Uint64("lineage_epoch", &c.LineageEpoch)
            .Uint64("privacy_epoch", &c.PrivacyEpoch)
            .Uint64("retention_epoch", &c.RetentionEpoch)
            .Int64("last_presentation_unix_ms", &c.LastPresentationMS)
            .Uint64("last_ingest_seq", &c.LastIngestSeq)
            .Int64("last_fact_index", &c.LastFactIndex)
            .String("last_item_id", &c.LastItemID);
      },
      encodeTranscriptCursor);
}

base::Result<size_t> transcriptPageJSONBytes(uint64_t generation, uint64_t snapshot, std::string_view version,
                                             size_t items, size_t item_bytes, std::string_view next_cursor) {
  auto [page, err] = api::v1::NewTranscriptPage(generation, snapshot, version, {}, next_cursor);
  if (err) return ErrSchemaCorrupt;
  std::optional<size_t> empty = api::v1::detail::EncodedSize(page);
  if (!empty) return ErrSchemaCorrupt;
  return items == 0 ? *empty : *empty + item_bytes + items - 1;
}

}  // namespace detail

base::Result<domain::SessionPage> Store::ListSessions(const base::Context& ctx, const domain::SessionFilter& filter,
                                                      const domain::PageRequest& page) {
  return detail::absentIfClosed(ListSessionsOpen(ctx, filter, page), ErrInvalidSessionList());
}

base::Result<domain::SessionSummary> Store::GetSession(const base::Context& ctx, std::string_view global_session_id) {
  return detail::absentIfClosed(GetSessionOpen(ctx, global_session_id), ErrInvalidDatabasePath);
}

base::Result<domain::SessionState> Store::GetSessionState(const base::Context& ctx,
                                                          std::string_view global_session_id) {
  return detail::absentIfClosed(GetSessionStateOpen(ctx, global_session_id), ErrInvalidDatabasePath);
}

base::Result<TranscriptPage> Store::ListTranscript(const base::Context& ctx, std::string_view global_session_id,
                                                   const domain::TranscriptPageRequest& page) {
  return detail::absentIfClosed(ListTranscriptOpen(ctx, global_session_id, page), ErrInvalidTranscriptList());
}

base::Result<domain::SessionPage> Store::ListSessionsOpen(const base::Context& ctx,
                                                          const domain::SessionFilter& filter,
                                                          const domain::PageRequest& page) {
  if (!db || page.Limit < 1 || page.Limit > 500 ||
      (!filter.AgentKind.empty() && !domain::IsValidAgentKind(filter.AgentKind))) {
    return ErrInvalidSessionList();
  }
  base::Result<detail::catalogCursor> cursor = detail::decodeCatalogCursor(page.Cursor);
  if (!cursor.ok()) return cursor.error();
  const bool paging = !page.Cursor.empty();
  uint64_t current = 0;
  base::Error e = db->QueryRow(ctx, "SELECT current_change_seq FROM catalog_meta\n\t\t\tWHERE singleton = 1").Scan(&current);
  uint64_t snapshot = 0;
  if (paging) {
    if (cursor->AgentKind != filter.AgentKind || e || current < cursor->CatalogChangeSequence) {
      return ErrInvalidCatalogCursor;
    }
    snapshot = cursor->CatalogChangeSequence;
  } else {
    if (e && !base::Is(e, base::sqlite::ErrNoRows)) return Errorf("read catalog snapshot: %w", e);
    snapshot = e ? 0 : current;
  }
  base::Result<base::sqlite::Rows> rows =
      db->Query(ctx,
                detail::kCatalogPageSQL,
                snapshot, snapshot, filter.AgentKind, filter.AgentKind, cursor->LastGlobalSessionID,
                cursor->LastActivityUnixMS, cursor->LastActivityUnixMS, cursor->LastGlobalSessionID,
                page.Limit + 1);
  if (!rows.ok()) return Errorf("list catalog sessions: %w", rows.error());
  domain::SessionPage out;
  out.CatalogChangeSequence = snapshot;
  bool more = false;
  while (rows->Next()) {
    base::Result<domain::SessionSummary> s = detail::scanSessionSummary(*rows);
    if (!s.ok()) return s.error();
    if (static_cast<int>(out.Sessions.size()) == page.Limit) {
      more = true;
      break;
    }
    out.Sessions.push_back(std::move(s).value());
  }
  if (base::Error re = rows->Err()) return Errorf("iterate catalog sessions: %w", re);
  (void)rows->Close();
  if (more) {
    const domain::SessionSummary& last = out.Sessions.back();
    base::Result<std::string> next = detail::encodeCatalogCursor(
        {1, snapshot, filter.AgentKind, last.LastActivityAt.UnixMilliseconds(), last.Identity.GlobalSessionID});
    if (!next.ok()) return next.error();
    out.NextCursor = std::move(next).value();
  }
  return out;
}

base::Result<domain::SessionSummary> Store::GetSessionOpen(const base::Context& ctx,
                                                           std::string_view global_session_id) {
  if (!db) return ErrInvalidDatabasePath;
  base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(global_session_id);
  if (!id.ok()) return id.error();
  base::sqlite::Row row =
      db->QueryRow(ctx,
                   "SELECT sessions.agent_kind, origins.origin_server_id,\n"
                   "\t\tsessions.agent_session_id, sessions.global_session_id, versions.title, versions.cwd_summary,\n"
                   "\t\tsessions.first_observed_at_unix_ms, versions.last_activity_at_unix_ms,\n"
                   "\t\tversions.identity_revision, versions.state_version, versions.message_projection_version,\n"
                   "\t\tversions.state_freshness\n"
                   "\t\tFROM agent_sessions sessions JOIN origin_servers origins ON origins.origin_id = "
                   "sessions.origin_id\n"
                   "\t\tJOIN session_catalog_versions versions ON versions.agent_session_pk = "
                   "sessions.agent_session_pk\n"
                   "\t\tWHERE sessions.global_session_id = ? AND versions.valid_to_seq IS NULL",
                   id->GlobalSessionID);
  base::Result<domain::SessionSummary> s = detail::scanSessionSummary(row);
  if (!s.ok() && base::Is(s.error(), base::sqlite::ErrNoRows)) return ErrSessionNotFound;
  return s;
}

base::Result<domain::SessionState> Store::GetSessionStateOpen(const base::Context& ctx,
                                                              std::string_view global_session_id) {
  if (!db) return ErrInvalidDatabasePath;
  base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(global_session_id);
  if (!id.ok()) return id.error();
  domain::SessionState st;
  int64_t working = 0, needs_user = 0, idle = 0, sleeping = 0, unattributed = 0;
  Blob reasons;
  base::Error e = db->QueryRow(ctx,
                               "SELECT state.state_version, state.working, state.needs_user,\n"
                               "\t\tstate.idle, state.sleeping, state.wait_reasons_json, state.unattributed, "
                               "state.freshness,\n"
                               "\t\tstate.evidence_class, state.runtime_coverage FROM session_state_current state\n"
                               "\t\tJOIN agent_sessions sessions ON sessions.agent_session_pk = state.agent_session_pk\n"
                               "\t\tWHERE sessions.global_session_id = ?",
                               id->GlobalSessionID)
                      .Scan(&st.StateVersion, &working, &needs_user, &idle, &sleeping, &reasons, &unattributed,
                            &st.Freshness, &st.EvidenceClass, &st.RuntimeCoverage);
  if (base::Is(e, base::sqlite::ErrNoRows)) return ErrSessionNotFound;
  if (e) return Errorf("read session state: %w", e);
  base::Result<std::vector<std::string>> list = DecodeStrings(reasons.bytes);
  if (!list.ok()) return list.error();
  st.GlobalSessionID = id->GlobalSessionID;
  st.Working = working == 1;
  st.NeedsUser = needs_user == 1;
  st.Idle = idle == 1;
  st.Sleeping = sleeping == 1;
  st.Unattributed = unattributed == 1;
  st.WaitReasons = std::move(list).value();
  return st;
}

base::Result<TranscriptPage> Store::ListTranscriptOpen(const base::Context& ctx, std::string_view global_session_id,
                                                       const domain::TranscriptPageRequest& page) {
  if (!db || page.Limit < 1 || page.Limit > 500) return ErrInvalidTranscriptList();
  base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(global_session_id);
  if (!id.ok()) return id.error();
  const std::string& global = id->GlobalSessionID;
  base::Result<detail::transcriptCursor> cursor = detail::decodeTranscriptCursor(page.Cursor);
  if (!cursor.ok()) return cursor.error();
  const bool paging = !page.Cursor.empty();
  if (paging && cursor->GlobalSessionID != global) return ErrInvalidCatalogCursor;

  int64_t session = 0;
  base::Error e =
      db->QueryRow(ctx, "SELECT agent_session_pk FROM agent_sessions\n\t\tWHERE global_session_id = ?", global)
          .Scan(&session);
  if (base::Is(e, base::sqlite::ErrNoRows)) return ErrSessionNotFound;
  if (e) return e;
  uint64_t generation = 0, current = 0, lineage = 0, privacy = 0, retention = 0;
  e = db->QueryRow(ctx,
                   "SELECT projection_generation, current_change_seq,\n"
                   "\t\tlineage_epoch, privacy_epoch, retention_epoch FROM transcript_session_meta\n"
                   "\t\tWHERE agent_session_pk = ?",
                   session)
          .Scan(&generation, &current, &lineage, &privacy, &retention);
  if (base::Is(e, base::sqlite::ErrNoRows)) {
    if (paging) return ErrInvalidCatalogCursor;
    return TranscriptPage{0, 0, "none", {}, ""};
  }
  if (e) return e;
  uint64_t snapshot = current;
  if (paging) {
    const detail::transcriptCursor& c = *cursor;
    if (c.ProjectionGeneration != generation || c.LineageEpoch != lineage || c.PrivacyEpoch != privacy ||
        c.RetentionEpoch != retention || c.SnapshotChangeSeq > current) {
      return ErrInvalidCatalogCursor;
    }
    snapshot = c.SnapshotChangeSeq;
  }
  const detail::transcriptCursor& c = *cursor;
  base::Result<base::sqlite::Rows> rows =
      db->Query(ctx,
                detail::kTranscriptPageSQL,
                session, snapshot, snapshot, c.LastItemID, c.LastPresentationMS, c.LastPresentationMS,
                c.LastIngestSeq, c.LastPresentationMS, c.LastIngestSeq, c.LastFactIndex, c.LastPresentationMS,
                c.LastIngestSeq, c.LastFactIndex, c.LastItemID, page.Limit + 1);
  if (!rows.ok()) return Errorf("list transcript: %w", rows.error());

  TranscriptPage out{generation, snapshot, base::Sprintf("g%d:%d", generation, snapshot), {}, ""};
  auto row_cursor = [&](const transcriptQueryRow& r) {
    return detail::encodeTranscriptCursor(
        {1, global, generation, snapshot, lineage, privacy, retention, r.at, r.ingestSeq, r.factIndex, r.item.ItemID});
  };
  transcriptQueryRow cur, next;
  base::Result<bool> have = FetchTranscriptRow(*rows, &cur);
  if (!have.ok()) return have.error();
  size_t item_bytes = 0;
  std::string last_cursor;  // the cursor of the page's last item
  while (*have) {
    if (static_cast<int>(out.Items.size()) == page.Limit) {
      out.NextCursor = last_cursor;
      return out;
    }
    base::Result<bool> following = FetchTranscriptRow(*rows, &next);
    if (!following.ok()) return following.error();
    std::string cur_cursor;
    if (*following) {
      base::Result<std::string> enc = row_cursor(cur);
      if (!enc.ok()) return enc.error();
      cur_cursor = std::move(enc).value();
    }
    base::Result<size_t> size = detail::transcriptPageJSONBytes(generation, snapshot, out.MessageProjectionVersion,
                                                                out.Items.size() + 1, item_bytes + cur.jsonBytes,
                                                                cur_cursor);
    if (!size.ok()) return size.error();
    if (*size > detail::kTranscriptPageBudget) {
      if (out.Items.empty()) return ErrSchemaCorrupt;
      out.NextCursor = last_cursor;
      return out;
    }
    item_bytes += cur.jsonBytes;
    out.Items.push_back(std::move(cur.item));
    // Empty only when no row follows, and then the loop ends here.
    last_cursor = std::move(cur_cursor);
    cur = std::move(next);
    have = following;
  }
  return out;
}

}  // namespace dravik2::storage::sqlite
