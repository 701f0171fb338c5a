#include <algorithm>
#include <string>
#include <tuple>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "dravik2/internal/storage/sqlite/store.h"

namespace dravik2::storage::sqlite::detail {

using base::Errorf;
using base::sqlite::Blob;
using base::sqlite::Tx;
using projector::Fact;

namespace {

// Where an item stands in the transcript: by time, then ingest sequence,
// then the fact's index.
struct transcriptPlacement {
  int64_t at = 0;
  uint64_t ingestSeq = 0;
  int64_t factIndex = 0;

  bool operator<(const transcriptPlacement& o) const {
    return std::tie(at, ingestSeq, factIndex) < std::tie(o.at, o.ingestSeq, o.factIndex);
  }
};

struct transcriptCurrentView {
  int64_t revisionPK = 0;
  transcriptPlacement placement;
  bool provisional = false;
};

// The revision record: its bytes are the content and their hash the
// content's identity.
std::string EncodeRevision(const Fact& f) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("kind").String(f.ItemKind);
  w.Key("role").String(f.Role);
  w.Key("content_blocks").BeginArray();
  for (const domain::ContentBlock& b : f.ContentBlocks) {
    w.BeginObject();
    w.Key("type").String(b.Type);
    w.Key("text").String(b.Text);
    w.Key("tool_name").String(b.ToolName);
    w.Key("tool_call_id").String(b.ToolCallID);
    if (!b.Input.empty()) w.Key("input").String(b.Input);
    if (!b.ToolStatus.empty()) w.Key("tool_status").String(b.ToolStatus);
    if (!b.RejectionSource.empty()) w.Key("rejection_source").String(b.RejectionSource);
    w.EndObject();
  }
  w.EndArray();
  w.Key("provisional").Bool(f.Provisional);
  w.Key("presentation_at_unix_ms").Int(f.ObservedAt.UnixMilliseconds());
  if (!f.OriginKind.empty()) w.Key("origin_kind").String(f.OriginKind);
  if (!f.PromptSource.empty()) w.Key("prompt_source").String(f.PromptSource);
  if (!f.UserType.empty()) w.Key("user_type").String(f.UserType);
  if (!f.MessageSource.empty()) w.Key("message_source").String(f.MessageSource);
  w.EndObject();
  return *std::move(w).Finish();
}

base::Result<std::optional<int64_t>> findTranscriptClaim(const base::Context& ctx, queryer& q, int64_t session,
                                                         std::string_view scope, std::string_view value) {
  int64_t item = 0;
  base::Error e = q.QueryRow(ctx,
                             "SELECT transcript_item_pk FROM transcript_claims\n"
                             "\t\tWHERE agent_session_pk = ? AND claim_scope = ? AND claim_value = ?",
                             session, scope, value)
                      .Scan(&item);
  if (base::Is(e, base::sqlite::ErrNoRows)) return std::optional<int64_t>();
  if (e) return e;
  return std::optional<int64_t>(item);
}

base::Error bindTranscriptClaim(const base::Context& ctx, Tx& tx, int64_t session, std::string_view scope,
                                std::string_view value, int64_t item, uint64_t ingest_seq) {
  auto r = tx.Exec(ctx,
                   "INSERT INTO transcript_claims (\n"
                   "\t\tagent_session_pk, claim_scope, claim_value, transcript_item_pk, created_ingest_seq\n"
                   "\t) VALUES (?, ?, ?, ?, ?)",
                   session, scope, value, item, ingest_seq);
  return r.ok() ? base::Error() : r.error();
}

base::Result<int64_t> canonicalTranscriptItem(const base::Context& ctx, queryer& q, int64_t item) {
  int64_t canonical = 0;
  if (base::Error e =
          q.QueryRow(ctx, "SELECT canonical_item_pk FROM transcript_items\n\t\tWHERE transcript_item_pk = ?", item)
              .Scan(&canonical)) {
    return e;
  }
  return canonical;
}

base::Result<int64_t> resolveOrCreateTranscriptClaim(const base::Context& ctx, Tx& tx, int64_t session,
                                                     uint64_t ingest_seq, const projector::ItemClaim& claim,
                                                     base::Time pass_time) {
  base::Result<std::optional<int64_t>> bound = findTranscriptClaim(ctx, tx, session, claim.Scope, claim.Value);
  if (!bound.ok()) return bound.error();
  if (bound->has_value()) return **bound;
  std::string global;
  if (base::Error e =
          tx.QueryRow(ctx, "SELECT global_session_id FROM agent_sessions\n\t\tWHERE agent_session_pk = ?", session)
              .Scan(&global)) {
    return e;
  }
  const std::string id = transcriptItemID(global, claim.Scope, claim.Value);
  auto ins = tx.Exec(ctx,
                     "INSERT OR IGNORE INTO transcript_items (\n"
                     "\t\tagent_session_pk, item_id, created_at_unix_ms\n"
                     "\t) VALUES (?, ?, ?)",
                     session, id, pass_time.UnixMilliseconds());
  if (!ins.ok()) return Errorf("insert transcript item: %w", ins.error());
  int64_t item = 0;
  if (ins->rows_affected == 1 && ins->last_insert_id != 0) {
    item = ins->last_insert_id;
  } else if (base::Error e =
                 tx.QueryRow(ctx, "SELECT transcript_item_pk FROM transcript_items\n\t\t\tWHERE item_id = ?", id)
                     .Scan(&item)) {
    return e;
  }
  if (auto r = tx.Exec(ctx,
                       "UPDATE transcript_items SET canonical_item_pk = ?\n"
                       "\t\tWHERE transcript_item_pk = ? AND canonical_item_pk IS NULL",
                       item, item);
      !r.ok()) {
    return r.error();
  }
  if (base::Error e = bindTranscriptClaim(ctx, tx, session, claim.Scope, claim.Value, item, ingest_seq)) return e;
  return item;
}

base::Result<bool> insertTranscriptSource(const base::Context& ctx, Tx& tx, int64_t item, std::string_view kind) {
  auto r = tx.Exec(ctx,
                   "INSERT OR IGNORE INTO transcript_item_sources (\n"
                   "\t\ttranscript_item_pk, source_kind\n"
                   "\t) VALUES (?, ?)",
                   item, kind);
  if (!r.ok()) return r.error();
  return r->rows_affected == 1;
}

struct InsertedRevision {
  int64_t pk = 0;
  bool inserted = false;
};

base::Result<InsertedRevision> insertTranscriptRevision(const base::Context& ctx, Tx& tx, int64_t item,
                                                        uint64_t ingest_seq, int fact_index, const Fact& f) {
  const std::string record = EncodeRevision(f);
  const Blob hash{base::crypto::Sha256(record)};
  int64_t pk = 0;
  base::Error e = tx.QueryRow(ctx,
                              "SELECT transcript_revision_pk FROM transcript_revisions\n"
                              "\t\tWHERE transcript_item_pk = ? AND content_hash = ?",
                              item, hash)
                      .Scan(&pk);
  if (!e) return InsertedRevision{pk, false};
  if (!base::Is(e, base::sqlite::ErrNoRows)) return e;
  int64_t revision = 0;
  if (base::Error n = tx.QueryRow(ctx,
                                  "SELECT coalesce(max(revision), 0) + 1 FROM transcript_revisions\n"
                                  "\t\tWHERE transcript_item_pk = ?",
                                  item)
                          .Scan(&revision)) {
    return n;
  }
  auto ins = tx.Exec(ctx,
                     "INSERT INTO transcript_revisions (\n"
                     "\t\ttranscript_item_pk, revision, item_kind, role, content_blocks_json, content_hash,\n"
                     "\t\tprovisional, presentation_at_unix_ms, created_ingest_seq, created_fact_index\n"
                     "\t) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     item, revision, f.ItemKind, f.Role, Blob{record}, hash, f.Provisional,
                     f.ObservedAt.UnixMilliseconds(), ingest_seq, fact_index);
  if (!ins.ok()) return ins.error();
  return InsertedRevision{ins->last_insert_id, true};
}

struct candidate {
  int64_t pk = 0;
  int64_t visible = 0;
  std::string itemID;
};

// The winner first, then the alias.
base::Result<std::pair<int64_t, int64_t>> chooseTranscriptCanonical(const base::Context& ctx, Tx& tx, int64_t a,
                                                                    int64_t b) {
  candidate c[2] = {{a, 0, {}}, {b, 0, {}}};
  for (candidate& x : c) {
    if (base::Error e = tx.QueryRow(ctx,
                                    "SELECT first_visible_seq, item_id FROM transcript_items\n"
                                    "\t\t\tWHERE transcript_item_pk = ?",
                                    x.pk)
                            .Scan(&x.visible, &x.itemID)) {
      return e;
    }
  }
  const candidate &ca = c[0], &cb = c[1];
  const bool b_wins = (cb.visible != 0 && ca.visible == 0) ||
                      (ca.visible != 0 && cb.visible != 0 && cb.visible < ca.visible) ||
                      (ca.visible == cb.visible && cb.itemID < ca.itemID);
  return b_wins ? std::pair{b, a} : std::pair{a, b};
}

base::Result<std::optional<transcriptCurrentView>> currentTranscriptView(const base::Context& ctx, queryer& q,
                                                                         int64_t canonical) {
  transcriptCurrentView v;
  int64_t provisional = 0;
  base::Error e = q.QueryRow(ctx,
                             "SELECT views.transcript_revision_pk, views.presentation_at_unix_ms,\n"
                             "\t\tviews.presentation_ingest_seq, views.presentation_fact_index, revisions.provisional\n"
                             "\t\tFROM transcript_view_versions views JOIN transcript_revisions revisions\n"
                             "\t\tON revisions.transcript_revision_pk = views.transcript_revision_pk\n"
                             "\t\tWHERE views.canonical_item_pk = ? AND views.valid_to_seq IS NULL",
                             canonical)
                      .Scan(&v.revisionPK, &v.placement.at, &v.placement.ingestSeq, &v.placement.factIndex,
                            &provisional);
  if (base::Is(e, base::sqlite::ErrNoRows)) return std::optional<transcriptCurrentView>();
  if (e) return e;
  if (provisional != 0 && provisional != 1) return ErrSchemaCorrupt;
  v.provisional = provisional == 1;
  return std::optional<transcriptCurrentView>(v);
}

base::Result<transcriptPlacement> earliestTranscriptPlacement(const base::Context& ctx, Tx& tx,
                                                              transcriptPlacement p,
                                                              std::initializer_list<int64_t> items) {
  for (int64_t item : items) {
    transcriptPlacement other;
    base::Error e = tx.QueryRow(ctx,
                                "SELECT presentation_at_unix_ms, presentation_ingest_seq,\n"
                                "\t\t\tpresentation_fact_index FROM transcript_view_versions WHERE canonical_item_pk = "
                                "?\n"
                                "\t\t\tAND valid_to_seq IS NULL",
                                item)
                        .Scan(&other.at, &other.ingestSeq, &other.factIndex);
    if (base::Is(e, base::sqlite::ErrNoRows)) continue;
    if (e) return e;
    if (other < p) p = other;
  }
  return p;
}

base::Result<int64_t> preferredTranscriptRevision(const base::Context& ctx, Tx& tx, int64_t revision,
                                                  bool provisional, std::initializer_list<int64_t> items) {
  if (!provisional) return revision;
  for (int64_t item : items) {
    base::Result<std::optional<transcriptCurrentView>> v = currentTranscriptView(ctx, tx, item);
    if (!v.ok()) return v.error();
    if (v->has_value() && !(*v)->provisional) return (*v)->revisionPK;
  }
  return revision;
}

base::Result<int64_t> nextTranscriptSequence(const base::Context& ctx, Tx& tx, int64_t session) {
  int64_t seq = 0;
  if (base::Error e = tx.QueryRow(ctx,
                                  "UPDATE transcript_session_meta\n"
                                  "\t\tSET current_change_seq = current_change_seq + 1 WHERE agent_session_pk = ?\n"
                                  "\t\tRETURNING current_change_seq",
                                  session)
                          .Scan(&seq)) {
    return e;
  }
  return seq;
}

base::Result<std::vector<std::string>> transcriptSources(const base::Context& ctx, Tx& tx, int64_t canonical) {
  base::Result<base::sqlite::Rows> rows = tx.Query(ctx,
                                                   "SELECT DISTINCT sources.source_kind\n"
                                                   "\t\tFROM transcript_item_sources sources JOIN transcript_items "
                                                   "items\n"
                                                   "\t\tON items.transcript_item_pk = sources.transcript_item_pk\n"
                                                   "\t\tWHERE items.canonical_item_pk = ? ORDER BY sources.source_kind",
                                                   canonical);
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string kind;
    if (base::Error e = rows->Scan(&kind)) return e;
    out.push_back(std::move(kind));
  }
  if (base::Error e = rows->Err()) return e;
  if (base::Error e = rows->Close()) return e;
  return out;
}

