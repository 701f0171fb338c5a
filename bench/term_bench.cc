// Login-shell terminals over the terminal WebSocket on loopback, measured by
// hand (not a test):
//   - output throughput: `cat` of a large text file in the shell to one client
//     that grants credit as fast as it reads, against the raw PTY read rate of
//     the same file in the same run;
//   - keystroke latency: single keystrokes to `cat`, from send to the echoed
//     byte at the client (p50, p99);
//   - resident size of this process with 1 and with 20 open shell terminals.
// Throughput runs in rounds; each round measures both rates back to back, in
// alternating order, so that the machine's load at the time weighs on both.
// Each round also shows where the server's threads spent the time (on a CPU,
// waiting for one) and how often they switched.
// Usage: term_bench [megabytes=100] [keystrokes=1000] [terminals=20] [rounds=5]
// TERM_BENCH_NO_TMUX=1 leaves out the tmux half, TERM_BENCH_TMUX_ONLY=1 the shell half;
// TERM_BENCH_PLAIN_SYNC=1 starts the tmux half's plain client with "-T sync" like the phone's.
#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text/text.h"
#include "bench/bench_wsapi.h"
#include "server/internal/auth/auth.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/ptyproc/spawn.h"
#include "server/internal/shellsession/terminal.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wsapi/wsapi.h"

// The tmux half needs the tmux terminal provider of the application.
#if __has_include("server/internal/app/tmux_terminal.h")
#define CORVANTA_BENCH_TMUX 1
#include <signal.h>

#include "server/internal/app/app.h"
#include "server/internal/app/runtime_config.h"
#include "server/internal/app/tmux_terminal.h"
#include "server/internal/ptyorch/hub_testutil.h"
#include "testing/tmuxserver.h"
#else
#define CORVANTA_BENCH_TMUX 0
#endif

namespace {

using namespace corvanta;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerID = "bench";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "term_bench: %s\n", what.c_str());
  std::exit(1);
}

// The terminal WebSocket over `backend` on a loopback listener, every
// request carrying a device principal.
class Listener {
 public:
  explicit Listener(std::shared_ptr<wsapi::TerminalBackend> backend) {
    wsapi::Deps deps;
    deps.ReadTimeout = base::Hour;
    deps.Limits = std::make_shared<bench::NoLimits>();
    deps.AppState = std::make_shared<bench::NoState>();
    deps.TerminalBackend = std::move(backend);
    auto handler = std::make_shared<wsapi::MultiplexHandler>(deps);
    http_ = std::make_unique<netadapter::Server>(std::make_shared<netadapter::HandlerFunc>(
        [handler](netadapter::ResponseWriter& w, netadapter::Request& r) {
          auto p = auth::NewDevicePrincipalForServer("bench-device", std::string(64, 'a'), std::string(64, 'b'));
          r.ctx = auth::ContextWithPrincipal(r.ctx, *p);
          handler->ServeHTTP(w, r);
        }));
    auto addr = http_->Listen("127.0.0.1:0");
    if (!addr.ok()) Die(addr.error().Message());
    serving_ = std::thread([this] { (void)http_->Serve(); });
    url = "ws://" + *addr + "/v3/ws";
  }
  ~Listener() {
    http_->Close();
    serving_.join();
  }

  std::string url;

 private:
  std::unique_ptr<netadapter::Server> http_;
  std::thread serving_;
};

int64_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Scheduler figures of this process's threads, summed by thread name.
struct ThreadTimes {
  double runMs = 0, waitMs = 0;
  int64_t switches = 0;
};
using ThreadTable = std::map<std::string, ThreadTimes>;

ThreadTable ReadThreads() {
  ThreadTable out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::ifstream(base + "/comm") >> name;
    int64_t run = 0, wait = 0, slices = 0;
    std::ifstream(base + "/schedstat") >> run >> wait >> slices;
    auto& t = out[name];
    t.runMs += static_cast<double>(run) / 1e6;
    t.waitMs += static_cast<double>(wait) / 1e6;
    t.switches += slices;
  }
  ::closedir(d);
  return out;
}

