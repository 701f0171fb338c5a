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
#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/auth/auth.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/ptyproc/spawn.h"
#include "server/internal/shellsession/terminal.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wsapi/wsapi.h"

namespace {

using namespace corvanta;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerID = "bench";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "term_bench: %s\n", what.c_str());
  std::exit(1);
}

class Limits final : public wsapi::ConnLimits {
 public:
  bool AcquireSlot() override { return true; }
  void RegisterActive(std::shared_ptr<wsapi::Connection>) override {}
  void ReleaseSlot() override {}
  void UnregisterActive(std::shared_ptr<wsapi::Connection>) override {}
};

class NoState final : public wsapi::AppState {
 public:
  std::pair<uint64_t, std::optional<transport::Message>> LoadSessions() override { return {0, std::nullopt}; }
  std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology() override {
    return {0, std::nullopt};
  }
  std::pair<uint64_t, base::Signal> ObserveSessions() override { return {0, base::Signal()}; }
  std::pair<uint64_t, base::Signal> ObserveTopology() override { return {0, base::Signal()}; }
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

  // Opens terminal `id` on shell `sid` and presents its screen.
  void OpenShell(const std::string& id, const std::string& sid, const std::string& instance) {
    wire::ClientFrame f;
    auto* t = f.mutable_terminal();
    t->set_terminal_id(id);
    t->set_generation(1);
    auto* o = t->mutable_open();
    o->set_cols(120);
    o->set_rows(40);
    o->set_sid(sid);
    o->set_backend("shell");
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
  wsapi::Deps deps;
  deps.ReadTimeout = base::Hour;
  deps.Limits = std::make_shared<Limits>();
  deps.AppState = std::make_shared<NoState>();
  deps.TerminalBackend = wsapi::NewTerminalBackendRouter(kServerID, {{"shell", provider}}, nullptr);
  auto handler = std::make_shared<wsapi::MultiplexHandler>(deps);
  netadapter::Server server(std::make_shared<netadapter::HandlerFunc>(
      [handler](netadapter::ResponseWriter& w, netadapter::Request& r) {
        auto p = auth::NewDevicePrincipalForServer("bench-device", std::string(64, 'a'), std::string(64, 'b'));
        r.ctx = auth::ContextWithPrincipal(r.ctx, *p);
        handler->ServeHTTP(w, r);
      }));
  auto addr = server.Listen("127.0.0.1:0");
  if (!addr.ok()) Die(addr.error().Message());
  std::thread serving([&server] { (void)server.Serve(); });
  const std::string url = "ws://" + *addr + "/v3/ws";
  const std::string instance = service->BackendInstanceID();

  {
    if (!service->Create(base::Background(), "", "").ok()) Die("shell not created");
    Client c(url);
    c.OpenShell("t1", "sh-1", instance);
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

    // Resident size with more terminals open on their own shells.
    std::vector<std::unique_ptr<Client>> more;
    for (int i = 2; i <= terminals; i++) {
      if (!service->Create(base::Background(), "", "").ok()) Die("shell not created");
      auto extra = std::make_unique<Client>(url);
      extra->OpenShell("t1", "sh-" + std::to_string(i), instance);
      more.push_back(std::move(extra));
    }
    const int64_t rssN = ResidentKiB();
    std::printf("resident: %lld KiB with 1 terminal, %lld KiB with %d, %.0f KiB per additional terminal\n",
                static_cast<long long>(rss1), static_cast<long long>(rssN), terminals,
                static_cast<double>(rssN - rss1) / std::max(terminals - 1, 1));
  }
  server.Close();
  serving.join();
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
