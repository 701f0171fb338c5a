#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/base64/base64.h"
#include "dravik2/internal/livestore/livetest.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {
namespace {

using detail::sessionKey;
using testing::kNowMS;
using testing::LiveFixture;
using testing::SessionRow;

// Runs the capacity pass in one transaction after `write`, and commits.
base::Error WriteAndEnforce(LiveFixture& f, const std::function<void(base::sqlite::Tx&, detail::insertedSessions&)>& write) {
  auto tx = f.store->db->Begin(f.ctx);
  if (!tx.ok()) return tx.error();
  detail::insertedSessions inserted;
  write(**tx, inserted);
  if (base::Error e = detail::enforceCapacity(f.ctx, **tx, kNowMS, inserted, nullptr)) return e;
  EXPECT_FALSE(inserted.has_value()) << "the pass consumes the map";
  return (*tx)->Commit();
}

// Inserts a new session in the running transaction, as the observation path
// does, with `changes` deferred catalog changes.
void InsertNew(LiveFixture& f, base::sqlite::Tx& tx, detail::insertedSessions& inserted, const std::string& id,
               int64_t last_activity, int changes) {
  auto r = tx.Exec(f.ctx,
                   "INSERT INTO live_sessions(agent_kind, agent_session_id, global_session_id, "
                   "first_observed_at_unix_ms, last_activity_at_unix_ms, identity_revision, state_version, working, "
                   "needs_user, idle) VALUES ('codex', ?, ?, ?, ?, 1, 1, 0, 0, 1)",
                   id, f.Global("codex", id), last_activity, last_activity);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  detail::enterInserted(inserted, "codex", id);
  for (int i = 0; i < changes; ++i) ASSERT_FALSE(detail::bumpCatalog(f.ctx, tx, inserted, "codex", id));
}

TEST(LiveCatalog, CapacityEvictsOnlyBeyondTheBoundAndCountsOnce) {
  LiveFixture f;
  f.InsertMany("codex", "s", 5000, 1000);
  ASSERT_FALSE(WriteAndEnforce(f, [](auto&, auto&) {}));
  EXPECT_EQ(f.Sessions(), 5000);
  EXPECT_EQ(f.Seq(), 0);

  // A new session with one deferred change, and the oldest session evicted:
  // two changes.
  ASSERT_FALSE(WriteAndEnforce(f, [&](auto& tx, auto& ins) { InsertNew(f, tx, ins, "new", 900000, 1); }));
  EXPECT_EQ(f.Sessions(), 5000);
  EXPECT_FALSE(f.Has("codex", "s1"));
  EXPECT_TRUE(f.Has("codex", "new"));
  EXPECT_EQ(f.Seq(), 2);

  // A new session that is the one evicted leaves no trace.
  ASSERT_FALSE(WriteAndEnforce(f, [&](auto& tx, auto& ins) { InsertNew(f, tx, ins, "old", 0, 1); }));
  EXPECT_FALSE(f.Has("codex", "old"));
  EXPECT_EQ(f.Sessions(), 5000);
  EXPECT_EQ(f.Seq(), 2);

  // Two new sessions without deferred changes, one over the bound: the
  // older goes, and the eviction counts once since the other one stays.
  f.Exec("DELETE FROM live_sessions WHERE agent_kind = 'codex' AND agent_session_id = 's3'");
  ASSERT_FALSE(WriteAndEnforce(f, [&](auto& tx, auto& ins) {
    InsertNew(f, tx, ins, "gone", 0, 0);
    InsertNew(f, tx, ins, "kept", 960000, 0);
  }));
  EXPECT_FALSE(f.Has("codex", "gone"));
  EXPECT_TRUE(f.Has("codex", "kept"));
  EXPECT_EQ(f.Sessions(), 5000);
  EXPECT_EQ(f.Seq(), 3);

  // A failing pass: the caller rolls back, and neither the insert, an
  // eviction nor a count survives.
  f.Exec("CREATE TEMP TRIGGER refuse_evict BEFORE DELETE ON live_sessions BEGIN SELECT RAISE(ABORT, 'refused'); END");
  base::Error err = WriteAndEnforce(f, [&](auto& tx, auto& ins) { InsertNew(f, tx, ins, "late", 950000, 1); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("evict live sessions: "), std::string::npos) << err.Message();
  EXPECT_FALSE(f.Has("codex", "late"));
  EXPECT_TRUE(f.Has("codex", "s2"));
  EXPECT_EQ(f.Seq(), 3);
}

TEST(LiveCatalog, EvictionOrder) {
  const int64_t later = kNowMS + 60000;
  struct Case {
    const char* name;
    std::function<void(LiveFixture&)> setup;
    sessionKey evicted;
  };
  // Every case has one ordinary codex session "old" that is the oldest.
  auto probed = [](LiveFixture& f, const std::string& kind, const std::string& id, int64_t activity, int64_t seq) {
    f.Insert({.kind = kind, .id = id, .last_activity = activity, .pending = true});
    f.Probe(kind, id, activity, seq);
  };
  const Case cases[] = {
      {"a probed-empty pending session goes first even when newest",
       [&](LiveFixture& f) { probed(f, "claude", "p", kNowMS, 1); }, {"claude", "p"}},
      {"a probe taken at an earlier activity does not count",
       [&](LiveFixture& f) {
         f.Insert({.kind = "claude", .id = "p", .last_activity = kNowMS, .pending = true});
         f.Probe("claude", "p", kNowMS - 1, 1);
       },
       {"codex", "old"}},
      {"a probed session running a tool is kept",
       [&](LiveFixture& f) {
         probed(f, "claude", "p", kNowMS, 1);
         f.Exec("INSERT INTO live_tools VALUES ('claude', 'p', 'c1', 'Bash', 0, 0, 1, 'exact')");
       },
       {"codex", "old"}},
      {"a probed session with unexpired working evidence is kept",
       [&](LiveFixture& f) {
         f.Insert({.kind = "claude", .id = "p", .last_activity = kNowMS, .working = true, .expires = later,
                   .pending = true});
         f.Probe("claude", "p", kNowMS, 1);
       },
       {"codex", "old"}},
      {"a probed session with expired working evidence goes",
       [&](LiveFixture& f) {
         f.Insert({.kind = "claude", .id = "p", .last_activity = kNowMS, .working = true, .expires = kNowMS,
                   .pending = true});
         f.Probe("claude", "p", kNowMS, 1);
       },
       {"claude", "p"}},
      {"a probed session with a pending interaction is kept",
       [&](LiveFixture& f) {
         f.Insert({.kind = "claude", .id = "p", .last_activity = kNowMS, .pending_interaction = "{}", .pending = true});
         f.Probe("claude", "p", kNowMS, 1);
       },
       {"codex", "old"}},
      {"a probed session with a busy unexpired runtime is kept",
       [&](LiveFixture& f) {
         probed(f, "claude", "p", kNowMS, 1);
         f.Runtime("claude", "p", "r1", "waiting", later);
       },
       {"codex", "old"}},
      {"a hidden claude child goes before older ordinary sessions",
       [&](LiveFixture& f) { f.Insert({.kind = "claude", .id = "child", .last_activity = kNowMS, .parent = "p"}); },
       {"claude", "child"}},
      {"an invisible claude session goes before older ordinary sessions",
       [&](LiveFixture& f) { f.Insert({.kind = "claude", .id = "child", .last_activity = kNowMS, .visible = 0}); },
       {"claude", "child"}},
      {"a hidden dsh child is ordinary",
       [&](LiveFixture& f) { f.Insert({.kind = "dsh", .id = "child", .last_activity = kNowMS, .parent = "p"}); },
       {"codex", "old"}},
      {"an unexpired runtime outlives a newer session without one",
       [&](LiveFixture& f) {
         f.Runtime("codex", "old", "r1", "idle", later);
         f.Insert({.id = "newer", .last_activity = kNowMS});
       },
       {"codex", "newer"}},
      {"an expired runtime does not protect",
       [&](LiveFixture& f) {
         f.Runtime("codex", "old", "r1", "working", kNowMS);
         f.Insert({.id = "newer", .last_activity = kNowMS});
       },
       {"codex", "old"}},
      {"the kind with the most probed-empty sessions loses its latest probe",
       [&](LiveFixture& f) {
         probed(f, "claude", "c1", kNowMS, 1);
         probed(f, "claude", "c2", kNowMS - 5, 2);
         probed(f, "grok", "g1", kNowMS, 3);
       },
       {"claude", "c2"}},
      {"between kinds with as many probed-empty sessions the later kind loses",
       [&](LiveFixture& f) {
         probed(f, "grok", "g1", kNowMS, 1);
         probed(f, "claude", "c1", kNowMS, 2);
       },
       {"grok", "g1"}},
  };
  // Both ways of choosing: by look-ups, and by ordering all sessions.
  for (int64_t one_by_one : {int64_t{16}, int64_t{0}}) {
    detail::evictOneByOneLimit = one_by_one;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (one_by_one > 0 ? " (look-ups)" : " (ordered)"));
      LiveFixture f;
      f.Insert({.id = "old", .last_activity = 1000});
      c.setup(f);
      detail::liveSessionCapacity = f.Sessions() - 1;
      auto tx = f.store->db->Begin(f.ctx);
      ASSERT_TRUE(tx.ok());
      auto evicted = detail::evictOverflowSessions(f.ctx, **tx, kNowMS);
      ASSERT_TRUE(evicted.ok()) << evicted.error().Message();
      EXPECT_EQ(*evicted, std::vector<sessionKey>{c.evicted});
    }
  }
  detail::evictOneByOneLimit = 16;
  detail::liveSessionCapacity = 5000;
}