// What the threads did between two readings; threads that ended in between
// are missing from the second reading and left out. Returns the CPU time of
// all but the calling (client) thread.
double PrintThreads(const ThreadTable& before, const ThreadTable& after, const std::string& client) {
  std::printf("  %-16s %9s %9s %9s\n", "thread", "cpu ms", "wait ms", "switches");
  double server = 0;
  for (const auto& [name, a] : after) {
    ThreadTimes b;
    if (auto it = before.find(name); it != before.end()) b = it->second;
    const double run = a.runMs - b.runMs;
    if (name != client) server += run;
    if (run < 1) continue;
    std::printf("  %-16s %9.0f %9.0f %9lld\n", name.c_str(), run, a.waitMs - b.waitMs,
                static_cast<long long>(a.switches - b.switches));
  }
  return server;
}

// The 1-minute load average of the machine.
double Load() {
  double one = -1;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time of the calling thread so far, in milliseconds.
double ThreadCPUms() {
  int64_t run = 0;
  std::ifstream("/proc/thread-self/schedstat") >> run;
  return static_cast<double>(run) / 1e6;
}

// The raw rate: `cat file` in a PTY, read as fast as possible.
double RawPTYSeconds(const std::string& file, double* readerCPUms, int64_t* bytes) {
  ptyproc::SpawnOptions opts;
  opts.argv = {"cat", file};
  opts.env = base::process::Env({"PATH=/usr/bin:/bin"});
  auto child = ptyproc::Spawn(opts);
  if (!child.ok()) Die(child.error().Message());
  const auto start = Clock::now();
  const double cpu0 = ThreadCPUms();
  const int fd = child->master->Fd();
  std::string buf(65536, '\0');
  *bytes = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      *bytes += n;
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  const double s = Seconds(Clock::now() - start);
  *readerCPUms = ThreadCPUms() - cpu0;
  (void)child->process.Wait(base::Background());
  return s;
}

// One client connection that grants credit as it reads.
class Client {
 public:
  explicit Client(const std::string& url) {
    netadapter::WsDialOptions o;
    o.subprotocols = {"corvanta.v3"};
    auto ws = netadapter::DialWebSocket(url, o);
    if (!ws.ok()) Die(ws.error().Message());
    ws_ = *ws;
    if (!Read().has_flow_config()) Die("no flow config");
    Grant();
  }
  ~Client() { ws_->Close(); }

  void Send(const wire::ClientFrame& f) {
    std::string data(1, '\0');
    data += f.SerializeAsString();
    if (auto err = ws_->WriteMessage(netadapter::MessageType::kBinary, data)) Die(err.Message());
  }
  // The next frame; it stays valid until the next call.
  const wire::ServerFrame& Read() {
    auto m = ws_->ReadMessage();
    if (!m.ok()) Die(m.error().Message());
    consumedBytes_ += static_cast<int64_t>(m->data.size());
    ++consumedFrames_;
    if (++sinceGrant_ >= 8) Grant();
    if (m->data.empty() || !frame_.ParseFromArray(m->data.data() + 1, static_cast<int>(m->data.size() - 1))) {
      Die("bad frame");
    }
    return frame_;
  }
  void Grant() {
    sinceGrant_ = 0;
    wire::ClientFrame f;
    auto* u = f.mutable_flow_update();
    u->set_consumed_bytes(consumedBytes_);
    u->set_consumed_frames(consumedFrames_);
    u->set_window_bytes(8 << 20);
    u->set_window_frames(64);
    Send(f);
  }

  // Opens terminal `id` on session `sid` of `backend` and presents its screen.
  void Open(const std::string& id, const std::string& backend, const std::string& sid, const std::string& instance) {
    wire::ClientFrame f;
    auto* t = f.mutable_terminal();
    t->set_terminal_id(id);
    t->set_generation(1);
    auto* o = t->mutable_open();
    o->set_cols(120);
    o->set_rows(40);
    o->set_sid(sid);
    o->set_backend(backend);
    o->set_backend_instance_id(instance);
    Send(f);
    for (;;) {
      const auto& m = Read();
      if (!m.has_terminal() || !m.terminal().has_screen_end()) continue;
      Present(m.terminal());
      break;
    }
    for (;;) {
      const auto& m = Read();
      if (m.has_terminal() && m.terminal().has_switch_complete()) return;
    }
  }
  void Present(const wire::TerminalServerMessage& end) {
    wire::ClientFrame p;
    auto* pt = p.mutable_terminal();
    pt->set_terminal_id(end.terminal_id());
    pt->set_generation(end.generation());
    auto* pp = pt->mutable_screen_presented();
    *pp->mutable_target() = end.screen_end().target();
    pp->set_phase(end.screen_end().phase());
    pp->set_final_seq(end.screen_end().final_seq());
    Send(p);
  }
  void Input(const std::string& id, const std::string& text, bool enter) {
    wire::ClientFrame f;
    auto* t = f.mutable_terminal();
    t->set_terminal_id(id);
    t->set_generation(1);
    t->mutable_input()->set_text(text);
    Send(f);
    if (!enter) return;
    t->mutable_input()->mutable_key()->set_key("enter");
    Send(f);
  }
  // Output bytes until `marker` has arrived. A reader that falls behind the
  // shell's history is repainted: the new screen is presented and counted.
  int64_t ReadUntil(const std::string& marker) {
    int64_t bytes = 0;
    std::string carry;  // the last bytes of the previous frame, for a marker split across two
    for (;;) {
      const auto& m = Read();
      if (m.has_terminal() && m.terminal().has_screen_end()) {
        ++repaints;
        Present(m.terminal());
        continue;
      }
      if (!m.has_terminal() || !m.terminal().has_output()) continue;
      const std::string& d = m.terminal().output().data();
      bytes += static_cast<int64_t>(d.size());
      const std::string_view head(d.data(), std::min(d.size(), marker.size()));
      if ((carry + std::string(head)).find(marker) != std::string::npos || d.find(marker) != std::string::npos) {
        return bytes;
      }
      if (d.size() >= marker.size()) {
        carry.assign(d, d.size() - marker.size());
      } else {
        carry += d;
        if (carry.size() > marker.size()) carry.erase(0, carry.size() - marker.size());
      }
    }
  }

 private:
  std::shared_ptr<netadapter::WsConn> ws_;
  wire::ServerFrame frame_;
  int64_t consumedBytes_ = 0, consumedFrames_ = 0;
  int sinceGrant_ = 0;

 public:
  int repaints = 0;
};

// Single keystrokes typed into `cat` on terminal "t1", from send to the echo
// at the client.
void Keystrokes(Client& c, int keystrokes) {
  std::vector<double> lat;
  for (int i = 0; i < keystrokes; i++) {
    const char key = static_cast<char>('a' + (i % 26));
    const auto sent = Clock::now();
    c.Input("t1", std::string(1, key), false);
    c.ReadUntil(std::string(1, key));
    lat.push_back(Seconds(Clock::now() - sent) * 1000);
  }
  std::sort(lat.begin(), lat.end());
  // A lone keystroke's echo waits out the output batching window.
  const double window = 10;
  const double p50 = lat[lat.size() / 2], p99 = lat[lat.size() * 99 / 100];
  std::printf("keystroke latency: p50 %.3f ms, p99 %.3f ms (%d keys); less the %.0f ms batching window: "
              "p50 %.3f ms, p99 %.3f ms\n",
              p50, p99, keystrokes, window, p50 - window, p99 - window);
}


#if CORVANTA_BENCH_TMUX
// ---- tmux panes ----
//   - pane command time: `cat` of the file in a tmux pane with a phone
//     attached through the server, against the same with only a plain
//     `tmux attach` client drained as fast as it reads, alternating which
//     goes first. tmux itself is the bottleneck: per round the bench shows
//     the server threads' CPU, the tmux server's CPU in both runs, and how
//     many bytes tmux drew for each client (tmux skips output a client cannot
//     take in time, so a run that draws more costs tmux more);
//   - keystroke latency: single keystrokes to `cat` in the pane (p50, p99).

// A tmux backend on a private tmux server with the session "main", served on
// its own loopback listener.
class TmuxBackend {
 public:
  TmuxBackend() {
    server.Start("main");
    mainID = Tmux({"display-message", "-p", "-t", "main", "#{session_id}"});
    // No status line: its redraws would pass for echoed keystrokes.
    Tmux({"set-option", "-g", "status", "off"});
    a.sessionBackendName = "tmux";
    a.tmuxSocket = server.socket();
    // A phone that goes leaves no attach client behind to slow the pane.
    a.tmuxClientRetention = base::Duration();
    a.ports = ptyorch::PortsForRuntimeEnv(ptyorch::TestRuntime(server), "", "");
    a.loadServerFingerprint = [](const std::string&) -> base::Result<std::string> {
      return std::string("\xab\xcd", 2);
    };
    hub = a.ptyHub();
    if (auto err = hub->ReconcileTmuxState(base::Background())) Die(err.Message());
    app::RuntimeConfig cfg;
    cfg.ConfigPath = server.dir().path() + "/config.toml";
    if (auto err = a.initSessionMux(cfg)) Die(err.Message());
    for (;;) {
      auto [version, changed] = a.sessionAgg->Observe();
      auto snap = a.sessionAgg->Snapshot();
      if (!snap.Sessions.empty()) {
        instance = snap.Sessions.front().identity.BackendInstanceID();
        break;
      }
      if (!changed.WaitFor(20 * base::Second)) Die("tmux session never published");
    }
    listener = std::make_unique<Listener>(app::newTerminalBackend(&a));
    url = listener->url;
  }
  ~TmuxBackend() {
    listener.reset();
    a.lifecycle.BeginShutdown();
    a.closePtyHub();
    a.closeSessionMux(base::Background());
  }

  std::string Tmux(const std::vector<std::string>& args) const {
    return std::string(base::text::TrimSpace(server.Run(args).output));
  }
  // Attach clients (not control clients) of the server.
  int AttachClients() const {
    int n = 0;
    const std::string out = Tmux({"list-clients", "-F", "#{client_control_mode}"});
    for (size_t at = 0; (at = out.find('0', at)) != std::string::npos; ++at) ++n;
    return n;
  }
  void AwaitAttachClients(int want) const {
    for (int i = 0; i < 2000 && AttachClients() != want; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (AttachClients() != want) Die("tmux attach clients never became " + std::to_string(want));
  }
  // Runs `command` in the pane of "main" (replacing what ran there) and gives
  // the seconds until it has finished; the pane stays with a sleeping shell.
  double PaneCommand(const std::string& command) const {
    const std::string done = "bench-done";
    const std::string cmd = command + "; '" + testing::TmuxServer::Binary() + "' -S '" + server.socket() +
                            "' wait-for -S " + done + "; exec sleep 1000000";
    const auto start = Clock::now();
    Tmux({"respawn-pane", "-k", "-t", "main", cmd});
    Tmux({"wait-for", done});
    return Seconds(Clock::now() - start);
  }

  testing::TmuxServer server;
  app::app a;
  std::shared_ptr<ptyorch::Hub> hub;
  std::string mainID, instance, url;
  std::unique_ptr<Listener> listener;
};

// CPU time of process `pid` so far (user and system), in milliseconds.
double ProcessCPUms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; i++) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What one pane run cost besides its wall time.
struct TmuxRunCost {
  double serverCPUms = 0;  // this process's server threads (phone runs only)
  double tmuxCPUms = 0;    // the tmux server process
  // Bytes tmux wrote to the attach client: it skips output that a client
  // cannot take in time and redraws the screen instead, so this shows how
  // much of the pane's output tmux had to render.
  int64_t drawnBytes = 0;
  ThreadTable before, after;
};

// The pane's `cat` with a phone attached through the server, reading until
// the end marker.
double TmuxPhoneRun(TmuxBackend& t, const std::string& file, int round, int* repaints, TmuxRunCost* cost) {
  Client c(t.url);
  c.Open("t1", "tmux", t.mainID, t.instance);
  // Printed by arithmetic, so the command itself never matches.
  const std::string marker = "PHONE-END-" + std::to_string(100 + round);
  cost->before = ReadThreads();
  const double tmux0 = ProcessCPUms(t.server.ServerPid());
  std::thread reader([&] { cost->drawnBytes = c.ReadUntil(marker); });
  const double secs =
      t.PaneCommand("cat '" + file + "'; printf 'PHONE-END-%d\\n' $((100+" + std::to_string(round) + "))");
  reader.join();
  cost->tmuxCPUms = ProcessCPUms(t.server.ServerPid()) - tmux0;
  cost->after = ReadThreads();
  *repaints = c.repaints;
  return secs;
}

// The same with only a plain `tmux attach` client in a PTY, drained as fast
// as it reads.
double TmuxPlainRun(TmuxBackend& t, const std::string& file, TmuxRunCost* cost) {
  t.AwaitAttachClients(0);
  ptyproc::SpawnOptions o;
  // The phone's attach client announces synchronized output, which costs
  // tmux some work per update; the plain client can be made to match.
  o.argv = std::getenv("TERM_BENCH_PLAIN_SYNC") ? t.server.Args({"-T", "sync", "attach-session", "-t", "main"})
                                                : t.server.Args({"attach-session", "-t", "main"});
  o.argv.insert(o.argv.begin(), testing::TmuxServer::Binary());
  o.env = base::process::Env({"PATH=/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8"});
  o.cols = 120;
  o.rows = 40;
  auto s = ptyproc::Spawn(o);
  if (!s.ok()) Die(s.error().Message());
  std::thread reader([m = s->master, cost] {
    std::string buf(65536, '\0');
    for (;;) {
      auto n = m->Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) return;
      cost->drawnBytes += static_cast<int64_t>(*n);
    }
  });
  t.AwaitAttachClients(1);
  const double tmux0 = ProcessCPUms(t.server.ServerPid());
  const double secs = t.PaneCommand("cat '" + file + "'");
  cost->tmuxCPUms = ProcessCPUms(t.server.ServerPid()) - tmux0;
  (void)s->process.SendSignal(SIGKILL);
  (void)s->process.Wait(base::Background());
  (void)s->master->Close();
  reader.join();
  return secs;
}

