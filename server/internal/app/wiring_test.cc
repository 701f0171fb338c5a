// What the HTTP API and the terminal WebSocket API are given for a
// configuration, and the connection slots they share.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/time.h"
#include "server/internal/app/aggregated_sessions.h"
#include "server/internal/app/app.h"
#include "server/internal/app/pty_http_services.h"
#include "server/internal/app/wiring.h"

namespace corvanta::app {
namespace {

TEST(HTTPAPIWiring, CreateServiceAndPortsFollowTheConfiguration) {
  struct Case {
    std::string name;
    std::string default_backend;
    std::optional<std::vector<std::string>> list;
    std::vector<std::string> failed;
    std::string backend;  // sessionBackend
    bool tmux_create;     // the create service is ptyHTTPServices
    bool tmux_ports;      // the four query and focus ports
  };
  const Case cases[] = {
      {"only tmux", "tmux", std::nullopt, {}, "tmux", true, true},
      {"herdr alone", "herdr", std::vector<std::string>{"herdr"}, {}, "herdr", false, false},
      {"hc failed, tmux left", "hc", std::vector<std::string>{"hc", "tmux"}, {"hc"}, "tmux", true, true},
      {"only hc, failed", "hc", std::vector<std::string>{"hc"}, {"hc"}, "", true, false},
      {"empty list", "tmux", std::vector<std::string>{}, {}, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app a;
    a.sessionBackendName = c.default_backend;
    a.sessionBackends = c.list;
    for (const std::string& b : c.failed) a.backendInitFailures.push_back(backendInitFailure(b, base::New("down")));
    base::Result<Services> services = buildServices(&a.lifecycle, "/etc/x/config.toml", nullptr);
    ASSERT_TRUE(services.ok());
    a.services = *services;
    httpapi::Deps d = buildHTTPAPIDeps(a);

    EXPECT_EQ(d.Backend, c.backend);
    auto* sessions = dynamic_cast<const aggregatedHTTPSessions*>(d.Sessions.get());
    ASSERT_NE(sessions, nullptr);
    EXPECT_EQ(dynamic_cast<const ptyHTTPServices*>(sessions->create.get()) != nullptr, c.tmux_create);
    if (c.tmux_create) {
      ASSERT_TRUE(d.SessionCapabilities);
      const transport::SessionCapabilitiesDTO& caps = *d.SessionCapabilities;
      for (bool flag : {caps.Windows, caps.Panes, caps.PaneCWD, caps.AgentWindows, caps.TmuxCommands, caps.CopyMode,
                        caps.AgentModelArguments, caps.WorkspaceManagement, caps.LayoutEditing, caps.TerminalScroll}) {
        EXPECT_TRUE(flag);
      }
      EXPECT_FALSE(caps.TargetSwitch || caps.CreateWindow || caps.ZoomPane || caps.ScreenSelect);
    }
    for (bool present : {d.WindowQuery != nullptr, d.WindowFocus != nullptr, d.PaneQuery != nullptr,
                         d.PaneFocus != nullptr}) {
      EXPECT_EQ(present, c.tmux_ports);
    }
    // Only the router reaches the other operations.
    EXPECT_TRUE(!d.SessionControls && !d.SessionCWD && !d.Panes && !d.Windows);
    EXPECT_TRUE(!d.WindowCreate && !d.WindowRename && !d.WindowClose && !d.WindowSelectZoom && !d.AgentWindowCreate &&
                !d.PaneZoom && !d.PaneSelectZoom && !d.PaneClose);
    EXPECT_TRUE(d.Router && d.CreateRouter && d.SessionBackends && d.EnsureCreateBackend && d.Files && d.Git && d.Log);
  }
  app a;
  a.sessionBackends = std::vector<std::string>{};
  EXPECT_EQ(a.configuredSessionBackend(), "");
}

TEST(ConnectionSlots, SharedLimitRefusedOutsideIdle) {
  app a;
  wsLimits ws(&a);
  tunnelLimiter tunnels(&a);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(i % 2 ? ws.AcquireSlot() : tunnels.AcquireSlot()) << i;
  EXPECT_FALSE(ws.AcquireSlot());
  EXPECT_FALSE(tunnels.AcquireSlot());
  EXPECT_EQ(a.activeConns.load(), 100);
  tunnels.ReleaseSlot();
  EXPECT_TRUE(ws.AcquireSlot());
  for (int i = 0; i < 101; ++i) ws.ReleaseSlot();
  EXPECT_EQ(a.activeConns.load(), 0);  // never below zero

  auto finish = a.lifecycle.BeginUpdate();
  ASSERT_TRUE(finish.ok());
  EXPECT_FALSE(ws.AcquireSlot());
  EXPECT_FALSE(tunnels.AcquireSlot());
  EXPECT_EQ(a.activeConns.load(), 0);
  (*finish)();
  EXPECT_TRUE(ws.AcquireSlot());
  a.lifecycle.BeginShutdown();
  EXPECT_FALSE(tunnels.AcquireSlot());
  EXPECT_EQ(a.activeConns.load(), 1);
}

TEST(WSAPIWiring, StateOfTheDefaultBackendOutsideCatalogMode) {
  app herdr;
  herdr.sessionBackendName = "herdr";
  herdr.sessionBackends = std::vector<std::string>{"herdr"};
  wsapi::Deps d = buildWSAPIDeps(herdr);
  EXPECT_EQ(d.ReadTimeout, 15 * base::Second);
  EXPECT_EQ(d.TerminalBackend, nullptr);
  ASSERT_NE(dynamic_cast<herdrWSAppState*>(d.AppState.get()), nullptr);
  EXPECT_EQ(d.AppState->LoadSessions().first, 0u);
  EXPECT_FALSE(d.AppState->LoadSessions().second);
  EXPECT_TRUE(d.AppState->ObserveSessions().second.Fired());
  EXPECT_TRUE(d.AppState->ObserveTopology().second.Fired());
  EXPECT_TRUE(d.Limits && d.Log);

  app none;  // nothing enabled: the tmux state, without a hub
  none.sessionBackends = std::vector<std::string>{};
  wsapi::Deps empty = buildWSAPIDeps(none);
  ASSERT_NE(dynamic_cast<wsAppState*>(empty.AppState.get()), nullptr);
  EXPECT_EQ(empty.AppState->LoadTopology().first, 0u);
  EXPECT_FALSE(empty.AppState->ObserveSessions().second.Fired());
}

}  // namespace
}  // namespace corvanta::app
