// The agent bridge routes against fakes of the bridge's read surface, its
// overlay and session management: query checks, failure mapping, the space
// names, the slow-list warning, the transcript request, the consistent
// pending read and the management bodies.
#include <gtest/gtest.h>

#include "dravik2/errors.h"
#include "server/internal/httpapi/agent_ports.h"
#include "server/internal/httpapi/testwriter_for_test.h"
#include "server/internal/httpapi/v2/agent_fakes_for_test.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_dravik.pb.h"

namespace corvanta::httpapi::v2 {
namespace {

using testing::FakeBridge;
using testing::Fixture;
using testing::summary;
namespace dv1 = dravik2::api::v1;

struct BridgeFixture : Fixture {
  BridgeFixture() {
    deps.Dravik2 = bridge;
    deps.Dravik2Overlay = bridge;
  }
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
};

TEST(Dravik2Catalogue, ListQueryAndLimitChecks) {
  BridgeFixture f;
  f.Serve();
  auto ok = f.Do("GET", "/v3/api/dravik2/sessions");
  EXPECT_EQ(ok.status, 200);
  ASSERT_EQ(f.bridge->calls.size(), 1u);
  EXPECT_EQ(f.bridge->calls[0], "ListSessions kind=\"\" limit=100 cursor=\"\" traced=true");
  wire::DravikSessionPage page;
  ASSERT_TRUE(page.ParseFromString(ok.body));
  EXPECT_EQ(page.next_cursor(), "next");
  EXPECT_EQ(page.catalog_change_seq(), 4u);

  struct Case {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"limit=1", 200, ""},
      {"limit=500&agent_kind=codex&cursor=c", 200, ""},
      {"limit=", 200, ""},
      {"limit=0", 400, "invalid dravik2 request"},
      {"limit=501", 400, "invalid dravik2 request"},
      {"limit=+5", 400, "invalid dravik2 request"},
      {"limit=05", 400, "invalid dravik2 request"},
      {"limit=x", 400, "invalid dravik2 request"},
      {"cursor=" + std::string(8193, 'c'), 400, "invalid dravik2 request"},
      {"colour=red", 400, "invalid dravik2 request\ninvalid query"},
      {"limit=1&limit=2", 400, "invalid dravik2 request\ninvalid query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    auto resp = f.Do("GET", "/v3/api/dravik2/sessions?" + c.query);
    EXPECT_EQ(resp.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(Fixture::Error(resp).error(), c.message);
    }
  }
  EXPECT_EQ(f.bridge->calls[2], "ListSessions kind=\"codex\" limit=500 cursor=\"c\" traced=true");
  // The query is refused before the missing reader is noticed.
  f.deps.Dravik2 = nullptr;
  f.Serve();
  EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/sessions?colour=red").status, 400);
  EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/sessions").status, 503);
}

TEST(Dravik2Catalogue, UnexpectedBridgeErrorsAre503OnReadsAnd500OnTheArchivedList) {
  BridgeFixture f;
  f.bridge->fail = base::New("disk on fire");
  f.Serve();
  for (const std::string path : {"/v3/api/dravik2/sessions", "/v3/api/dravik2/sessions/ref-1"}) {
    auto resp = f.Do("GET", path);
    EXPECT_EQ(resp.status, 503) << path;
    EXPECT_EQ(Fixture::Error(resp).error(), "dravik2 runtime unavailable: disk on fire");
  }
  auto archived = f.Do("GET", "/v3/api/dravik2/sessions/archived");
  EXPECT_EQ(archived.status, 500);
  EXPECT_EQ(Fixture::Error(archived).error(), "disk on fire");

  f.bridge->fail = base::Errorf("%w: query", dravik2::ErrSessionNotFound);
  auto missing = f.Do("POST", "/v3/api/dravik2/sessions/ref-1/archive");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Fixture::Error(missing).error(), "dravik2 session not found: query");
  f.bridge->fail = base::Errorf("%w: agent kind", dravik2::ErrInvalidRequest);
  EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/sessions?agent_kind=nope").status, 400);
}

TEST(Dravik2Catalogue, ArchiveRoutesWantAPrincipalAndNoQuery) {
  BridgeFixture f;
  // Behind the chain a missing principal never gets here; the handlers
  // still answer 503 rather than 401 when called without one.
  using Handler = void (*)(netadapter::ResponseWriter&, netadapter::Request&, const Deps&);
  for (Handler h : {&detail::handleDravik2ArchivedSessions, &detail::handleDravik2Archive,
                    &detail::handleDravik2Unarchive, &detail::handleDravik2SessionManagement}) {
    httpapi::testing::RecordingWriter w;
    netadapter::Request r;
    r.method = "POST";
    r.target = "/x?bad=1";
    r.ctx = base::Background();
    r.SetPathValue("sessionRef", "ref-1");
    h(w, r, f.deps);
    EXPECT_EQ(w.status, 503);
    wire::ErrorResponse e;
    ASSERT_TRUE(e.ParseFromString(w.body));
    EXPECT_EQ(e.error(), "dravik2 runtime unavailable");
  }
  EXPECT_TRUE(f.bridge->calls.empty());

  f.Serve();
  for (const std::string path : {"/v3/api/dravik2/sessions/r/archive?x", "/v3/api/dravik2/sessions/r/unarchive?x="}) {
    EXPECT_EQ(f.Do("POST", path).status, 400) << path;
  }
  EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/sessions/r?x").status, 400);
  auto archived = f.Do("POST", "/v3/api/dravik2/sessions/r%2F1/archive");
  EXPECT_EQ(archived.status, 200);
  auto unarchived = f.Do("POST", "/v3/api/dravik2/sessions/r/unarchive");
  EXPECT_EQ(unarchived.status, 200);
  wire::DravikSessionView view;
  ASSERT_TRUE(view.ParseFromString(unarchived.body));
  EXPECT_EQ(view.session().session_ref(), "r");
  EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/sessions/archived?limit=7").status, 200);
  EXPECT_EQ(f.bridge->calls, (std::vector<std::string>{"ArchiveSession r/1", "UnarchiveSession r",
                                                         "ListArchivedSessions kind=\"\" limit=7"}));
  f.deps.Dravik2Overlay = nullptr;
  f.Serve();
  EXPECT_EQ(f.Do("POST", "/v3/api/dravik2/sessions/r/archive").status, 503);
}

TEST(Dravik2Catalogue, SpaceNamesComeFromTheLookupOrAreCleared) {
  BridgeFixture f;
  f.bridge->page.Sessions = std::vector<dv1::SessionSummary>{summary("a"), summary("b"), summary("c"), summary("d"),
                                                             summary("e")};
  std::vector<std::string> asked;
  f.deps.LookupAgentSessionSpaces = [&](const base::Context&, const std::vector<std::string>& refs) {
    asked = refs;
    return std::map<std::string, std::string>{
        {"a", "  word \t"}, {"b", std::string(257, 'n')}, {"c", "in\tside"}, {"e", "\xff"}};
  };
  f.Serve();
  for (const std::string path : {"/v3/api/dravik2/sessions", "/v3/api/dravik2/sessions/archived"}) {
    auto resp = f.Do("GET", path);
    ASSERT_EQ(resp.status, 200);
    wire::DravikSessionPage page;
    ASSERT_TRUE(page.ParseFromString(resp.body));
    ASSERT_EQ(page.sessions_size(), 5);
    EXPECT_EQ(page.sessions(0).space_name(), "word");
    for (int i = 1; i < 5; ++i) EXPECT_EQ(page.sessions(i).space_name(), "") << i;
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  }
  // A lookup that gives no map clears every name.
  f.deps.LookupAgentSessionSpaces = [](const base::Context&, const std::vector<std::string>&) {
    return std::map<std::string, std::string>{};
  };
  f.Serve();
  wire::DravikSessionPage page;
  ASSERT_TRUE(page.ParseFromString(f.Do("GET", "/v3/api/dravik2/sessions").body));
  for (const auto& s : page.sessions()) EXPECT_EQ(s.space_name(), "");
  // Without a lookup the bridge's names stay.
  f.deps.LookupAgentSessionSpaces = nullptr;
  f.Serve();
  ASSERT_TRUE(page.ParseFromString(f.Do("GET", "/v3/api/dravik2/sessions").body));
  EXPECT_EQ(page.sessions(0).space_name(), "bridge-space");
}

TEST(Dravik2Catalogue, OnlyAListSlowerThan300msIsLogged) {
  base::FakeClock clock;
  detail::dravik2ListClock = &clock;
  for (int took : {300, 301}) {
    BridgeFixture f;
    f.bridge->clock = &clock;
    f.bridge->list_takes = took * base::Millisecond;
    f.Serve();
    EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/sessions").status, 200);
    int warnings = 0;
    for (const auto& line : f.log.Lines()) {
      if (line.starts_with("W HTTP dravik2 session list slow: total_ms=")) {
        ++warnings;
        EXPECT_TRUE(line.starts_with("W HTTP dravik2 session list slow: total_ms=301 rows=0 catalog_ms=0")) << line;
      }
    }
    EXPECT_EQ(warnings, took == 301 ? 1 : 0) << took;
  }
  detail::dravik2ListClock = &base::RealClock();
}

TEST(Dravik2Reads, TranscriptRequests) {
  BridgeFixture f;
  f.Serve();
  auto resp = f.Do("GET", "/v3/api/dravik2/sessions/ref/transcript");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header.Get("Cache-Control"), "no-store");
  wire::DravikTranscriptReadOutcome outcome;
  ASSERT_TRUE(outcome.ParseFromString(resp.body));
  EXPECT_TRUE(outcome.has_resync());
  EXPECT_EQ(f.bridge->calls.back(), "ReadTranscript mode=latest limit=100 cursor=\"\" token=\"\" anchor=false");