void TmuxBench(const std::string& file, double fileMB, int keystrokes, int rounds) {
  TmuxBackend t;
  std::vector<double> ratios, serverCPUs, tmuxPhoneCPUs, tmuxPlainCPUs;
  for (int r = 0; r < rounds; r++) {
    int repaints = 0;
    double phone = 0, plain = 0;
    TmuxRunCost phoneCost, plainCost;
    if (r % 2 == 0) {
      plain = TmuxPlainRun(t, file, &plainCost);
      phone = TmuxPhoneRun(t, file, r, &repaints, &phoneCost);
    } else {
      phone = TmuxPhoneRun(t, file, r, &repaints, &phoneCost);
      plain = TmuxPlainRun(t, file, &plainCost);
    }
    ratios.push_back(phone / plain);
    std::printf("tmux round %d: pane command with a phone %.2f s (%.1f MB/s, %d repaints), with a plain attach "
                "client %.2f s (%.1f MB/s), phone/plain %.2f, load %.1f\n",
                r + 1, phone, fileMB / phone, repaints, plain, fileMB / plain, phone / plain, Load());
    std::string client;
    std::ifstream("/proc/thread-self/comm") >> client;
    std::printf("  phone run:\n");
    const double server = PrintThreads(phoneCost.before, phoneCost.after, client);
    std::printf("  server threads %.0f cpu ms; tmux server %.0f cpu ms with the phone, %.0f with the plain client; "
                "tmux drew %.1f MB for the phone, %.1f MB for the plain client\n",
                server, phoneCost.tmuxCPUms, plainCost.tmuxCPUms, static_cast<double>(phoneCost.drawnBytes) / 1e6,
                static_cast<double>(plainCost.drawnBytes) / 1e6);
    serverCPUs.push_back(server);
    tmuxPhoneCPUs.push_back(phoneCost.tmuxCPUms);
    tmuxPlainCPUs.push_back(plainCost.tmuxCPUms);
  }
  std::printf("tmux pane time phone/plain: median %.2f, highest %.2f (%d rounds)\n", Median(ratios),
              *std::max_element(ratios.begin(), ratios.end()), rounds);
  std::printf("tmux cpu per round: server threads median %.0f ms; tmux server median %.0f ms with the phone, "
              "%.0f ms with the plain client\n",
              Median(serverCPUs), Median(tmuxPhoneCPUs), Median(tmuxPlainCPUs));

  t.AwaitAttachClients(0);
  Client c(t.url);
  c.Open("t1", "tmux", t.mainID, t.instance);
  t.Tmux({"respawn-pane", "-k", "-t", "main", "echo READY-$((1+2)); exec cat"});
  c.ReadUntil("READY-3");
  std::printf("tmux pane ");
  Keystrokes(c, keystrokes);
}
#endif  // CORVANTA_BENCH_TMUX

}  // namespace

