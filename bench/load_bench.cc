// Many phones at once, measured by hand (not a test): a server built from
// the terminal packages (login shells and tmux panes on a private tmux
// server) runs in a child process on loopback; this process keeps
// `connections` WebSocket connections busy for `seconds`, each one in a loop
// of dial, open a terminal, wait for its screen, present it, close. Half the
// connections open tmux panes (each its own session and device), half open
// login shells. Prints opens completed and failed (with the failure codes),
// open time p50/p99 per kind, and the server's resident size before, at its
// peak and after every connection has closed.
// Usage: load_bench [connections=50] [seconds=60]
// LOAD_BENCH_RETENTION=<seconds> keeps a gone phone's tmux attach client that
// long (default 0: every tmux open starts a new attach client).
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text/text.h"
#include "bench/bench_wsapi.h"
#include "server/internal/app/app.h"
#include "server/internal/app/runtime_config.h"
#include "server/internal/app/tmux_terminal.h"
#include "server/internal/auth/auth.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/ptyorch/hub_testutil.h"
#include "server/internal/shellsession/service.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wsapi/wsapi.h"
#include "testing/tmuxserver.h"

namespace {

using namespace corvanta;
using Clock = std::chrono::steady_clock;

// Every wait of a client for the server ends after this long: the program
// stops by itself even when the server hangs.
constexpr auto kReadBound = std::chrono::seconds(30);

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "load_bench: %s\n", what.c_str());
  std::_Exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What the clients need to know of the server, one item a line.
struct ServerInfo {
  std::string url, tmuxInstance, shellInstance;
  std::vector<std::string> tmuxSessions, shellSessions;

  std::string Encode() const {
    std::string out = url + "\n" + tmuxInstance + "\n" + shellInstance + "\n";
    for (const auto& s : tmuxSessions) out += s + " ";
    out += "\n";
    for (const auto& s : shellSessions) out += s + " ";
    return out + "\n";
  }
  static ServerInfo Decode(const std::string& text) {
    std::istringstream in(text);
    ServerInfo info;
    std::string line;
    std::getline(in, info.url);
    std::getline(in, info.tmuxInstance);
    std::getline(in, info.shellInstance);
    for (auto* list : {&info.tmuxSessions, &info.shellSessions}) {
      std::getline(in, line);
      std::istringstream words(line);
      for (std::string w; words >> w;) list->push_back(w);
    }
    return info;
  }
};

// The server, in the child process: serves until `stop` reads the end of its pipe, then shuts down in order.
void RunServer(int sessions, const std::string& home, int ready, int stop) {
  testing::TmuxServer tmux;
  tmux.Start("s0");
  tmux.Run({"set-option", "-g", "status", "off"});
  for (int i = 1; i < sessions; i++) tmux.Run({"new-session", "-d", "-s", "s" + std::to_string(i)});

  app::app a;
  a.sessionBackends = std::vector<std::string>{"tmux", "shell"};
  a.tmuxSocket = tmux.socket();
  const char* retention = std::getenv("LOAD_BENCH_RETENTION");
  a.tmuxClientRetention = retention ? std::atoi(retention) * base::Second : base::Duration();
  a.ports = ptyorch::PortsForRuntimeEnv(ptyorch::TestRuntime(tmux), "", "");
  a.loadServerFingerprint = [](const std::string&) -> base::Result<std::string> {
    return std::string("\xab\xcd", 2);
  };
  a.shellSvc = shellsession::NewService("xterm-256color", "C.UTF-8",
                                        [home](const std::string& name) -> std::optional<std::string> {
                                          if (name == "SHELL") return "/bin/sh";
                                          if (name == "HOME") return home;
                                          return std::nullopt;
                                        });
  std::shared_ptr<ptyorch::Hub> hub = a.ptyHub();
  if (auto err = hub->ReconcileTmuxState(base::Background())) Die(err.Message());
  app::RuntimeConfig cfg;
  cfg.ConfigPath = tmux.dir().path() + "/config.toml";
  if (auto err = a.initSessionMux(cfg)) Die(err.Message());

  ServerInfo info;
  info.shellInstance = a.shellSvc->BackendInstanceID();
  for (int i = 0; i < sessions; i++) {
    auto created = a.shellSvc->Create(base::Background(), "", "");
    if (!created.ok()) Die(created.error().Message());
    info.shellSessions.push_back(std::get<0>(*created));
  }
  for (;;) {
    auto [version, changed] = a.sessionAgg->Observe();
    info.tmuxSessions.clear();
    for (const auto& s : a.sessionAgg->Snapshot().Sessions) {
      if (s.identity.Backend != "tmux") continue;
      info.tmuxInstance = s.identity.BackendInstanceID();
      info.tmuxSessions.push_back(s.identity.NativeID);
    }
    if (static_cast<int>(info.tmuxSessions.size()) >= sessions) break;
    if (!changed.WaitFor(30 * base::Second)) Die("tmux sessions never published");
  }

  wsapi::Deps deps;
  deps.ReadTimeout = 15 * base::Second;
  deps.Limits = std::make_shared<bench::NoLimits>();
  deps.AppState = std::make_shared<bench::NoState>();
  deps.TerminalBackend = app::newTerminalBackend(&a);
  auto handler = std::make_shared<wsapi::MultiplexHandler>(deps);
  auto http = std::make_unique<netadapter::Server>(std::make_shared<netadapter::HandlerFunc>(
      [handler](netadapter::ResponseWriter& w, netadapter::Request& r) {
        // Each connection is its own phone.
        auto p = auth::NewDevicePrincipalForServer(r.header.Get("X-Bench-Device"), std::string(64, 'a'),
                                                   std::string(64, 'b'));
        r.ctx = auth::ContextWithPrincipal(r.ctx, *p);
        handler->ServeHTTP(w, r);
      }));
  auto addr = http->Listen("127.0.0.1:0");
  if (!addr.ok()) Die(addr.error().Message());
  std::thread serving([&] { (void)http->Serve(); });
  info.url = "ws://" + *addr + "/v3/ws";

  const std::string text = info.Encode();
  if (::write(ready, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Die("ready pipe");
  ::close(ready);
  char c;
  while (::read(stop, &c, 1) > 0) {
  }

  http->Close();
  serving.join();
  a.lifecycle.BeginShutdown();
  a.closePtyHub();
  a.closeSessionMux(base::Background());
  a.shellSvc->Close();
}

int64_t StatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const size_t len = std::strlen(field);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, len, field) == 0) return std::atoll(line.c_str() + len);
  }
  return -1;
}