  const std::string older = "mode=older&cursor=c1&snapshot_token=t1";
  struct Case {
    std::string query;
    std::string message;  // "" when accepted
  } cases[] = {
      {older + "&anchor_item_id=i&anchor_revision=2", ""},
      {older, "older transcript request requires cursor, snapshot, and anchor"},
      {older + "&anchor_item_id=i", "invalid transcript anchor"},
      {older + "&anchor_item_id=i&anchor_revision=0", "invalid transcript scroll anchor"},
      {"limit=0", "invalid transcript read limit"},
      {"limit=07", "invalid transcript limit"},
      {"cursor=c", "latest transcript request cannot carry history state"},
      {"mode=newer", "invalid transcript read mode"},
      {"colour=red", "invalid query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = f.Do("GET", "/v3/api/dravik2/sessions/ref/transcript?" + c.query);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 200);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(Fixture::Error(r).error(), "invalid dravik2 request\n" + c.message);
    }
  }
  // The request is checked before the reader is looked for.
  f.deps.Dravik2 = nullptr;
  f.Serve();
  EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/sessions/ref/transcript?colour=red").status, 400);
  EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/sessions/ref/transcript").status, 503);
}

TEST(Dravik2Reads, PlainReadsRefuseQueriesAndSetNoStoreWhereVolatile) {
  BridgeFixture f;
  f.Serve();
  const std::pair<std::string, bool> routes[] = {
      {"/v3/api/dravik2/sessions/r/state", false},
      {"/v3/api/dravik2/sessions/r/detail", false},
      {"/v3/api/dravik2/collection-status", false},
      {"/v3/api/dravik2/sessions/r/change-snapshot", true},
      {"/v3/api/dravik2/sessions/r/pending-interaction", true},
      {"/v3/api/dravik2/sessions/r/pending-interactions", true},
      {"/v3/api/dravik2/collection-status-v2", true},
      {"/v3/api/dravik2/provider-status", true},
  };
  for (const auto& [path, no_store] : routes) {
    SCOPED_TRACE(path);
    auto resp = f.Do("GET", path);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.header.Get("Cache-Control"), no_store ? "no-store" : "");
    EXPECT_EQ(f.Do("GET", path + "?x").status, 400);
  }
  f.deps.Dravik2 = nullptr;
  f.Serve();
  for (const auto& [path, no_store] : routes) EXPECT_EQ(f.Do("GET", path).status, 503) << path;
}

