// The backend installation and executable discovery routes over scripted
// services, and the per-device refresh window on a fake clock.
#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "server/internal/backendinstall/backendinstall.h"
#include "server/internal/backendinstall/task.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_backend_installation.pb.h"
#include "server/internal/wirepb/http_executable_discovery.pb.h"

namespace corvanta::httpapi::v2 {
namespace {

using testing::ServeInProcess;

// One herdr installation running as task "t-1"; tmux already available.
struct ScriptedInstaller : BackendInstallationService {
  ScriptedInstaller() {
    running.ID = "t-1";
    running.Backend = "herdr";
    running.Status = "running";
    running.Phase = "downloading";
  }
  std::optional<backendinstall::Task> Get(const std::string& id) override {
    if (id == running.ID) return running;
    return std::nullopt;
  }
  base::Result<backendinstall::StartResponse> Start(const base::Context&, const std::string& backend) override {
    ++starts;
    if (backend == "herdr") return backendinstall::StartResponse{"reused", "herdr", running};
    if (backend == "tmux" && tmux_available) return backendinstall::StartResponse{"already_available", "tmux", {}};
    if (backend == "tmux") {
      return base::Error(std::make_shared<backendinstall::StartError>(
          "installation_in_progress", "another backend installation is running", "herdr", "t-1"));
    }
    if (backend == "broken") return base::New("state file unwritable");
    return base::Error(std::make_shared<backendinstall::StartError>("unsupported_backend", "unsupported backend", ""));
  }
  backendinstall::Task running;
  bool tmux_available = false;
  int starts = 0;
};

struct ScriptedDiscovery : ExecutableDiscoveryRefresher {
  base::Result<exefinder::RefreshResult> Refresh(const base::Context&) override {
    ++refreshes;
    if (error) return error;
    return result;
  }
  exefinder::RefreshResult result;
  base::Error error;
  int refreshes = 0;
};

std::string InstallBody(const std::string& backend) {
  wire::BackendInstallationRequest req;
  req.set_backend(backend);
  return req.SerializeAsString();
}

std::string RefreshBody(const std::string& scope) {
  wire::ExecutableDiscoveryRefreshRequest req;
  req.set_scope(scope);
  return req.SerializeAsString();
}

TEST(DiscoveryLimiter, OneRefreshPerKeyInTenSecondsFromTheAcceptedOne) {
  detail::executableDiscoveryLimiter limiter;
  const base::Time t0 = base::Time::Unix(1700000000);
  EXPECT_TRUE(limiter.accept("a", t0).allowed);
  EXPECT_TRUE(limiter.accept("b", t0.Add(base::Millisecond)).allowed);
  auto refused = limiter.accept("a", t0.Add(3200 * base::Millisecond));
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after_seconds, 7);
  // The last nanosecond of the window still waits a whole second.
  EXPECT_EQ(limiter.accept("a", t0.Add(10 * base::Second - base::Nanosecond)).retry_after_seconds, 1);
  EXPECT_TRUE(limiter.accept("a", t0.Add(10 * base::Second)).allowed);
}

TEST(InstallationRoutes, StartAnswersEachOutcomeAndRefusal) {
  testing::Fixture f;
  auto installer = std::make_shared<ScriptedInstaller>();
  f.deps.BackendInstallations = installer;
  auto h = testing::HandlerOf(f.deps);
  auto post = [&](const std::string& backend) {
    return ServeInProcess(*h, {.method = "POST", .target = "/v3/api/backend-installations", .body = InstallBody(backend)});
  };

  auto busy = post("tmux");
  EXPECT_EQ(busy->status, 409);
  auto err = testing::ErrorOf(*busy);
  EXPECT_EQ(err.error(), "another backend installation is running");
  EXPECT_EQ(err.code(), wire::ERROR_CODE_INSTALLATION_IN_PROGRESS);
  EXPECT_EQ(err.backend_installation().backend(), "herdr");
  EXPECT_EQ(err.backend_installation().active_task_id(), "t-1");

  auto reused = post("herdr");
  ASSERT_EQ(reused->status, 200);
  wire::BackendInstallationStartResponse started;
  ASSERT_TRUE(started.ParseFromString(reused->body));
  EXPECT_EQ(started.outcome(), "reused");
  EXPECT_EQ(started.task().id(), "t-1");
  EXPECT_EQ(started.task().phase(), "downloading");

  installer->tmux_available = true;
  auto available = post("tmux");
  ASSERT_EQ(available->status, 200);
  ASSERT_TRUE(started.ParseFromString(available->body));
  EXPECT_EQ(started.outcome(), "already_available");
  EXPECT_FALSE(started.has_task());

  auto unsupported = post("screen");
  EXPECT_EQ(unsupported->status, 400);
  EXPECT_EQ(testing::ErrorOf(*unsupported).code(), wire::ERROR_CODE_UNSUPPORTED_BACKEND);
  EXPECT_FALSE(testing::ErrorOf(*unsupported).backend_installation().has_backend());

  auto broken = post("broken");
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(testing::ErrorOf(*broken).error(), "backend installation failed to start");
  EXPECT_EQ(f.log.Lines().back(), "E BACKEND start backend installation: state file unwritable");

  const int before = installer->starts;
  auto json = ServeInProcess(*h, {.method = "POST",
                                  .target = "/v3/api/backend-installations",
                                  .body = "{\"backend\":\"tmux\"}",
                                  .content_type = "application/json"});
  EXPECT_EQ(json->status, 415);
  EXPECT_EQ(testing::ErrorOf(*json).error(), "Content-Type must be application/x-protobuf");
  EXPECT_EQ(testing::ErrorOf(*json).code(), wire::ERROR_CODE_INVALID_REQUEST);
  EXPECT_TRUE(testing::ErrorOf(*json).has_backend_installation());
  EXPECT_EQ(installer->starts, before);
}

TEST(InstallationRoutes, TasksAndTheAbsentService) {
  testing::Fixture f;
  auto installer = std::make_shared<ScriptedInstaller>();
  installer->running.Error = backendinstall::Failure{"download_failed", "fetch \xff failed", ""};
  installer->running.Recovery = backendinstall::Recovery{{"apt-get install herdr"}, "herdr --version", "retry"};
  f.deps.BackendInstallations = installer;
  auto h = testing::HandlerOf(f.deps);

  auto unknown = ServeInProcess(*h, {.target = "/v3/api/backend-installations/t-9"});
  EXPECT_EQ(unknown->status, 404);
  auto err = testing::ErrorOf(*unknown);
  EXPECT_EQ(err.error(), "backend installation task not found");
  EXPECT_EQ(err.code(), wire::ERROR_CODE_TASK_NOT_FOUND);
  EXPECT_TRUE(err.has_backend_installation());
  EXPECT_FALSE(err.backend_installation().has_backend());
  EXPECT_FALSE(err.backend_installation().has_active_task_id());

  auto known = ServeInProcess(*h, {.target = "/v3/api/backend-installations/t-1"});
  ASSERT_EQ(known->status, 200);
  wire::BackendInstallationTask task;
  ASSERT_TRUE(task.ParseFromString(known->body));
  EXPECT_EQ(task.error().message(), "fetch \xEF\xBF\xBD failed");
  EXPECT_FALSE(task.error().has_detail());
  EXPECT_FALSE(task.has_finished_at());
  EXPECT_EQ(task.recovery().manual_commands(0), "apt-get install herdr");

  f.deps.BackendInstallations = nullptr;
  h = testing::HandlerOf(f.deps);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v3/api/backend-installations"}, {"GET", "/v3/api/backend-installations/t-1"}}) {
    auto w = ServeInProcess(*h, {.method = method, .target = target, .body = InstallBody("tmux")});
    EXPECT_EQ(w->status, 503) << target;
    EXPECT_EQ(testing::ErrorOf(*w).error(), "backend installation unavailable");
  }
}