base::Error insertTranscriptViewAtSequence(const base::Context& ctx, Tx& tx, int64_t session, int64_t canonical,
                                           int64_t revision, const transcriptPlacement& p, uint64_t generation,
                                           int64_t seq, std::string_view change_kind, base::Time pass_time) {
  base::Result<std::vector<std::string>> sources = transcriptSources(ctx, tx, canonical);
  if (!sources.ok()) return sources.error();
  base::json::Writer w;
  w.Strings(*sources);
  const std::string sources_json = *std::move(w).Finish();
  int64_t view_revision = 0;
  if (base::Error e = tx.QueryRow(ctx,
                                  "SELECT coalesce(max(view_revision), 0) + 1\n"
                                  "\t\tFROM transcript_view_versions WHERE canonical_item_pk = ?",
                                  canonical)
                          .Scan(&view_revision)) {
    return e;
  }
  if (auto r = tx.Exec(ctx,
                       "INSERT INTO transcript_view_versions (\n"
                       "\t\tagent_session_pk, canonical_item_pk, transcript_revision_pk, view_revision, "
                       "valid_from_seq,\n"
                       "\t\tpresentation_at_unix_ms, presentation_ingest_seq, presentation_fact_index, "
                       "source_kinds_json\n"
                       "\t) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       session, canonical, revision, view_revision, seq, p.at, p.ingestSeq, p.factIndex,
                       Blob{sources_json});
      !r.ok()) {
    return r.error();
  }
  if (auto r = tx.Exec(ctx,
                       "UPDATE transcript_items SET first_visible_seq = ?\n"
                       "\t\tWHERE transcript_item_pk = ? AND first_visible_seq = 0",
                       seq, canonical);
      !r.ok()) {
    return r.error();
  }
  if (auto r = tx.Exec(ctx,
                       "INSERT INTO transcript_changes (\n"
                       "\t\tagent_session_pk, change_seq, change_kind, canonical_item_pk, changed_at_unix_ms\n"
                       "\t) VALUES (?, ?, ?, ?, ?)",
                       session, seq, change_kind, canonical, pass_time.UnixMilliseconds());
      !r.ok()) {
    return r.error();
  }
  if (auto r = tx.Exec(ctx, "UPDATE agent_sessions SET message_projection_version = ?\n\t\tWHERE agent_session_pk = ?",
                       base::Sprintf("g%d:%d", generation, seq), session);
      !r.ok()) {
    return r.error();
  }
  return {};
}