TEST(Dravik2Reads, ConsistentPendingReadRetriesWhileTheStateMoves) {
  struct Case {
    std::vector<uint64_t> versions;
    int status;
    size_t calls;
    uint64_t state_version;
  } cases[] = {
      {{5, 5}, 200, 3, 5},
      {{5, 6, 6, 6}, 200, 6, 6},
      {{1, 2, 3, 4, 5, 6}, 503, 9, 0},
  };
  for (const Case& c : cases) {
    BridgeFixture f;
    f.bridge->state_versions = c.versions;
    f.Serve();
    auto resp = f.Do("GET", "/v3/api/dravik2/sessions/r/pending-interactions-v2");
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(f.bridge->calls.size(), c.calls);
    if (c.status == 200) {
      wire::DravikPendingInteractionCollectionV2 v2;
      ASSERT_TRUE(v2.ParseFromString(resp.body));
      EXPECT_EQ(v2.state_version(), c.state_version);
      EXPECT_EQ(v2.schema_version(), "dv2.pending-interaction-collection.v2");
      EXPECT_EQ(v2.change_token(), 7u);
    } else {
      EXPECT_EQ(Fixture::Error(resp).error(), "dravik2 runtime unavailable");
    }
  }
}

struct FakeManager : AgentSessionManager {
  base::Result<sessionmanage::Management> Management(const base::Context&, const std::string& ref) const override {
    sessionmanage::Management m;
    m.SessionRef = ref;
    m.TitleChannel = "corvanta";
    return m;
  }
  base::Result<sessionmanage::RenameResult> Rename(const base::Context&, const std::string& ref,
                                                   const std::string& title,
                                                   const std::vector<std::string>& targets) const override {
    calls.push_back(base::Sprintf("Rename %s %q %d", ref, title, static_cast<int>(targets.size())));
    sessionmanage::RenameResult r;
    r.Session = summary(ref);
    r.Title.Status = "renamed";
    return r;
  }
  base::Result<sessionmanage::ResumeResult> Resume(const base::Context&, const std::string& ref,
                                                   const std::string& id) const override {
    calls.push_back("Resume " + ref + " " + id);
    return sessionmanage::ResumeResult{ref, id, "resumed", "", true, "tmux", "ws"};
  }
  mutable std::vector<std::string> calls;
};

