#include "server/internal/httpapi/errors.h"

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/backendlaunch/backendlaunch.h"
#include "server/internal/filesvc/errors.h"
#include "server/internal/hc/hc.h"
#include "server/internal/herdr/errors.h"
#include "server/internal/httpapi/testwriter_for_test.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/sessionmux/catalog.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_common.pb.h"

namespace corvanta::httpapi {
namespace {

wire::ErrorResponse Decode(const testing::RecordingWriter& w) {
  wire::ErrorResponse resp;
  EXPECT_TRUE(resp.ParseFromString(w.body));
  return resp;
}

base::Error hcError(std::string klass, base::Error cause = {}) {
  auto e = std::make_shared<hc::Error>();
  e->Class = std::move(klass);
  e->Op = "list";
  e->Err = std::move(cause);
  return base::Error(e);
}

base::Error herdrError(std::string klass) {
  return base::Error(std::make_shared<herdr::Error>(std::move(klass), "tab.close", base::New("refused")));
}

TEST(ErrorCodeFromString, MapsCodeTextsExactly) {
  struct Case {
    std::string code;
    int want;
  };
  for (const Case& c : {Case{"not_found", wire::ERROR_CODE_NOT_FOUND}, Case{"NOT_FOUND", wire::ERROR_CODE_NOT_FOUND},
                        Case{"invalid-name", wire::ERROR_CODE_INVALID_NAME},
                        Case{"backend_busy", wire::ERROR_CODE_BACKEND_BUSY}, Case{"error_code_not_found", 0},
                        Case{" not_found", 0}, Case{"", 0}, Case{"no_such_code", 0}}) {
    EXPECT_EQ(ErrorCodeFromString(c.code), c.want) << "'" << c.code << "'";
  }
}

// One table over the context rule, the service errors, the session-backend
// rules, the hc rule and the launcher.
TEST(WriteServiceError, MapsErrorsToStatusMessageAndCode) {
  transport::SessionBackendFailureDTO f1, f2;
  f1.Backend = "herdr";
  f1.Stage = "launch";
  f1.Message = "exit 1";
  f2.Backend = "luvus";
  f2.Stage = "probe";
  f2.Message = "no socket";
  f2.Code = "socket_missing";
  const base::Error launch(std::make_shared<backendlaunch::UnavailableError>(
      std::vector<transport::SessionBackendFailureDTO>{f1, f2}));
  struct Case {
    const char* name;
    base::Error err;
    int status;
    std::string message;
    int code;
  };
  const Case cases[] = {
      {"deadline", base::Errorf("list: %w", base::ErrDeadlineExceeded), 504, "list: context deadline exceeded", 0},
      {"cancelled", base::ErrCanceled, 499, "context canceled", 0},
      {"hc deadline beats the context rule", hcError("deadline", base::ErrDeadlineExceeded), 504,
       "hc list: context deadline exceeded", wire::ERROR_CODE_TIMEOUT},
      {"hc canceled wrapping cancellation", hcError("canceled", base::ErrCanceled), 499, "hc list: context canceled", 0},
      {"path outside home keeps the path back",
       base::Errorf("resolve /etc/shadow: %w", filesvc::ErrOutsideHome), 403, "path outside home", 0},
      {"tmux wording classified", base::New("list-sessions: no server running on /tmp/tmux-0/default"), 503,
       "list-sessions: no server running on /tmp/tmux-0/default", 0},
      {"unknown", base::New("disk on fire"), 500, "disk on fire", 0},
      {"launcher with failures", launch, 503, "session backend unavailable", wire::ERROR_CODE_BACKEND_UNAVAILABLE},
      {"stale sid", sessionmux::MakeError("resolve_string_session", sessionmux::ErrStalePublicSID), 404,
       "resolve_string_session: stale public sid", wire::ERROR_CODE_SESSION_NOT_FOUND},
      {"herdr class protocol", herdrError("protocol"), 502, "herdr tab.close: refused", ErrorCodeFromString("protocol")},
      {"herdr class empty", herdrError(""), 502, "herdr tab.close: refused", wire::ERROR_CODE_SERVER},
      {"herdr last tab", base::Errorf("close: %w", herdr::ErrCannotCloseLastTab), 409,
       "close: cannot close the last tab in a workspace", wire::ERROR_CODE_LAST_TAB},
      {"hc not found", hcError("not_found"), 404, "hc list: not_found", wire::ERROR_CODE_SESSION_NOT_FOUND},
      {"unsupported hc", base::Error(std::make_shared<sessionbackend::UnsupportedError>("hc")), 501,
       "unsupported for hc backend", wire::ERROR_CODE_BACKEND_UNSUPPORTED},
      {"unsupported blank", base::Error(std::make_shared<sessionbackend::UnsupportedError>("")), 501,
       "unsupported for session backend", wire::ERROR_CODE_BACKEND_UNSUPPORTED},
      {"not enabled", sessionbackend::NotEnabledError("luvus"), 400, "session backend is not enabled: luvus",
       wire::ERROR_CODE_BACKEND_NOT_ENABLED},
      {"invalid name", sessionbackend::ErrInvalidName, 400, sessionbackend::ErrInvalidName.Message(),
       wire::ERROR_CODE_INVALID_NAME},
      {"generation mismatch", tmuxcli::ErrTmuxServerGenerationMismatch, 404, "tmux server generation mismatch", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingWriter w;
    WriteServiceError(nullptr, w, c.err);
    EXPECT_EQ(w.status, c.status);
    wire::ErrorResponse resp = Decode(w);
    EXPECT_EQ(resp.error(), c.message);
    EXPECT_EQ(resp.code(), c.code);
    if (c.err == launch) {
      ASSERT_EQ(resp.backend_failures_size(), 2);
      EXPECT_EQ(resp.backend_failures(0).backend(), "herdr");
      EXPECT_EQ(resp.backend_failures(1).code(), "socket_missing");
    } else {
      EXPECT_EQ(resp.backend_failures_size(), 0);
    }
  }
}

TEST(WriteAgentWindowError, UnresolvableExecutableCarriesTheAttempts) {
  exefinder::Resolution res;
  res.Dependency = "agent:claude";
  res.Status = "missing";
  res.Path = "/never/sent";
  res.Generation = 7;
  res.SearchedDirectories = {"/usr/bin", "/opt/bin"};
  res.Attempts = {{"explicit", {"/cfg/claude"}, "not_found", "", "stat failed"},
                  {"path", {"/usr/bin"}, "rejected", "/usr/bin/claude", ""}};
  struct Case {
    const char* name;
    base::Error err;
    int status;
    int code;
  };
  const Case cases[] = {
      {"missing executable", base::Error(std::make_shared<agentwizard::BinaryResolutionError>(res, base::New("x"))), 403,
       wire::ERROR_CODE_AGENT_BINARY_NOT_IN_PATH},
      {"invalid mode", base::Errorf("launch: %w", agentwizard::ErrInvalidModeID), 400, wire::ERROR_CODE_INVALID_MODE_ID},
      {"tmux session gone", tmuxcli::ErrTmuxSessionNotFound, 404, wire::ERROR_CODE_SESSION_NOT_FOUND},
      {"anything else", base::New("new-window failed"), 502, wire::ERROR_CODE_TMUX_NEW_WINDOW_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingWriter w;
    WriteAgentWindowError(nullptr, w, c.err);
    EXPECT_EQ(w.status, c.status);
    wire::ErrorResponse resp = Decode(w);
    EXPECT_EQ(resp.code(), c.code);
    if (c.status != 403) continue;
    EXPECT_EQ(resp.error(), "agent_binary_not_in_path");
    const auto& d = resp.agent_binary_not_in_path();
    EXPECT_EQ(d.dependency(), "agent:claude");
    EXPECT_EQ(d.generation(), 7);
    EXPECT_EQ(d.searched_directories_size(), 2);
    ASSERT_EQ(d.attempts_size(), 2);
    EXPECT_FALSE(d.attempts(0).has_selected_path());
    EXPECT_EQ(d.attempts(0).reason(), "stat failed");
    EXPECT_EQ(d.attempts(1).selected_path(), "/usr/bin/claude");
    EXPECT_FALSE(d.attempts(1).has_reason());
    EXPECT_EQ(resp.SerializeAsString().find("/never/sent"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvanta::httpapi