base::Error publishTranscriptView(const base::Context& ctx, Tx& tx, int64_t session, int64_t canonical,
                                  int64_t revision, const transcriptPlacement& p, uint64_t generation,
                                  std::string_view change_kind, base::Time pass_time) {
  base::Result<int64_t> seq = nextTranscriptSequence(ctx, tx, session);
  if (!seq.ok()) return seq.error();
  if (auto r = tx.Exec(ctx,
                       "UPDATE transcript_view_versions SET valid_to_seq = ?\n"
                       "\t\tWHERE canonical_item_pk = ? AND valid_to_seq IS NULL",
                       *seq, canonical);
      !r.ok()) {
    return r.error();
  }
  return insertTranscriptViewAtSequence(ctx, tx, session, canonical, revision, p, generation, *seq, change_kind,
                                        pass_time);
}

base::Error mergeTranscriptItems(const base::Context& ctx, Tx& tx, int64_t session, int64_t canonical, int64_t alias,
                                 uint64_t evidence_seq, int evidence_index, int64_t revision,
                                 const transcriptPlacement& p, uint64_t generation, base::Time pass_time) {
  base::Result<int64_t> seq = nextTranscriptSequence(ctx, tx, session);
  if (!seq.ok()) return seq.error();
  if (auto r = tx.Exec(ctx,
                       "UPDATE transcript_view_versions SET valid_to_seq = ?\n"
                       "\t\tWHERE agent_session_pk = ? AND canonical_item_pk IN (?, ?) AND valid_to_seq IS NULL",
                       *seq, session, canonical, alias);
      !r.ok()) {
    return r.error();
  }
  if (auto r = tx.Exec(ctx,
                       "UPDATE transcript_items SET canonical_item_pk = ?\n\t\tWHERE canonical_item_pk IN (?, ?)",
                       canonical, canonical, alias);
      !r.ok()) {
    return r.error();
  }
  if (auto r = tx.Exec(ctx,
                       "INSERT INTO transcript_alias_edges (\n"
                       "\t\talias_item_pk, canonical_item_pk, activated_change_seq, evidence_ingest_seq, "
                       "evidence_fact_index\n"
                       "\t) VALUES (?, ?, ?, ?, ?)",
                       alias, canonical, *seq, evidence_seq, evidence_index);
      !r.ok()) {
    return r.error();
  }
  return insertTranscriptViewAtSequence(ctx, tx, session, canonical, revision, p, generation, *seq, "alias",
                                        pass_time);
}

}  // namespace

