// Installation tasks as the installation service reports them, the answer
// to an installation start, and the refusal codes and outcomes of a start.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvanta::backendinstall {

// Refusal codes of a start.
inline constexpr char kCodeInvalidRequest[] = "invalid_request";
inline constexpr char kCodeUnsupportedBackend[] = "unsupported_backend";
inline constexpr char kCodeUnsupportedPlatform[] = "unsupported_platform";
inline constexpr char kCodeBackendNotEnabled[] = "backend_not_enabled";
inline constexpr char kCodeBackendInitFailed[] = "backend_init_failed";
inline constexpr char kCodeInstallationInProgress[] = "installation_in_progress";

// Outcomes of a start.
inline constexpr char kOutcomeAccepted[] = "accepted";
inline constexpr char kOutcomeReused[] = "reused";
inline constexpr char kOutcomeAlreadyAvailable[] = "already_available";

struct Failure {
  std::string Code;
  std::string Message;
  std::string Detail;
};

// What the user can do by hand after a failed installation.
struct Recovery {
  std::vector<std::string> ManualCommands;
  std::string VerifyCommand;
  std::string RetryHint;
};

// One installation. Status: "queued", "running", "succeeded", "failed",
// "interrupted"; phase: "checking", "downloading", "installing",
// "verifying", "activating".
struct Task {
  std::string ID;
  std::string Backend;
  std::string Platform;
  std::string Arch;
  std::string Status;
  std::string Phase;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string FinishedAt;
  bool BackendAvailable = false;
  std::optional<backendinstall::Failure> Error;
  std::optional<backendinstall::Recovery> Recovery;
};

struct StartResponse {
  std::string Outcome;
  std::string Backend;
  std::optional<backendinstall::Task> Task;
};

}  // namespace corvanta::backendinstall
