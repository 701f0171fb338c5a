// Error answers of the HTTP API: the ErrorResponse writers and the fixed
// tables that turn service errors into statuses and machine codes. Errors
// are matched by identity anywhere in their chain of causes.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "server/internal/applog/applog.h"
#include "server/internal/netadapter/http.h"

namespace corvanta::exefinder {
struct Attempt;
struct Resolution;
}

namespace corvanta::wire {
class ErrorResponse;
class ExecutableDiscoveryAttempt;
}

namespace corvanta::httpapi {

using netadapter::ResponseWriter;

// An ErrorResponse of `message` and the enumeration value of `code`.
bool WriteErrorResponse(applog::Logger* log, ResponseWriter& w, int status, std::string_view message,
                        std::string_view code);
// Writes a ready ErrorResponse (an empty one when null).
bool WriteError(applog::Logger* log, ResponseWriter& w, int status, wire::ErrorResponse* resp);
// "ERROR_CODE_" + the code upper-cased with "-" as "_"; 0 for "" and for
// names the enumeration lacks. No trimming.
int ErrorCodeFromString(std::string_view code);
// The error's message, "" for none.
std::string ClientErrorText(const base::Error& err);

struct StatusAnswer {
  int status = 0;
  std::string message;
  std::string code;   // "" when none
  bool applies = false;
};

// 504 for an expired deadline, 499 for a cancellation (unless an hc error
// of another class says more).
StatusAnswer ContextErrorToStatus(const base::Error& err);
// The service-error table; 500 with the message when nothing matches.
StatusAnswer ServiceErrorToStatus(const base::Error& err);
// The named tmux failure that the error's message describes, or none.
base::Error classifyTmuxError(const base::Error& err);
// The session-backend rules (launcher, herdr, hc, catalog, backends).
StatusAnswer backendHTTPError(const base::Error& err);
// The hc rule.
StatusAnswer hcHTTPError(const base::Error& err);
// The answer most routes give for a failed operation.
void WriteServiceError(applog::Logger* log, ResponseWriter& w, const base::Error& err);
// The answer of the window-creating routes.
void WriteAgentWindowError(applog::Logger* log, ResponseWriter& w, const base::Error& err);
StatusAnswer agentWindowHTTPError(const base::Error& err);
void agentBinaryNotInPathBody(const exefinder::Resolution& resolution, wire::ErrorResponse* out);
// One layer of an executable search, its texts made valid UTF-8.
void wireExecutableDiscoveryAttempt(const exefinder::Attempt& attempt, wire::ExecutableDiscoveryAttempt* out);

}  // namespace corvanta::httpapi