// An evicted session's probe record goes with it, so a session that comes
// back with the same activity time is not taken for probed empty.
TEST(LiveCatalog, EvictedSessionsLeaveNoProbeRecord) {
  struct Case {
    const char* name;
    int64_t one_by_one;
    bool pending_bound;
  } cases[] = {
      {"look-ups", 16, false},
      {"ordered", 0, false},
      {"pending bound", 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveFixture f;
    f.Insert({.id = "old", .last_activity = 1000});
    f.Insert({.kind = "claude", .id = "p", .last_activity = kNowMS, .pending = true});
    f.Probe("claude", "p", kNowMS, 1);
    f.Insert({.kind = "claude", .id = "q", .last_activity = kNowMS, .pending = true});
    detail::evictOneByOneLimit = c.one_by_one;
    if (c.pending_bound) {
      detail::contentPendingCapacity = 1;
    } else {
      detail::liveSessionCapacity = 2;
    }
    ASSERT_FALSE(WriteAndEnforce(f, [](auto&, auto&) {}));
    detail::evictOneByOneLimit = 16;
    detail::contentPendingCapacity = 500;
    detail::liveSessionCapacity = 5000;
    EXPECT_FALSE(f.Has("claude", "p"));
    EXPECT_EQ(f.Int("SELECT count(*) FROM live_content_probes"), 0);
  }
}

// Evicting the first session of the order again and again takes the same
// sessions as ordering them all at once, for every surplus.
TEST(LiveCatalog, EvictionOneAtATimeFollowsTheWholeOrder) {
  const char* kinds[] = {"claude", "grok", "pi", "codex", "dsh"};
  auto populate = [&](LiveFixture& f) {
    uint32_t r = 7;
    auto next = [&r](uint32_t n) {
      r = r * 1103515245u + 12345u;
      return (r >> 8) % n;
    };
    for (int i = 0; i < 60; ++i) {
      const std::string kind = kinds[next(5)], id = "s" + std::to_string(i);
      // Few distinct activity times, so ties fall to the global session id.
      const int64_t activity = kNowMS - 1000 * static_cast<int64_t>(next(20));
      SessionRow row{.kind = kind, .id = id, .last_activity = activity};
      switch (next(7)) {
        case 0:
        case 1:  // probed empty
          row.pending = true;
          f.Insert(row);
          f.Probe(kind, id, activity, 100 + i);
          continue;
        case 2:  // probed at an older activity
          row.pending = true;
          f.Insert(row);
          f.Probe(kind, id, activity - 1, 100 + i);
          continue;
        case 3:
          row.parent = "p";
          break;
        case 4:
          row.visible = 0;
          break;
        case 5:
          f.Insert(row);
          f.Runtime(kind, id, "r", next(2) == 0 ? "idle" : "working", kNowMS + 60000);
          continue;
        default:
          break;
      }
      f.Insert(row);
    }
  };
  for (int64_t surplus : {1, 3, 8, 20, 45}) {
    std::vector<std::vector<sessionKey>> got;
    for (int64_t one_by_one : {int64_t{100}, int64_t{0}}) {
      LiveFixture f;
      populate(f);
      detail::evictOneByOneLimit = one_by_one;
      detail::liveSessionCapacity = f.Sessions() - surplus;
      auto tx = f.store->db->Begin(f.ctx);
      ASSERT_TRUE(tx.ok());
      auto evicted = detail::evictOverflowSessions(f.ctx, **tx, kNowMS);
      ASSERT_TRUE(evicted.ok()) << evicted.error().Message();
      std::sort(evicted->begin(), evicted->end());
      got.push_back(*evicted);
    }
    EXPECT_EQ(got[0].size(), static_cast<size_t>(surplus));
    EXPECT_EQ(got[0], got[1]) << "surplus " << surplus;
  }
  detail::evictOneByOneLimit = 16;
  detail::liveSessionCapacity = 5000;
}

std::string Unbase64(const std::string& s) {
  auto r = base::base64::RawURLEncoding.Decode(s);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

TEST(LiveCatalog, CursorRoundTripsInExactlyOneForm) {
  auto c = EncodeCatalogCursor("claude", 0, "claude:o1:s1");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(Unbase64(*c),
            R"({"v":2,"agent_kind":"claude","last_activity_unix_ms":0,"last_global_session_id":"claude:o1:s1"})");
  auto back = DecodeCatalogCursor(*c);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->AgentKind, "claude");
  EXPECT_EQ(back->LastActivityUnixMS, 0);
  EXPECT_EQ(back->LastGlobalSessionID, "claude:o1:s1");

  auto all = EncodeCatalogCursor("", 17, "codex:o1:a:b");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Unbase64(*all), R"({"v":2,"last_activity_unix_ms":17,"last_global_session_id":"codex:o1:a:b"})");
  auto none = DecodeCatalogCursor("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->AgentKind, "");
  EXPECT_EQ(none->LastGlobalSessionID, "");

  auto enc = [](std::string json) { return base::base64::RawURLEncoding.Encode(json); };
  const std::string refused[] = {
      *all + "=",  // the padded form
      enc(R"({"last_activity_unix_ms":17,"v":2,"last_global_session_id":"codex:o1:a"})"),
      enc(R"({"v":2,"last_activity_unix_ms":17,"last_global_session_id":"codex:o1:a","x":1})"),
      enc(R"({"v":2, "last_activity_unix_ms":17,"last_global_session_id":"codex:o1:a"})"),
      enc(R"({"v":2,"last_activity_unix_ms":17,"last_global_session_id":"codex:o1:a"} )"),
      enc(R"({"v":1,"last_activity_unix_ms":17,"last_global_session_id":"codex:o1:a"})"),
      enc(R"({"v":2,"last_activity_unix_ms":-1,"last_global_session_id":"codex:o1:a"})"),
      enc(R"({"v":2,"agent_kind":"Claude","last_activity_unix_ms":1,"last_global_session_id":"codex:o1:a"})"),
      enc(R"({"v":2,"last_activity_unix_ms":1,"last_global_session_id":"nope"})"),
      enc(R"({"v":2,"last_activity_unix_ms":1,"last_global_session_id":"codex:o1:a"}{})"),
      std::string(8193, 'A'),
      *all + "\n",
  };
  for (const std::string& text : refused) {
    auto r = DecodeCatalogCursor(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidCatalogCursor)) << r.error().Message();
    }
  }
  EXPECT_FALSE(EncodeCatalogCursor("claude", -1, "claude:o1:s1").ok());
  EXPECT_FALSE(EncodeCatalogCursor("claude", 1, "").ok());
  EXPECT_FALSE(EncodeCatalogCursor("gemini", 1, "claude:o1:s1").ok());
}

TEST(LiveCatalog, ChangeSequenceReadsTheMetaRow) {
  LiveFixture f;
  f.Exec("UPDATE live_meta SET catalog_change_seq = 41");
  auto seq = f.store->CatalogChangeSequence(f.ctx);
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, 41u);
  ASSERT_FALSE(f.store->Close());
  auto closed = f.store->CatalogChangeSequence(f.ctx);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "invalid live catalog revision request");
}

}  // namespace
}  // namespace dravik2::livestore