struct Tally {
  std::mutex mu;
  std::map<std::string, std::vector<double>> openMs;  // by kind, completed opens
  std::map<std::string, int> failed;                  // by "kind: reason"
};

std::string FailureName(const wire::TerminalSwitchFailed& f) {
  return wire::TerminalSwitchFailureCode_Name(f.code());
}

// One connection: opens the terminal, waits for its screen and presents it.
// Empty on success, else why it failed.
std::string OpenOnce(const ServerInfo& info, const std::string& device, const std::string& kind,
                     const std::string& sid, double* ms) {
  netadapter::WsDialOptions o;
  o.subprotocols = {"corvanta.v3"};
  o.header.Set("X-Bench-Device", device);
  o.handshake_timeout = 10 * base::Second;
  auto dialed = netadapter::DialWebSocket(info.url, o);
  if (!dialed.ok()) return "dial: " + dialed.error().Message();
  std::shared_ptr<netadapter::WsConn> ws = *dialed;
  auto send = [&](const wire::ClientFrame& f) {
    std::string data(1, '\0');
    data += f.SerializeAsString();
    return ws->WriteMessage(netadapter::MessageType::kBinary, data);
  };
  wire::ServerFrame frame;
  auto read = [&]() -> std::string {
    ws->SetReadDeadline(base::Time::Now().Add(base::Duration(std::chrono::nanoseconds(kReadBound).count())));
    auto m = ws->ReadMessage();
    if (!m.ok()) return "read: " + m.error().Message();
    if (m->data.empty() || !frame.ParseFromArray(m->data.data() + 1, static_cast<int>(m->data.size() - 1))) {
      return "bad frame";
    }
    return "";
  };
  if (auto err = read(); !err.empty()) return err;  // flow config
  wire::ClientFrame grant;
  grant.mutable_flow_update()->set_window_bytes(8 << 20);
  grant.mutable_flow_update()->set_window_frames(64);
  if (send(grant)) return "write failed";

  wire::ClientFrame f;
  auto* t = f.mutable_terminal();
  t->set_terminal_id("t1");
  t->set_generation(1);
  auto* open = t->mutable_open();
  open->set_cols(120);
  open->set_rows(40);
  open->set_sid(sid);
  open->set_backend(kind);
  open->set_backend_instance_id(kind == "tmux" ? info.tmuxInstance : info.shellInstance);
  const auto start = Clock::now();
  if (send(f)) return "write failed";
  std::string seen;  // what arrived, for a failure's text
  for (;;) {
    if (auto err = read(); !err.empty()) return err + " after [" + seen + "]";
    seen += frame.ShortDebugString().substr(0, 80) + "; ";
    if (!frame.has_terminal()) continue;
    const auto& m = frame.terminal();
    if (m.has_switch_failed()) return FailureName(m.switch_failed());
    if (m.has_switch_recovering()) return "recovering " + wire::TerminalSwitchFailureCode_Name(m.switch_recovering().code());
    if (!m.has_screen_end()) continue;
    *ms = Seconds(Clock::now() - start) * 1000;
    wire::ClientFrame p;
    auto* pt = p.mutable_terminal();
    pt->set_terminal_id(m.terminal_id());
    pt->set_generation(m.generation());
    auto* pp = pt->mutable_screen_presented();
    *pp->mutable_target() = m.screen_end().target();
    pp->set_phase(m.screen_end().phase());
    pp->set_final_seq(m.screen_end().final_seq());
    if (send(p)) return "write failed";
    break;
  }
  for (;;) {
    if (auto err = read(); !err.empty()) return err;
    if (frame.has_terminal() && frame.terminal().has_switch_complete()) break;
  }
  (void)ws->WriteClose(netadapter::kCloseNormal, "", base::Time::Now().Add(2 * base::Second));
  ws->Close();
  return "";
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--serve") {
    // Children of the server (tmux above all) must not hold the pipes open.
    for (int fd : {3, 4}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    RunServer(std::atoi(argv[2]), argv[3], 3, 4);
    return 0;
  }
  const int connections = std::max(argc > 1 ? std::atoi(argv[1]) : 50, 2);
  const int seconds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 60, 1, 3600);
  const int perKind = connections / 2;
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  char dirTemplate[] = "/tmp/load_bench.XXXXXX";
  const char* dirName = ::mkdtemp(dirTemplate);
  if (!dirName) Die("mkdtemp failed");
  const std::string home = dirName;

  // The server runs in its own process, so that its resident size is its
  // own: this program again, started fresh (a fork of a process that runs
  // threads would lack them), with the two pipe ends as descriptors 3 and 4
  // and its log in a file.
  int ready[2], stop[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) Die("pipe failed");
  const std::string logPath = home + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_adddup2(&actions, stop[0], 4);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string sessions = std::to_string(perKind);
  char* const childArgv[] = {argv[0], const_cast<char*>("--serve"), const_cast<char*>(sessions.c_str()),
                             const_cast<char*>(home.c_str()), nullptr};
  pid_t server = 0;
  if (posix_spawn(&server, "/proc/self/exe", &actions, nullptr, childArgv, environ) != 0) Die("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  ::close(stop[0]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(ready[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(ready[0]);
  const ServerInfo info = ServerInfo::Decode(text);
  if (info.url.empty() || static_cast<int>(info.tmuxSessions.size()) < perKind ||
      static_cast<int>(info.shellSessions.size()) < perKind) {
    int status = 0;
    ::waitpid(server, &status, 0);
    Die("server did not start (wait status " + std::to_string(status) + "), log " + logPath);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t before = StatusKiB(server, "VmRSS:");

  Tally tally;
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<int64_t>(peak, StatusKiB(server, "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2 * perKind; i++) {
    workers.emplace_back([&, i] {
      const bool tmux = i % 2 == 0;
      const std::string kind = tmux ? "tmux" : "shell";
      const std::string sid = tmux ? info.tmuxSessions[i / 2] : info.shellSessions[i / 2];
      const std::string device = "bench-device-" + std::to_string(i);
      while (Clock::now() < end) {
        double ms = 0;
        const std::string err = OpenOnce(info, device, kind, sid, &ms);
        std::lock_guard lock(tally.mu);
        if (err.empty()) {
          tally.openMs[kind].push_back(ms);
        } else {
          ++tally.failed[kind + ": " + err];
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const int64_t hwm = StatusKiB(server, "VmHWM:");
  // Connections end on the server a little after their clients close them.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  done = true;
  sampler.join();
  const int64_t after = StatusKiB(server, "VmRSS:");

  std::printf("%d connections (%d tmux, %d shell) for %d s\n", 2 * perKind, perKind, perKind, seconds);
  for (const char* kind : {"tmux", "shell"}) {
    const auto& ms = tally.openMs[kind];
    int failed = 0;
    for (const auto& [what, n] : tally.failed) {
      if (what.rfind(std::string(kind) + ":", 0) == 0) failed += n;
    }
    std::printf("%-5s opens: %zu completed, %d failed; open time p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", kind,
                ms.size(), failed, Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));
  }
  for (const auto& [what, n] : tally.failed) std::printf("  failed %d x %s\n", n, what.c_str());
  std::printf("server log: %s\n", logPath.c_str());
  std::printf("server resident: before %.1f MB, peak %.1f MB (high-water %.1f MB), after %.1f MB\n",
              static_cast<double>(before) / 1024, static_cast<double>(std::max(peak.load(), hwm)) / 1024,
              static_cast<double>(hwm) / 1024, static_cast<double>(after) / 1024);

  ::close(stop[1]);
  int status = 0;
  for (int i = 0; i < 300 && ::waitpid(server, &status, WNOHANG) == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (::waitpid(server, &status, WNOHANG) == 0) {
    ::kill(server, SIGKILL);
    ::waitpid(server, &status, 0);
  }
  std::filesystem::remove_all(home);
  return 0;
}
