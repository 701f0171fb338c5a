// The shell backend's half of the terminal protocol: a provider registered
// under "shell" and one lease per terminal channel, which selects a shell,
// shows its history as the opening screen, pumps its live output and writes
// the phone's input into it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/shellsession/service.h"
#include "server/internal/wsapi/backend.h"

namespace corvanta::shellsession {

class TerminalProvider : public wsapi::TerminalTargetProvider,
                         public wsapi::TerminalBackgroundBackend,
                         public wsapi::TerminalHostColorRepliesBackend {
 public:
  TerminalProvider(std::shared_ptr<shellsession::Service> service, std::string serverID)
      : Service(std::move(service)), ServerID(std::move(serverID)) {}

  bool SupportsTerminalBackground() const override { return false; }
  bool SupportsTerminalHostColorReplies() const override { return true; }
  wsapi::TerminalLeaseResult OpenTerminal(const base::Context& ctx, const std::string& terminalID) override;
  base::Result<wsapi::TerminalTargetV3> ResolveOpenTargetInSession(
      const base::Context& ctx, const sessionmux::StringTarget& session,
      const std::optional<wsapi::TerminalTargetV3>& requested) override;
  base::Error ValidateTarget(const base::Context& ctx, const wsapi::TerminalTargetV3& target) override;

  // The live shell a target names, or the reason it cannot be used.
  base::Result<std::shared_ptr<liveSession>> resolve(const base::Context& ctx,
                                                     const wsapi::TerminalTargetV3& target) const;

  std::shared_ptr<shellsession::Service> Service;
  std::string ServerID;
};

// The bytes a terminal input writes into a shell; "invalid_target" for kinds
// a plain shell cannot take (scroll, copy mode, submissions, …).
base::Result<std::string> shellTerminalInput(const wsapi::TerminalInputDataV3& input);

// No error, context errors and coded terminal errors pass; the rest becomes
// "backend_unavailable".
base::Error mapShellTerminalError(const base::Error& err);

}  // namespace corvanta::shellsession
