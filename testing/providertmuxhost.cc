#include "testing/providertmuxhost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "dravik2/providerapi/delivery.h"
#include "server/internal/agentcontrol/terminal.h"
#include "server/internal/app/pane_write.h"
#include "server/internal/tmuxcontrol/session.h"

namespace corvanta::testing {

namespace papi = dravik2::providerapi;

namespace {

// Bounded polls of what tmux or the pane's program did.
constexpr int kPolls = 500;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

agentcontrol::TerminalOperation ToAgentControl(const papi::TerminalOperation& op) {
  agentcontrol::TerminalOperation out;
  out.Literal = op.Literal;
  out.Raw = op.Raw;
  out.Key = op.Key;
  out.ResetSelection = op.ResetSelection;
  if (op.Screen) {
    out.ScreenCheck = std::string(agentcontrol::kScreenCheckProvider);
    out.ScreenMatch = op.Screen;
  }
  out.ScreenWait = op.ScreenWait;
  out.Pause = op.Pause;
  return out;
}

// The server host's mapping of the pane writer's failures.
base::Error ProviderError(const base::Error& err) {
  base::Error mapped = papi::ErrHostTerminalUnavailable;
  if (base::Is(err, agentcontrol::ErrProviderDialogNotVisible)) {
    mapped = papi::ErrScreenDoesNotShowDialog;
  } else if (base::Is(err, agentcontrol::ErrInvalidRequest)) {
    mapped = papi::ErrInvalidTerminalOperation;
  }
  return agentcontrol::IsIndeterminateTerminalWrite(err) ? papi::IndeterminateWrite(mapped) : mapped;
}

}  // namespace

ProviderTmuxHost::ProviderTmuxHost(TmuxServer& server, const std::string& session, const std::string& command)
    : server_(server) {
  TmuxServer::Result started =
      server_.Run({"new-session", "-d", "-s", session, "-x", "120", "-y", "40", "sh", "-c", command});
  EXPECT_EQ(started.status, 0) << started.output;
  TmuxServer::Result ids = server_.Run({"display-message", "-p", "-t", session, "#{session_id} #{pane_id}"});
  std::istringstream fields(ids.output);
  fields >> session_id_ >> pane_id_;
  EXPECT_FALSE(pane_id_.empty()) << ids.output;
  if (pane_id_.empty()) return;
  tmuxcontrol::StartOptions o;
  o.SessionID = session_id_;
  o.TmuxPath = TmuxServer::Binary();
  o.SocketPath = server_.socket();
  o.ReadPollInterval = 5 * base::Millisecond;
  base::Result<std::shared_ptr<tmuxcontrol::Session>> s = tmuxcontrol::StartSession(o);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  if (s.ok()) client_ = *s;
}

ProviderTmuxHost::~ProviderTmuxHost() {
  if (client_) client_->Close();
}

base::Error ProviderTmuxHost::Fence(const base::Context&, std::string_view, uint64_t,
                                    const std::function<void()>& send) {
  if (!send) return papi::ErrHostTerminalUnavailable;
  send();
  return {};
}

base::Result<papi::HostSessionState> ProviderTmuxHost::SessionState(const base::Context&, std::string_view) {
  return papi::HostSessionState{.Bound = client_ != nullptr};
}

base::Error ProviderTmuxHost::WriteTerminal(const base::Context& ctx, const papi::TerminalWrite& write) {
  if (!client_) return papi::ErrHostTerminalUnavailable;
  std::vector<agentcontrol::TerminalOperation> ops;
  for (const papi::TerminalOperation& op : write.Operations) ops.push_back(ToAgentControl(op));
  if (write.SessionRef.empty() || ops.empty()) return papi::ErrInvalidTerminalOperation;
  for (const agentcontrol::TerminalOperation& op : ops) {
    if (!app::validTerminalOperation(op)) return papi::ErrInvalidTerminalOperation;
  }
  base::Error err = app::writeTmuxPaneOperations(ctx, *client_, session_id_, pane_id_, ops);
  return err ? ProviderError(err) : base::Error();
}

bool ProviderTmuxHost::WaitForScreen(const std::string& text) const {
  for (int i = 0; i < kPolls; ++i) {
    if (server_.Run({"capture-pane", "-p", "-t", pane_id_}).output.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

std::string PrintThenRecord(const std::string& fixture, const std::string& record) {
  // Raw mode turns off the line-end translation too, so lines get their "\r".
  return "stty raw -echo; sed 's/$/\\r/' '" + fixture + "'; exec cat -v > '" + record + "'";
}

std::string WaitForFileContent(const std::string& path, size_t size) {
  for (int i = 0; i < kPolls; ++i) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().size() >= size || i + 1 == kPolls) return s.str();
    std::this_thread::sleep_for(kPollInterval);
  }
  return "";
}

}  // namespace corvanta::testing
