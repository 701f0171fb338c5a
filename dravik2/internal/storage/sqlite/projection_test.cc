#include <functional>
#include <map>
#include <string>

#include "base/crypto/crypto.h"
#include "dravik2/internal/projector/projector.h"
#include "dravik2/internal/storage/sqlite/store.h"
#include "dravik2/internal/storage/sqlite/store_testing.h"

namespace dravik2::storage::sqlite {
namespace {

using namespace storetest;
using projector::Fact;
using projector::Manifest;
using projector::RawObservation;

TEST_F(ProjectionTest, EnsureProjectionRegistersOneManifest) {
  const std::string before = Row("created_at_unix_ms || '|' || (SELECT last_ingest_seq FROM projection_frontiers) || "
                                 "'|' || (SELECT current_change_seq FROM catalog_meta)",
                                 "FROM projection_manifests");
  clock_.Advance(base::Minute);
  ASSERT_FALSE(store_->EnsureProjection(Ctx(), kManifest, PassTime()));
  EXPECT_EQ(Row("created_at_unix_ms || '|' || (SELECT last_ingest_seq FROM projection_frontiers) || '|' || "
                "(SELECT current_change_seq FROM catalog_meta)",
                "FROM projection_manifests"),
            before);
  EXPECT_EQ(store_->EnsureProjection(Ctx(), Manifest{"claude", 1, 1, 2}, PassTime()), ErrProjectionManifestConflict);
  EXPECT_EQ(Int("SELECT count(*) FROM projection_manifests"), 1);
  // A pass time finer than a millisecond is refused before any access.
  EXPECT_EQ(store_->EnsureProjection(Ctx(), kManifest, PassTime().Add(base::Nanosecond)),
            ErrProjectionManifestConflict);
}

TEST_F(ProjectionTest, ApplicationsMoveTheFrontierOneByOne) {
  RawObservation first = Archive();
  RawObservation second = Archive();
  RawObservation third = Archive();
  const std::string raw_only(projector::kDispositionRawOnly);
  ASSERT_FALSE(store_->ApplyProjection(Ctx(), kManifest, first, raw_only, {}, PassTime()));
  EXPECT_EQ(Row("disposition || '|' || fact_count", "FROM projector_applications"), "raw_only|0");
  EXPECT_EQ(*store_->ProjectionFrontier(Ctx(), kManifest), first.IngestSequence);
  EXPECT_EQ(Int("SELECT current_change_seq FROM catalog_meta"), 0);
  // A replay is accepted without change; a gap is refused.
  EXPECT_FALSE(store_->ApplyProjection(Ctx(), kManifest, first, raw_only, {}, PassTime()));
  EXPECT_EQ(store_->ApplyProjection(Ctx(), kManifest, third, raw_only, {}, PassTime()), ErrProjectionFrontierConflict);
  // Facts with another disposition: refused before anything is written.
  EXPECT_EQ(store_->ApplyProjection(Ctx(), kManifest, second, "quarantined", {Seen("s1", kT0)}, PassTime()),
            ErrProjectionManifestConflict);
  EXPECT_EQ(Int("SELECT count(*) FROM projector_applications"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM agent_sessions"), 0);
  // An observation that differs from its stored record is corrupt input.
  RawObservation changed = second;
  changed.Envelope.Payload = "{\"n\":2}";
  EXPECT_EQ(store_->ApplyProjection(Ctx(), kManifest, changed, raw_only, {}, PassTime()), ErrSchemaCorrupt);
}

TEST_F(ProjectionTest, RawAfterChecksEveryRecord) {
  for (int limit : {0, 1001}) {
    EXPECT_EQ(store_->RawAfter(Ctx(), 0, limit).error().Message(), "raw projection limit must be between 1 and 1000");
  }
  // A payload that repeats a member name decodes and verifies.
  ingest::Envelope repeated = TestEnvelope("dup", R"({"a":1,"a":2})", kT0);
  auto a = store_->ArchiveObservation(Ctx(), repeated);
  ASSERT_TRUE(a.ok());
  auto raws = store_->RawAfter(Ctx(), 0, 1000);
  ASSERT_TRUE(raws.ok()) << raws.error().Message();
  ASSERT_EQ(raws->size(), 1u);
  EXPECT_EQ(raws->front().Envelope.Payload, R"({"a":1,"a":2})");
  EXPECT_EQ(raws->front().CommittedAt.UnixMilliseconds(), clock_.Now().UnixMilliseconds());
  EXPECT_FALSE(store_->ApplyProjection(Ctx(), kManifest, raws->front(), "normalized", {Seen("s1", kT0)}, PassTime()));
  EXPECT_TRUE(store_->RawAfter(Ctx(), a->Sequence, 10)->empty());

  // Corruption of any one record fails the whole call.
  const std::string seq = std::to_string(Archive().IngestSequence);
  const char* damages[] = {
      "UPDATE raw_observations SET envelope_hash = substr(envelope_hash, 1, 31) WHERE ingest_seq = ",
      "UPDATE raw_observations SET envelope_json = CAST(replace(CAST(envelope_json AS TEXT), '\"payload\"', "
      "'\"extra\":1,\"payload\"') AS BLOB) WHERE ingest_seq = ",
  };
  for (const char* damage : damages) {
    MustExec("PRAGMA ignore_check_constraints = ON; CREATE TEMP TABLE keep AS SELECT * FROM raw_observations WHERE "
             "ingest_seq = " + seq + "; " + damage + seq);
    EXPECT_EQ(store_->RawAfter(Ctx(), 0, 10).error(), ErrSchemaCorrupt) << damage;
    MustExec("DELETE FROM raw_observations WHERE ingest_seq = " + seq +
             "; INSERT INTO raw_observations SELECT * FROM keep; DROP TABLE keep; PRAGMA ignore_check_constraints = "
             "OFF");
  }
  EXPECT_TRUE(store_->RawAfter(Ctx(), 0, 10).ok());
}

TEST_F(StoreTest, ApplyNeedsTheLocalIdentity) {
  // A record archived under an origin row of its own: there is no identity.
  ingest::Envelope e = TestEnvelope("d-1", "1", base::Time::UnixMilli(0));
  auto canonical = ingest::Canonical(e);
  ASSERT_TRUE(canonical.ok());
  const std::string hash = base::crypto::Sha256(*canonical);
  MustExec("INSERT INTO origin_servers VALUES (1, 'origin-1', 0);"
           "INSERT INTO provider_instances VALUES (1, 1, 'claude-local', 'claude', 'scope', 0);"
           "INSERT INTO source_streams VALUES (1, 1, 'claude_hook', '2.1.0', 1, 0)");
  auto r = store_->db->Exec(Ctx(), "INSERT INTO raw_observations VALUES (1, 1, 'd-1', ?, ?, ?, 0, NULL, 0)",
                            base::sqlite::Blob{*canonical}, base::sqlite::Blob{hash},
                            base::sqlite::Blob{base::crypto::Sha256("1")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_FALSE(store_->EnsureProjection(Ctx(), kManifest, base::Time::UnixMilli(1)));
  base::Error err =
      store_->ApplyProjection(Ctx(), kManifest, RawObservation{1, e, base::Time::UnixMilli(0)}, "raw_only", {},
                              base::Time::UnixMilli(1));
  EXPECT_EQ(err.Message(), "resolve projection origin: sql: no rows in result set");
}

TEST_F(ProjectionTest, EvidenceSupersedesWithinItsScope) {
  const base::Time until = kT0.Add(base::Hour);
  const struct {
    const char* name;
    std::vector<Fact> facts;
    std::string active;  // the evidence rows' active flags in fact order
    std::string cls;     // the state's class
  } cases[] = {
      {"derived then direct",
       {State("s", kT0, "derived", until), State("s", kT0, "direct_current", until)},
       "01",
       "direct_current"},
      {"direct then derived",
       {State("s", kT0, "direct_current", until), State("s", kT0, "derived", until)},
       "10",
       "direct_current"},
      {"equal time and class", {State("s", kT0, "derived", until), State("s", kT0, "derived", until)}, "01", "derived"},
      {"later wins whatever the class",
       {State("s", kT0.Add(base::Second), "derived", until), State("s", kT0, "direct_current", until)},
       "10",
       "derived"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string session = "s" + std::to_string(++n);
    std::vector<Fact> facts = c.facts;
    for (Fact& f : facts) f.AgentSessionID = session;
    ASSERT_FALSE(Apply(facts)) << c.name;
    const std::string where = "FROM state_evidence JOIN agent_sessions USING (agent_session_pk) WHERE agent_session_id = '" +
                              session + "'";
    EXPECT_EQ(Text("SELECT group_concat(active, '') FROM (SELECT active " + where + " ORDER BY fact_index)"), c.active)
        << c.name;
    EXPECT_EQ(Text("SELECT evidence_class FROM session_state_current JOIN agent_sessions USING (agent_session_pk) "
                   "WHERE agent_session_id = '" +
                   session + "'"),
              c.cls)
        << c.name;
  }

  // Evidence of unknown causal order stays beside ordered evidence, and the
  // flags are the OR of both.
  Fact ordered = State("u", kT0, "direct_current", until);
  ordered.Working = true;
  Fact unordered = State("u", kT0.Add(base::Second), "derived", until, false);
  unordered.NeedsUser = true;
  unordered.WaitReasons = std::vector<std::string>{"question", "permission", "question"};
  ASSERT_FALSE(Apply({ordered, unordered}));
  EXPECT_EQ(Row("working || needs_user || ' ' || CAST(wait_reasons_json AS TEXT) || ' ' || freshness",
                "FROM session_state_current JOIN agent_sessions USING (agent_session_pk) WHERE agent_session_id = 'u'"),
            R"(11 ["permission","question"] fresh)");
  EXPECT_EQ(Text("SELECT CAST(wait_reasons_json AS TEXT) FROM state_evidence WHERE fact_index = 1 AND "
                 "evidence_class = 'derived' AND causal_order_known = 0"),
            R"(["permission","question"])");

  // Validity ending at the pass time: stored expired, not counted.
  ASSERT_FALSE(Apply({State("x", kT0, "direct_current", PassTime())}));
  EXPECT_EQ(Row("expired || ' ' || (SELECT freshness FROM session_state_current WHERE agent_session_pk = "
                "e.agent_session_pk)",
                "FROM state_evidence e JOIN agent_sessions USING (agent_session_pk) WHERE agent_session_id = 'x'"),
            "1 stale");
}

TEST_F(ProjectionTest, ExpiryRetiresLapsedEvidenceSessionBySession) {
  const base::Time until = clock_.Now().Add(base::Minute);
  Fact a = State("a", kT0, "direct_current", base::Time::UnixMilli(until.UnixMilliseconds()));
  a.Working = true;
  a.WaitReasons = std::vector<std::string>{"question"};
  Fact b = State("b", kT0, "derived", base::Time::UnixMilli(until.UnixMilliseconds()));
  ASSERT_FALSE(Apply({a, b}));
  const int64_t seq_before = Int("SELECT current_change_seq FROM catalog_meta");
  EXPECT_EQ(*store_->ExpireEvidence(Ctx(), kManifest, PassTime(), 1), 0);

  clock_.Advance(base::Minute);
  auto n = store_->ExpireEvidence(Ctx(), kManifest, PassTime(), 1);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 1);
  const std::string state = "FROM session_state_current JOIN agent_sessions USING (agent_session_pk) WHERE "
                            "agent_session_id = ";
  const std::string cols = "state_version || ' ' || freshness || ' ' || evidence_class || ' ' || runtime_coverage || "
                           "' ' || working || needs_user || idle || sleeping || unattributed || ' ' || "
                           "CAST(wait_reasons_json AS TEXT)";
  EXPECT_EQ(Row(cols, state + "'a'"), "3 stale unknown unknown 00000 []");
  EXPECT_EQ(Row(cols, state + "'b'"), "2 fresh derived partial 00000 []");
  EXPECT_EQ(Int("SELECT current_change_seq FROM catalog_meta"), seq_before + 1);
  EXPECT_EQ(Row("state_version || ' ' || state_freshness",
                "FROM session_catalog_versions WHERE valid_to_seq IS NULL AND agent_session_pk = (SELECT "
                "agent_session_pk FROM agent_sessions WHERE agent_session_id = 'a')"),
            "3 stale");
  EXPECT_EQ(*store_->ExpireEvidence(Ctx(), kManifest, PassTime(), 1), 1);
  EXPECT_EQ(Row(cols, state + "'b'"), "3 stale unknown unknown 00000 []");
  EXPECT_EQ(*store_->ExpireEvidence(Ctx(), kManifest, PassTime(), 1), 0);
  EXPECT_EQ(store_->ExpireEvidence(Ctx(), kManifest, PassTime(), 0).error().Message(),
            "invalid evidence expiry request");
}

TEST_F(ProjectionTest, SessionsSeenOnly) {
  Fact first = Seen("s", kT0);
  first.Title = "first title";
  ASSERT_FALSE(Apply({first}));
  const std::string open = "FROM session_catalog_versions WHERE valid_to_seq IS NULL";
  EXPECT_EQ(Row("state_version || ' ' || state_freshness || ' ' || title", open), "1 unknown first title");
  EXPECT_EQ(Row("state_version || freshness || evidence_class || runtime_coverage", "FROM session_state_current"),
            "1unknownunknownunknown");
  const int64_t seq = Int("SELECT current_change_seq FROM catalog_meta");

  // Earlier, without metadata: nothing to publish. An empty title, or a
  // title older than the stored one, replaces nothing.
  ASSERT_FALSE(Apply({Seen("s", kT0.Add(-base::Second))}));
  Fact empty = Seen("s", kT0);
  ASSERT_FALSE(Apply({empty}));
  Fact older = Seen("s", kT0.Add(-base::Second));
  older.Title = "older title";
  ASSERT_FALSE(Apply({older}));
  EXPECT_EQ(Int("SELECT current_change_seq FROM catalog_meta"), seq);
  EXPECT_EQ(Row("title", open), "first title");

  // Later: last activity moves, a new version is published.
  ASSERT_FALSE(Apply({Seen("s", kT0.Add(base::Second))}));
  EXPECT_EQ(Int("SELECT current_change_seq FROM catalog_meta"), seq + 1);
  EXPECT_EQ(Row("last_activity_at_unix_ms || ' ' || title", open),
            std::to_string(kT0.Add(base::Second).UnixMilliseconds()) + " first title");
  EXPECT_EQ(Int("SELECT count(*) FROM session_catalog_versions"), 2);
}

TEST_F(ProjectionTest, TranscriptItemsRevisionsAndViews) {
  ASSERT_FALSE(Apply({Item("s", kT0, "a1", "hello")}));
  EXPECT_EQ(Row("projection_generation || ' ' || current_change_seq", "FROM transcript_session_meta"), "1 1");
  const std::string item_id = Text("SELECT item_id FROM transcript_items");
  EXPECT_EQ(item_id.size(), 30u);
  EXPECT_EQ(item_id.rfind("dv2item_", 0), 0u);
  EXPECT_EQ(Int("SELECT first_visible_seq FROM transcript_items"), 1);
  EXPECT_EQ(Row("view_revision || ' ' || valid_from_seq || ' ' || CAST(source_kinds_json AS TEXT)",
                "FROM transcript_view_versions"),
            R"(1 1 ["claude_hook"])");
  EXPECT_EQ(Row("change_seq || ' ' || change_kind", "FROM transcript_changes"), "1 visible");
  EXPECT_EQ(Text("SELECT message_projection_version FROM agent_sessions"), "g1:1");
  EXPECT_EQ(Row("revision || ' ' || CAST(content_blocks_json AS TEXT)", "FROM transcript_revisions"),
            R"(1 {"kind":"assistant","role":"assistant","content_blocks":[{"type":"text","text":"hello",)"
            R"("tool_name":"","tool_call_id":""}],"provisional":false,"presentation_at_unix_ms":1760000000000})");

  // The same claim and content: nothing.
  ASSERT_FALSE(Apply({Item("s", kT0, "a1", "hello")}));
  EXPECT_EQ(Int("SELECT count(*) FROM transcript_changes"), 1);
  // Other content: revision 2 at the same placement.
  ASSERT_FALSE(Apply({Item("s", kT0.Add(base::Second), "a1", "hello world")}));
  EXPECT_EQ(Row("group_concat(view_revision || ':' || valid_from_seq || '-' || ifnull(valid_to_seq, ''), ' ')",
                "FROM transcript_view_versions"),
            "1:1-2 2:2-");
  EXPECT_EQ(Row("presentation_at_unix_ms", "FROM transcript_view_versions WHERE valid_to_seq IS NULL"),
            std::to_string(kT0.UnixMilliseconds()));
  EXPECT_EQ(Row("change_kind", "FROM transcript_changes WHERE change_seq = 2"), "revision");
  // The same content at another time is another revision.
  ASSERT_FALSE(Apply({Item("s", kT0.Add(2 * base::Second), "a1", "hello world")}));
  EXPECT_EQ(Int("SELECT max(revision) FROM transcript_revisions"), 3);
  EXPECT_EQ(Text("SELECT message_projection_version FROM agent_sessions"), "g1:3");
  EXPECT_EQ(Int("SELECT count(*) FROM transcript_changes"), 3);
}

TEST_F(ProjectionTest, ProvisionalFactsAndNewSources) {
  ASSERT_FALSE(Apply({Item("s", kT0, "a1", "final")}));
  // Provisional content beside a final one: stored, not shown.
  ASSERT_FALSE(Apply({Item("s", kT0, "a1", "draft", true)}));
  EXPECT_EQ(Int("SELECT count(*) FROM transcript_revisions"), 2);
  EXPECT_EQ(Int("SELECT count(*) FROM transcript_changes"), 1);
  // The same, from a new source kind: republished with the final revision.
  ASSERT_FALSE(Apply({Item("s", kT0, "a1", "draft 2", true)}, ingest::kSourceClaudeTranscript));
  EXPECT_EQ(Row("revision || ' ' || CAST(source_kinds_json AS TEXT)",
                "FROM transcript_view_versions v JOIN transcript_revisions USING (transcript_revision_pk) WHERE "
                "valid_to_seq IS NULL"),
            R"(1 ["claude_hook","claude_transcript"])");
  // Content already shown, from yet another source kind: republished.
  ASSERT_FALSE(Apply({Item("s", kT0, "a1", "final")}, ingest::kSourceClaudeAgentsSnapshot));
  EXPECT_EQ(Row("change_kind || ' ' || (SELECT count(*) FROM transcript_changes)",
                "FROM transcript_changes ORDER BY change_seq DESC LIMIT 1"),
            "revision 3");
  EXPECT_EQ(Text("SELECT message_projection_version FROM agent_sessions"), "g1:3");
}

TEST_F(ProjectionTest, EquivalentClaimsMergeItems) {
  ASSERT_FALSE(Apply({Item("s", kT0.Add(base::Second), "a1", "one")}));
  ASSERT_FALSE(Apply({Item("s", kT0, "b1", "two")}));
  // A fact of item b naming a1 as the same item: a was visible first.
  Fact merge = Item("s", kT0.Add(2 * base::Second), "b1", "two");
  merge.EquivalentClaims = {{"uuid", "a1"}, {"uuid", "a1"}};
  ASSERT_FALSE(Apply({merge}));
  EXPECT_EQ(Int("SELECT count(*) FROM transcript_alias_edges"), 1);
  EXPECT_EQ(Int("SELECT count(DISTINCT canonical_item_pk) FROM transcript_items"), 1);
  EXPECT_EQ(Row("view_revision || ' ' || presentation_at_unix_ms || ' ' || valid_from_seq",
                "FROM transcript_view_versions WHERE valid_to_seq IS NULL"),
            "2 " + std::to_string(kT0.UnixMilliseconds()) + " 3");
  EXPECT_EQ(Row("change_kind", "FROM transcript_changes WHERE change_seq = 3"), "alias");
  EXPECT_EQ(Int("SELECT count(*) FROM transcript_view_versions WHERE valid_to_seq IS NULL"), 1);
}

// A decoder written for the test: the payload's "n" picks a prepared answer.
class TableDecoder : public projector::Decoder {
 public:
  base::Result<Decoded> Decode(const base::Context&, const RawObservation& raw) override {
    return answers.at(raw.IngestSequence);
  }
  std::map<uint64_t, Decoded> answers;
};

TEST_F(ProjectionTest, AFailedApplicationRollsBackWholly) {
  TableDecoder decoder;
  auto engine = projector::New(store_.get(), &decoder, kManifest, &clock_);
  ASSERT_TRUE(engine.ok());
  RawObservation raw = Archive();
  Fact state = State("s", kT0, "direct_current", kT0.Add(base::Hour));
  decoder.answers[raw.IngestSequence] = {"normalized", {Seen("s", kT0), state, Item("s", kT0, "a1", "hi")}};
  MustExec("CREATE TEMP TRIGGER fail_changes BEFORE INSERT ON transcript_changes BEGIN SELECT RAISE(ABORT, "
           "'forced'); END");
  projector::RunResult r = engine->RunOnce(Ctx(), 10);
  EXPECT_EQ(r.count, 0);
  EXPECT_NE(r.err.Message().find("forced"), std::string::npos) << r.err.Message();
  EXPECT_EQ(*store_->ProjectionFrontier(Ctx(), kManifest), 0u);
  EXPECT_EQ(Int("SELECT (SELECT count(*) FROM agent_sessions) + (SELECT count(*) FROM state_evidence) + "
                "(SELECT count(*) FROM session_catalog_versions) + (SELECT current_change_seq FROM catalog_meta)"),
            0);

  MustExec("DROP TRIGGER temp.fail_changes");
  r = engine->RunOnce(Ctx(), 10);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(*store_->ProjectionFrontier(Ctx(), kManifest), raw.IngestSequence);
  EXPECT_EQ(Int("SELECT count(*) FROM transcript_changes"), 1);
  EXPECT_EQ(Int("SELECT current_change_seq FROM catalog_meta"), 1);
}

}  // namespace
}  // namespace dravik2::storage::sqlite