std::string transcriptItemID(std::string_view global_session_id, std::string_view scope, std::string_view value) {
  std::string data = "dravik2/transcript-item/v1";
  for (std::string_view part : {global_session_id, scope, value}) {
    data.push_back('\0');
    data.append(part);
  }
  return "dv2item_" + base::base64::RawURLEncoding.Encode(base::crypto::Sha256(data).substr(0, 16));
}

std::vector<projector::ItemClaim> canonicalClaims(const std::vector<projector::ItemClaim>& claims) {
  std::vector<projector::ItemClaim> out = claims;
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Scope, a.Value) < std::tie(b.Scope, b.Value);
  });
  return out;
}

base::Error applyTranscriptItem(const base::Context& ctx, Tx& tx, const projector::Manifest& manifest,
                                int64_t session, const projector::RawObservation& raw, int fact_index, const Fact& fact,
                                base::Time pass_time) {
  const uint64_t generation = manifest.Generation;
  if (auto r = tx.Exec(ctx,
                       "INSERT OR IGNORE INTO transcript_session_meta (\n"
                       "\t\tagent_session_pk, projection_generation\n"
                       "\t) VALUES (?, ?)",
                       session, generation);
      !r.ok()) {
    return Errorf("initialize transcript session: %w", r.error());
  }
  uint64_t stored_generation = 0;
  if (tx.QueryRow(ctx, "SELECT projection_generation FROM transcript_session_meta\n\t\tWHERE agent_session_pk = ?",
                  session)
          .Scan(&stored_generation) ||
      stored_generation != generation) {
    // A session's transcript belongs to the generation that began it.
    return ErrProjectionManifestConflict;
  }
  base::Result<int64_t> item =
      resolveOrCreateTranscriptClaim(ctx, tx, session, raw.IngestSequence, fact.ItemClaim, pass_time);
  if (!item.ok()) return item.error();
  base::Result<int64_t> canonical = canonicalTranscriptItem(ctx, tx, *item);
  if (!canonical.ok()) return canonical.error();
  base::Result<bool> source_added = insertTranscriptSource(ctx, tx, *item, raw.Envelope.Binding.SourceKind);
  if (!source_added.ok()) return source_added.error();
  base::Result<InsertedRevision> revision =
      insertTranscriptRevision(ctx, tx, *item, raw.IngestSequence, fact_index, fact);
  if (!revision.ok()) return revision.error();
  transcriptPlacement placement{fact.ObservedAt.UnixMilliseconds(), raw.IngestSequence, fact_index};

  int64_t c = *canonical;
  bool merged = false;
  for (const projector::ItemClaim& claim : canonicalClaims(fact.EquivalentClaims)) {
    base::Result<std::optional<int64_t>> bound = findTranscriptClaim(ctx, tx, session, claim.Scope, claim.Value);
    if (!bound.ok()) return bound.error();
    if (!bound->has_value()) {
      if (base::Error e = bindTranscriptClaim(ctx, tx, session, claim.Scope, claim.Value, *item, raw.IngestSequence)) {
        return e;
      }
      continue;
    }
    base::Result<int64_t> other = canonicalTranscriptItem(ctx, tx, **bound);
    if (!other.ok()) return other.error();
    if (*other == c) continue;
    base::Result<std::pair<int64_t, int64_t>> pick = chooseTranscriptCanonical(ctx, tx, c, *other);
    if (!pick.ok()) return pick.error();
    auto [winner, alias] = *pick;
    base::Result<transcriptPlacement> p = earliestTranscriptPlacement(ctx, tx, placement, {winner, alias});
    if (!p.ok()) return p.error();
    placement = *p;
    base::Result<int64_t> shown =
        preferredTranscriptRevision(ctx, tx, revision->pk, fact.Provisional, {winner, alias});
    if (!shown.ok()) return shown.error();
    if (base::Error e = mergeTranscriptItems(ctx, tx, session, winner, alias, raw.IngestSequence, fact_index, *shown,
                                             placement, generation, pass_time)) {
      return e;
    }
    c = winner;
    merged = true;
  }
  if (merged) return {};

  base::Result<std::optional<transcriptCurrentView>> view = currentTranscriptView(ctx, tx, c);
  if (!view.ok()) return view.error();
  if (!view->has_value()) {
    return publishTranscriptView(ctx, tx, session, c, revision->pk, placement, generation, "visible", pass_time);
  }
  const transcriptCurrentView& v = **view;
  int64_t shown = revision->pk;
  bool revision_added = revision->inserted;
  if (fact.Provisional && !v.provisional) {
    // A provisional fact never replaces a final revision on display.
    shown = v.revisionPK;
    revision_added = false;
  }
  if (shown != v.revisionPK || *source_added || revision_added) {
    return publishTranscriptView(ctx, tx, session, c, shown, v.placement, generation, "revision", pass_time);
  }
  return {};
}

}  // namespace dravik2::storage::sqlite::detail