int main(int argc, char** argv) {
  const int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 100;
  const int keystrokes = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int terminals = argc > 3 ? std::atoi(argv[3]) : 20;
  const int rounds = std::max(argc > 4 ? std::atoi(argv[4]) : 5, 1);
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  char dirTemplate[] = "/tmp/term_bench.XXXXXX";
  const char* dirName = ::mkdtemp(dirTemplate);
  if (!dirName) Die("mkdtemp failed");
  const std::string dir = dirName;
  const std::string file = dir + "/text";
  {
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 79; i++) line += static_cast<char>('!' + (i % 90));
    line += '\n';
    for (int64_t n = 0; n < megabytes * 1024 * 1024; n += static_cast<int64_t>(line.size())) out << line;
  }
  const double fileMB = static_cast<double>(megabytes);

  auto service = shellsession::NewService("xterm-256color", "C.UTF-8",
                                          [dir](const std::string& name) -> std::optional<std::string> {
                                            if (name == "SHELL") return "/bin/sh";
                                            if (name == "HOME") return dir;
                                            return std::nullopt;
                                          });
  auto provider = std::make_shared<shellsession::TerminalProvider>(service, kServerID);
  auto listener =
      std::make_unique<Listener>(wsapi::NewTerminalBackendRouter(kServerID, {{"shell", provider}}, nullptr));
  const std::string url = listener->url;
  const std::string instance = service->BackendInstanceID();

  // TERM_BENCH_TMUX_ONLY=1 skips the shell half.
  if (!std::getenv("TERM_BENCH_TMUX_ONLY")) {
    if (!service->Create(base::Background(), "", "").ok()) Die("shell not created");
    Client c(url);
    c.Open("t1", "shell", "sh-1", instance);
    const int64_t rss1 = ResidentKiB();

    // Throughput, against the raw PTY rate of the same file, in rounds.
    std::vector<double> ratios, serverCPUs, rawCPUs;
    for (int r = 0; r < rounds; r++) {
      const bool rawFirst = r % 2 == 0;
      double rawCPU = 0;
      int64_t rawBytes = 0;
      double raw = rawFirst ? RawPTYSeconds(file, &rawCPU, &rawBytes) : 0;
      const std::string marker = "END-" + std::to_string(42 + r);
      const int repaintsBefore = c.repaints;
      const ThreadTable before = ReadThreads();
      c.Input("t1", "stty -echo; cat " + file + "; echo END-$((6*7+" + std::to_string(r) + "))", true);
      const auto start = Clock::now();
      const int64_t got = c.ReadUntil(marker);
      const double ws = Seconds(Clock::now() - start);
      const ThreadTable after = ReadThreads();
      if (!rawFirst) raw = RawPTYSeconds(file, &rawCPU, &rawBytes);
      // Rates of bytes delivered: output skipped by a repaint does not count.
      const double ratio = (static_cast<double>(got) / ws) / (static_cast<double>(rawBytes) / raw);
      ratios.push_back(ratio);
      std::string client;
      std::ifstream("/proc/thread-self/comm") >> client;
      std::printf(
          "round %d: websocket %.1f MB/s (%.2f s, %lld output bytes, %d repaints), raw PTY %.1f MB/s (%.2f s, "
          "reader %.0f cpu ms), ratio %.2f, load %.1f\n",
          r + 1, fileMB / ws, ws, static_cast<long long>(got), c.repaints - repaintsBefore, fileMB / raw, raw,
          rawCPU, ratio, Load());
      const double serverCPU = PrintThreads(before, after, client);
      std::printf("  server threads: %.0f cpu ms\n", serverCPU);
      serverCPUs.push_back(serverCPU);
      rawCPUs.push_back(rawCPU);
    }
    std::printf("throughput ratio: median %.2f, lowest %.2f (%d rounds)\n", Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), rounds);
    std::printf("cpu per round: server threads median %.0f ms, raw reader median %.0f ms\n", Median(serverCPUs),
                Median(rawCPUs));

    // Keystroke latency to cat, echo on.
    c.Input("t1", "stty echo; echo READY-$((1+2)); cat", true);
    c.ReadUntil("READY-3");
    Keystrokes(c, keystrokes);

    // Resident size with more terminals open on their own shells.
    std::vector<std::unique_ptr<Client>> more;
    for (int i = 2; i <= terminals; i++) {
      if (!service->Create(base::Background(), "", "").ok()) Die("shell not created");
      auto extra = std::make_unique<Client>(url);
      extra->Open("t1", "shell", "sh-" + std::to_string(i), instance);
      more.push_back(std::move(extra));
    }
    const int64_t rssN = ResidentKiB();
    std::printf("resident: %lld KiB with 1 terminal, %lld KiB with %d, %.0f KiB per additional terminal\n",
                static_cast<long long>(rss1), static_cast<long long>(rssN), terminals,
                static_cast<double>(rssN - rss1) / std::max(terminals - 1, 1));
  }
  listener.reset();
#if CORVANTA_BENCH_TMUX
  if (!std::getenv("TERM_BENCH_NO_TMUX")) TmuxBench(file, fileMB, keystrokes, rounds);
#else
  std::printf("tmux: not measured (no tmux terminal provider in this build)\n");
#endif
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