TEST(InstallationRoutes, EveryRouteWantsADevicePrincipalBeforeTheBody) {
  testing::Fixture f;
  f.deps.BackendInstallations = std::make_shared<ScriptedInstaller>();
  auto discovery = std::make_shared<ScriptedDiscovery>();
  f.deps.ExecutableDiscovery = discovery;
  auto h = testing::HandlerOf(f.deps);
  for (const char* principal : {"", "other"}) {
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/v3/api/backend-installations"},
             {"GET", "/v3/api/backend-installations/t-1"},
             {"POST", "/v3/api/executable-discovery/refresh"}}) {
      // A body of the wrong type would otherwise be refused with 415.
      auto w = ServeInProcess(
          *h, {.method = method, .target = target, .body = "x", .content_type = "text/plain", .principal = principal});
      EXPECT_EQ(w->status, 401) << target << " " << principal;
      EXPECT_EQ(testing::ErrorOf(*w).error(), "Unauthorized");
    }
  }
  EXPECT_EQ(discovery->refreshes, 0);
}

TEST(DiscoveryRoute, ScopeWindowAndConversion) {
  base::FakeClock clock(base::Time::Unix(1700000000));
  testing::Fixture f;
  auto discovery = std::make_shared<ScriptedDiscovery>();
  discovery->result.Status = "partial";
  discovery->result.Generation = 7;
  discovery->result.LoginShellPath = {"ok", {"/home/u/\xff"}, ""};
  exefinder::Resolution tmux;
  tmux.Dependency = "tmux";
  tmux.Status = "resolved";
  tmux.Path = "/usr/bin/tmux";
  tmux.Layer = "process_path";
  tmux.Attempts = {{"process_path", {"/usr/bin"}, "hit", "/usr/bin/tmux", ""}};
  tmux.SearchedDirectories = {"/usr/bin"};
  exefinder::Resolution herdr;
  herdr.Dependency = "herdr";
  herdr.Status = "not_found";
  discovery->result.Dependencies = {tmux, herdr};
  auto h = testing::HandlerOf(f.deps);
  auto refresh = [&](const std::string& scope) {
    return ServeInProcess(*h, {.method = "POST",
                               .target = "/v3/api/executable-discovery/refresh",
                               .body = RefreshBody(scope),
                               .clock = &clock});
  };

  for (const char* scope : {"ALL", ""}) {
    auto w = refresh(scope);
    EXPECT_EQ(w->status, 400) << scope;
    EXPECT_EQ(testing::ErrorOf(*w).error(), "invalid executable discovery refresh request");
  }
  auto absent = refresh("all");
  EXPECT_EQ(absent->status, 500);
  EXPECT_EQ(testing::ErrorOf(*absent).error(), "executable discovery unavailable");

  f.deps.ExecutableDiscovery = discovery;
  h = testing::HandlerOf(f.deps);
  clock.Advance(10 * base::Second);
  auto ok = refresh("all");
  ASSERT_EQ(ok->status, 200);
  wire::ExecutableDiscoveryRefreshResponse resp;
  ASSERT_TRUE(resp.ParseFromString(ok->body));
  EXPECT_EQ(resp.status(), "partial");
  EXPECT_EQ(resp.generation(), 7);
  EXPECT_EQ(resp.login_shell_path().directories(0), "/home/u/\xEF\xBF\xBD");
  EXPECT_FALSE(resp.login_shell_path().has_warning_code());
  ASSERT_EQ(resp.dependencies_size(), 2);
  EXPECT_EQ(resp.dependencies(0).attempts(0).selected_path(), "/usr/bin/tmux");
  EXPECT_FALSE(resp.dependencies(0).attempts(0).has_reason());
  EXPECT_FALSE(resp.dependencies(1).has_path());
  EXPECT_FALSE(resp.dependencies(1).has_layer());

  clock.Advance(3200 * base::Millisecond);
  auto limited = refresh("all");
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->header_.Get("Retry-After"), "7");
  EXPECT_EQ(testing::ErrorOf(*limited).retry_after_seconds(), 7);
  EXPECT_EQ(testing::ErrorOf(*limited).code(), wire::ERROR_CODE_EXECUTABLE_DISCOVERY_REFRESH_RATE_LIMITED);
  EXPECT_EQ(discovery->refreshes, 1);

  clock.Advance(6800 * base::Millisecond);
  discovery->error = base::New("login shell hung");
  auto failed = refresh("all");
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(testing::ErrorOf(*failed).error(), "executable discovery refresh failed");
  EXPECT_EQ(f.log.Lines().back(), "E DISCOVERY refresh failed: login shell hung");
}

}  // namespace
}  // namespace corvanta::httpapi::v2