TEST(Dravik2Management, ChecksBodiesAndAnswers) {
  BridgeFixture f;
  auto manager = std::make_shared<FakeManager>();
  f.deps.AgentSessionManager = manager;
  f.Serve();
  auto m = f.Do("GET", "/v3/api/dravik2/sessions/r/management");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.header.Get("Cache-Control"), "no-store");
  wire::DravikSessionManagement mgmt;
  ASSERT_TRUE(mgmt.ParseFromString(m.body));
  EXPECT_EQ(mgmt.schema_version(), "dv2.session-management.v1");
  EXPECT_TRUE(mgmt.has_rename());
  EXPECT_TRUE(mgmt.has_resume());
  EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/sessions/r/management?x").status, 400);
  EXPECT_EQ(f.Do("GET", "/v3/api/dravik2/sessions/" + std::string(4097, 'r') + "/management").status, 400);

  wire::DravikSessionRenameRequest rename;
  rename.set_schema_version("dv2.session-rename-request.v1");
  rename.set_title("new");
  auto renamed = f.Do("POST", "/v3/api/dravik2/sessions/r/rename", rename.SerializeAsString());
  EXPECT_EQ(renamed.status, 200);
  wire::DravikSessionRenameResult result;
  ASSERT_TRUE(result.ParseFromString(renamed.body));
  EXPECT_EQ(result.session().session_ref(), "r");
  EXPECT_TRUE(result.has_tab());
  EXPECT_EQ(result.title().status(), "renamed");

  wire::DravikSessionResumeRequest resume;
  resume.set_schema_version("dv2.session-resume-request.v1");
  resume.set_request_id("q-1");
  auto resumed = f.Do("POST", "/v3/api/dravik2/sessions/r/resume", resume.SerializeAsString());
  EXPECT_EQ(resumed.status, 200);
  wire::DravikSessionResumeResult rr;
  ASSERT_TRUE(rr.ParseFromString(resumed.body));
  EXPECT_TRUE(rr.workspace_created());
  EXPECT_EQ(rr.workspace_name(), "ws");
  EXPECT_EQ(manager->calls, (std::vector<std::string>{"Rename r \"new\" 0", "Resume r q-1"}));

  wire::DravikSessionRenameRequest later = rename;
  later.set_schema_version("dv2.session-rename-request.v2");
  struct Case {
    std::string path, body, content_type;
    int status;
    std::string message;
  } cases[] = {
      {"rename", std::string(4097, 'x'), "", 413, "request body too large"},
      {"rename", later.SerializeAsString(), "", 400, "sessionmanage: invalid request"},
      {"rename", "", "application/x-protobuf", 400, "sessionmanage: invalid request"},
      {"resume", "{}", "application/json", 415, "Content-Type must be application/x-protobuf"},
  };
  for (const Case& c : cases) {
    auto resp = f.Do("POST", "/v3/api/dravik2/sessions/r/" + c.path, c.body, "device", c.content_type);
    EXPECT_EQ(resp.status, c.status) << c.message;
    EXPECT_EQ(Fixture::Error(resp).error(), c.message);
  }
  EXPECT_EQ(manager->calls.size(), 2u);

  f.deps.AgentSessionManager = nullptr;
  f.Serve();
  auto absent = f.Do("POST", "/v3/api/dravik2/sessions/r/resume", resume.SerializeAsString());
  EXPECT_EQ(absent.status, 503);
  EXPECT_EQ(Fixture::Error(absent).error(), "sessionmanage: unavailable");
}

}  // namespace
}  // namespace corvanta::httpapi::v2
