// The git routes over a fake git service: streaming from several emitting
// threads, the answers of a run that streams nothing, and the unavailable
// service.
#include <gtest/gtest.h>

#include <thread>

#include "server/internal/gitops/gitops.h"
#include "server/internal/httpapi/testwriter_for_test.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_git.pb.h"

namespace corvanta::httpapi::v2 {
namespace {

using testing::Fixture;

// Runs `run` as the git service's Execute.
struct FakeGit : gitops::Unavailable {
  base::Error Execute(const base::Context&, const gitops::EmitFunc& emit,
                      const gitops::GitOperationRequest& req) override {
    operation = req.Operation;
    return run ? run(emit) : base::Error();
  }
  std::function<base::Error(const gitops::EmitFunc&)> run;
  std::string operation;
};

std::vector<wire::GitOperationEvent> Frames(const std::string& body) {
  return testing::DelimitedFrames<wire::GitOperationEvent>(body);
}

std::string ExecuteBody(const std::string& operation) {
  wire::GitOperationRequest req;
  req.set_operation(operation);
  (*req.mutable_params())["ref"].set_string_value("main");
  return req.SerializeAsString();
}

TEST(GitRoutes, EventsFromSeveralEmittersArriveAsWholeFramesInEachEmittersOrder) {
  Fixture f;
  auto git = std::make_shared<FakeGit>();
  git->run = [](const gitops::EmitFunc& emit) {
    std::mutex one_at_a_time;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          gitops::Event ev;
          ev.kind = t % 2 ? gitops::Event::Kind::kStderr : gitops::Event::Kind::kStdout;
          ev.Data = base::Sprintf("%d:%d:", t, i) + std::string(static_cast<size_t>(i * 37 % 300), 'x');
          std::lock_guard lock(one_at_a_time);
          ASSERT_FALSE(emit(std::move(ev)));
        }
      });
    }
    for (auto& th : threads) th.join();
    gitops::Event done;
    done.kind = gitops::Event::Kind::kFinished;
    done.ExitCode = 0;
    return emit(std::move(done));
  };
  f.deps.Git = git;
  f.Serve();
  auto resp = f.Do("POST", "/v3/api/git/execute", ExecuteBody("status"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/x-protobuf-delimited");
  EXPECT_EQ(git->operation, "status");
  auto frames = Frames(resp.body);
  ASSERT_EQ(frames.size(), 801u);
  int next[4] = {0, 0, 0, 0};
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    const auto& out = frames[i].has_stdout() ? frames[i].stdout() : frames[i].stderr();
    int t = 0, n = 0;
    ASSERT_EQ(std::sscanf(out.data().c_str(), "%d:%d:", &t, &n), 2);
    EXPECT_EQ(n, next[t]++);
    EXPECT_EQ(frames[i].has_stderr(), t % 2 == 1);
  }
  EXPECT_TRUE(frames.back().has_finished());
  EXPECT_FALSE(frames.back().finished().has_signal());
}

TEST(GitRoutes, ARunThatStreamedNothingGetsAnOrdinaryAnswer) {
  struct Case {
    const char* name;
    std::string body;
    base::Error err;
    int status;
    int code;
  };
  const Case cases[] = {
      {"malformed body", "\xff\xff", {}, 400, wire::ERROR_CODE_INVALID_REQUEST},
      {"invalid request", ExecuteBody("x"), base::Errorf("%w: unknown operation", gitops::ErrInvalidRequest), 400,
       wire::ERROR_CODE_INVALID_REQUEST},
      {"busy", ExecuteBody("x"), gitops::ErrBusy, 503, wire::ERROR_CODE_BUSY},
      {"not a repository", ExecuteBody("x"), base::Errorf("open: %w", base::ErrNotExist), 404, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto git = std::make_shared<FakeGit>();
    git->run = [&](const gitops::EmitFunc&) { return c.err; };
    f.deps.Git = git;
    f.Serve();
    auto resp = f.Do("POST", "/v3/api/git/execute", c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.header.Get("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(Fixture::Error(resp).code(), c.code);
  }
  // Nothing streamed and no failure: an empty stream.
  Fixture f;
  f.deps.Git = std::make_shared<FakeGit>();
  f.Serve();
  auto resp = f.Do("POST", "/v3/api/git/execute", ExecuteBody("noop"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/x-protobuf-delimited");
  EXPECT_TRUE(resp.body.empty());
}

TEST(GitRoutes, AWriterThatCannotFlushIsRefused) {
  Fixture f;
  httpapi::testing::RecordingWriter w;
  netadapter::Request r;
  r.method = "POST";
  r.target = "/v3/api/git/execute";
  detail::handleGitExecute(w, r, f.deps);
  EXPECT_EQ(w.status, 500);
  wire::ErrorResponse e;
  ASSERT_TRUE(e.ParseFromString(w.body));
  EXPECT_EQ(e.error(), "streaming response unsupported");
  EXPECT_EQ(e.code(), wire::ERROR_CODE_INTERNAL);
}

TEST(GitRoutes, TheUnavailableServiceHasAnEmptyCatalogueAndRunsFailToStart) {
  Fixture f;
  f.deps.Git = std::make_shared<gitops::Unavailable>();
  f.Serve();
  auto caps = f.Do("GET", "/v3/api/git/capabilities");
  EXPECT_EQ(caps.status, 200);
  wire::GitOperationCapabilities c;
  ASSERT_TRUE(c.ParseFromString(caps.body));
  EXPECT_EQ(c.operations_size(), 0);
  EXPECT_EQ(c.schema_version(), 2);

  auto resp = f.Do("POST", "/v3/api/git/execute", ExecuteBody("status"));
  EXPECT_EQ(resp.status, 200);
  auto frames = Frames(resp.body);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_TRUE(frames[0].has_start_failed());
  const std::string ref = frames[0].start_failed().ref();
  EXPECT_EQ(frames[0].start_failed().code(), "internal");
  ASSERT_EQ(ref.size(), 10u);
  EXPECT_EQ(ref.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  bool logged = false;
  for (const auto& line : f.log.Lines()) logged |= line.starts_with("W HTTP Git execute start failed: ref=" + ref);
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace corvanta::httpapi::v2
