// Test fixture of the live store's tests: a fresh store in a private
// directory with its clock fixed, and rows written with plain SQL.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/process/process.h"
#include "dravik2/api/v1/observation.h"
#include "dravik2/api/v1/schema.h"
#include "dravik2/internal/livestore/store.h"
#include "testing/tempdir.h"

namespace dravik2::livestore::testing {

// Noon of 2026-01-02 UTC in Unix milliseconds: the fixture's "now".
inline constexpr int64_t kNowMS = 1767355200000;

inline base::Time At(int64_t ms) { return base::Time::UnixMilli(ms).UTC(); }

struct ObsSpec {
  std::string kind = "claude";
  std::string id = "s1";
  std::string event = "working";
  int64_t at = kNowMS;
  std::string wait{};
  std::string tool{};
  std::string title{};
  std::string title_source{};
  std::string runtime{};
};

inline api::v1::Observation Obs(const ObsSpec& s) {
  api::v1::Observation o;
  o.SchemaVersion = std::string(api::v1::kObservationSchema);
  o.AgentKind = s.kind;
  o.AgentSessionID = s.id;
  o.EventKind = s.event;
  o.ObservedAt = At(s.at);
  o.SourceVersion = "hook/1";
  o.WaitReason = s.wait;
  o.ToolName = s.tool;
  o.Title = s.title;
  o.TitleSource = s.title_source;
  o.RuntimeID = s.runtime;
  return o;
}

// Options of one session row inserted by SQL.
struct SessionRow {
  std::string kind = "codex";
  std::string id{};
  int64_t last_activity = kNowMS - 60000;
  bool working = false;
  bool needs_user = false;
  int64_t expires = 0;  // evidence expiry
  bool details = false;
  std::string parent{};
  int visible = 1;
  std::string pending_interaction{};
  bool pending = false;  // a live_content_pending row
};

// The sqlite3 command line in another process holding the write lock of
// the file at `path` after running `statements`, which stay uncommitted;
// ending it closes its input, so its transaction rolls back.
class LockingShell {
 public:
  LockingShell(const std::string& path, const std::string& statements) {
    base::process::Options o;
    o.argv = {"sqlite3", "-batch", path};
    o.env = base::process::Env::Current();
    o.in = base::process::Stdio::Pipe();
    o.out = base::process::Stdio::Pipe();
    auto started = base::process::Start(std::move(o));
    EXPECT_TRUE(started.ok()) << started.error().Message();
    if (!started.ok()) return;
    proc_.emplace(std::move(started).value());
    std::string script = "BEGIN IMMEDIATE;\n" + statements + "SELECT 'held';\n";
    EXPECT_EQ(::write(proc_->stdin_fd(), script.data(), script.size()), static_cast<ssize_t>(script.size()));
    std::string seen;
    char buf[64];
    while (seen.find("held\n") == std::string::npos) {
      ssize_t n = ::read(proc_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    held_ = seen.find("held\n") != std::string::npos;
  }
  ~LockingShell() {
    if (!proc_) return;
    proc_->CloseStdin();
    EXPECT_FALSE(proc_->Wait(base::Background(), 60 * base::Second));
  }
  // Whether the lock is held (the script ran up to its end).
  bool held() const { return held_; }

 private:
  std::optional<base::process::Process> proc_;
  bool held_ = false;
};

class LiveFixture {
 public:
  LiveFixture() {
    auto s = Open(ctx, dir.Join("dv2-live.db"));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) store = std::move(s).value();
    SetNowMS(kNowMS);
  }
  ~LiveFixture() {
    if (store) (void)store->Close();
  }

  void SetNowMS(int64_t ms) {
    store->SetNow([ms] { return base::Time::UnixMilli(ms); });
  }
  std::string Global(const std::string& kind, const std::string& id) const {
    return kind + ":" + store->OriginServerID() + ":" + id;
  }

  template <class... A>
  void Exec(const std::string& sql, const A&... args) {
    auto r = store->db->Exec(ctx, sql, args...);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  template <class... A>
  int64_t Int(const std::string& sql, const A&... args) {
    int64_t v = -1;
    base::Error e = store->db->QueryRow(ctx, sql, args...).Scan(&v);
    EXPECT_FALSE(e) << sql << ": " << e.Message();
    return v;
  }
  template <class... A>
  std::string Text(const std::string& sql, const A&... args) {
    std::string v;
    base::Error e = store->db->QueryRow(ctx, sql, args...).Scan(&v);
    EXPECT_FALSE(e) << sql << ": " << e.Message();
    return v;
  }
  int64_t Seq() { return Int("SELECT catalog_change_seq FROM live_meta"); }
  int64_t Sessions() { return Int("SELECT count(*) FROM live_sessions"); }
  bool Has(const std::string& kind, const std::string& id) {
    return Int("SELECT count(*) FROM live_sessions WHERE agent_kind = ? AND agent_session_id = ?", kind, id) == 1;
  }

  void Insert(const SessionRow& r) {
    Exec("INSERT INTO live_sessions(agent_kind, agent_session_id, global_session_id, first_observed_at_unix_ms, "
         "last_activity_at_unix_ms, identity_revision, state_version, working, needs_user, idle, "
         "evidence_observed_at_unix_ms, evidence_expires_at_unix_ms) VALUES (?, ?, ?, ?, ?, 1, 1, ?, ?, ?, 0, ?)",
         r.kind, r.id, Global(r.kind, r.id), r.last_activity, r.last_activity, r.working, r.needs_user,
         !r.working && !r.needs_user, r.expires);
    if (r.details || !r.parent.empty() || r.visible != 1 || !r.pending_interaction.empty()) {
      Exec("INSERT INTO live_session_details(agent_kind, agent_session_id, parent_session_id, catalog_visible, "
           "pending_interaction_json) VALUES (?, ?, ?, ?, ?)",
           r.kind, r.id, r.parent, r.visible, r.pending_interaction);
    }
    if (r.pending) {
      Exec("INSERT INTO live_content_pending(agent_kind, agent_session_id) VALUES (?, ?)", r.kind, r.id);
    }
  }
  // `n` idle sessions "<prefix>1".."<prefix>n" of `kind`, the i-th active at
  // base + i.
  void InsertMany(const std::string& kind, const std::string& prefix, int64_t n, int64_t base) {
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)\n"
         "INSERT INTO live_sessions(agent_kind, agent_session_id, global_session_id, first_observed_at_unix_ms, "
         "last_activity_at_unix_ms, identity_revision, state_version, working, needs_user, idle)\n"
         "SELECT ?2, ?3 || i, ?2 || ':' || ?4 || ':' || ?3 || i, ?5 + i, ?5 + i, 1, 1, 0, 0, 1 FROM n",
         n, kind, prefix, store->OriginServerID(), base);
  }
  void Runtime(const std::string& kind, const std::string& id, const std::string& runtime,
               const std::string& activity, int64_t expires) {
    Exec("INSERT INTO live_runtimes(agent_kind, agent_session_id, runtime_id, activity, observed_at_unix_ms, "
         "evidence_expires_at_unix_ms) VALUES (?, ?, ?, ?, 0, ?)",
         kind, id, runtime, activity, expires);
  }
  void Probe(const std::string& kind, const std::string& id, int64_t last_activity, int64_t seq) {
    Exec("INSERT INTO live_content_probes(agent_kind, agent_session_id, last_activity_at_unix_ms, probe_seq) "
         "VALUES (?, ?, ?, ?)",
         kind, id, last_activity, seq);
  }

  base::Context ctx = base::Background();
  corvanta::testing::TempDir dir;
  std::unique_ptr<Store> store;
};

}  // namespace dravik2::livestore::testing
