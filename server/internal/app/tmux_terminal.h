// The tmux entry of the terminal backend router: checks tmux terminal
// targets against the session catalog, picks the pane to open inside a tmux
// session, opens one tmux terminal lease per terminal channel, and maps tmux
// failures to the terminal protocol's codes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/sessionmux/catalog.h"
#include "server/internal/wsapi/backend.h"
#include "server/internal/wsapi/target.h"

namespace corvanta::app {

class app;

// Stateless; copied into every lease it opens.
class tmuxTerminalProvider : public wsapi::TerminalTargetProvider,
                             public wsapi::TerminalBackgroundBackend,
                             public wsapi::TerminalSizeReportBackend,
                             public wsapi::TerminalFollowBackend,
                             public wsapi::TerminalHostColorRepliesBackend,
                             public wsapi::TerminalStreamBackend {
 public:
  explicit tmuxTerminalProvider(app* application) : application(application) {}
  tmuxTerminalProvider(const tmuxTerminalProvider&) = default;
  tmuxTerminalProvider& operator=(const tmuxTerminalProvider&) = default;

  bool SupportsTerminalBackground() const override { return true; }
  bool SupportsTerminalSizeReport() const override { return true; }
  bool SupportsTerminalFollow() const override { return true; }
  bool SupportsTerminalHostColorReplies() const override { return true; }
  bool SupportsTerminalStreamAttach() const override { return true; }

  // A detached lease bound to the connection's device.
  wsapi::TerminalLeaseResult OpenTerminal(const base::Context& ctx, const std::string& terminalID) override;
  base::Error ValidateTarget(const base::Context& ctx, const wsapi::TerminalTargetV3& target) override;
  // The preferred pane when it still exists, else the session's active pane;
  // retried once after making tmux live when tmux was unavailable.
  base::Result<wsapi::TerminalTargetV3> ResolveOpenTargetInSession(
      const base::Context& ctx, const sessionmux::StringTarget& route,
      const std::optional<wsapi::TerminalTargetV3>& preferred) override;

  // The catalog record of a tmux route; coded terminal errors otherwise.
  base::Result<sessionmux::Target> resolveSession(const std::string& backend, const std::string& instanceID,
                                                  const std::string& sessionID) const;
  // Checks the shape of a tmux target, then its session in the catalog.
  base::Result<sessionmux::Target> resolve(const base::Context& ctx, const wsapi::TerminalTargetV3& target) const;
  base::Result<wsapi::TerminalTargetV3> resolveOpenTargetInSessionOnce(
      const base::Context& ctx, const sessionmux::StringTarget& route,
      const std::optional<wsapi::TerminalTargetV3>& preferred) const;

  // The tmux session service; an error without a hub.
  base::Result<ptyorch::SessionService> sessions() const;

  app* application = nullptr;
};

// The one mapping of tmux, PTY-session and repaint failures to terminal codes.
base::Error tmuxTerminalError(const base::Error& err);

// (foreground, background) for a requested background: the phone's palette
// colours when the context carries one, unless "default" was asked for.
std::pair<std::string, std::string> tmuxTerminalStyle(const base::Context& ctx, const std::string& bg);

// The most recently updated active catalog session, of any backend.
std::pair<sessionmux::StringTarget, bool> activeSessionForTerminalOpen(const app* application);

// The terminal backend of the WebSocket API over the enabled backends' providers
// (tmux and the login shell); null without a catalog or any provider.
std::shared_ptr<wsapi::TerminalBackend> newTerminalBackend(app* application);

}  // namespace corvanta::app
