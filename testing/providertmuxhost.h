// A provider host over a real tmux pane: terminal writes go through the
// server's tmux pane writer on a control client of a private tmux server,
// and its failures reach the provider as the server's host maps them. The
// fence runs the send at once. For the registrations' end-to-end tests.
#pragma once

#include <memory>
#include <string>

#include "dravik2/providerapi/providerapi.h"
#include "testing/tmuxserver.h"

namespace corvanta::tmuxcontrol {
class Session;
}

namespace corvanta::testing {

class ProviderTmuxHost : public dravik2::providerapi::HostServices {
 public:
  // Starts `server` with a session named `session` running `command` in its
  // one pane, and a control client on that session.
  ProviderTmuxHost(TmuxServer& server, const std::string& session, const std::string& command);
  // Closes the control client and waits for its reader.
  ~ProviderTmuxHost() override;
  ProviderTmuxHost(const ProviderTmuxHost&) = delete;
  ProviderTmuxHost& operator=(const ProviderTmuxHost&) = delete;

  base::Error Fence(const base::Context& ctx, std::string_view session_ref, uint64_t generation,
                    const std::function<void()>& send) override;
  base::Result<dravik2::providerapi::HostSessionState> SessionState(const base::Context& ctx,
                                                                    std::string_view session_ref) override;
  base::Error WriteTerminal(const base::Context& ctx, const dravik2::providerapi::TerminalWrite& write) override;

  // Whether the control client started.
  bool ok() const { return client_ != nullptr; }
  // Polls (bounded) until the pane's visible text contains `text`.
  bool WaitForScreen(const std::string& text) const;

 private:
  TmuxServer& server_;
  std::string session_id_;
  std::string pane_id_;
  std::shared_ptr<tmuxcontrol::Session> client_;
};

// A pane command that prints the text file at `fixture` and then records
// every byte typed into the pane, made visible by cat -v, in `record`. The
// terminal is put in raw mode first, so each key reaches cat at once.
std::string PrintThenRecord(const std::string& fixture, const std::string& record);

// Polls (bounded) until the file at `path` holds at least `size` bytes; its
// content then.
std::string WaitForFileContent(const std::string& path, size_t size);

}  // namespace corvanta::testing
