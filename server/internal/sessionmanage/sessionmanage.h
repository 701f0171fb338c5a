// What agent session management answers: whether a session can be renamed
// and resumed, and the outcomes of a rename and of a resume.
#pragma once

#include <string>

#include "dravik2/api/v1/session.h"
#include "server/internal/sessionmanage/errors.h"

namespace corvanta::sessionmanage {

struct Availability {
  bool Available = false;
  std::string ReasonCode;  // why not, when not
};

struct Management {
  std::string SessionRef;
  Availability Rename;
  Availability Resume;
  std::string TitleChannel;  // "native" or "corvanta"
  std::string TabBackend;    // the backend of the session's live tab, "" when none
};

// The outcome of one rename target ("title" or "tab").
struct TargetResult {
  std::string Status;  // starts as "skipped"
  std::string Channel;
  std::string ReasonCode;
};

struct RenameResult {
  dravik2::api::v1::SessionSummary Session;  // as read after the rename
  TargetResult Title;
  TargetResult Tab;
};

struct ResumeResult {
  std::string SessionRef;
  std::string RequestID;
  std::string Status;
  std::string ReasonCode;
  bool WorkspaceCreated = false;
  std::string Backend;
  std::string WorkspaceName;
};

}  // namespace corvanta::sessionmanage
