// How much the attached tmux client slows a pane's output: bytes per second
// of `cat` of a large file, measured as the time the command takes,
//   - in a plain PTY that a reader drains,
//   - in a tmux pane watched by a plain `tmux attach` client in a PTY that a
//     reader drains,
//   - in a tmux pane watched by the attached session (read loop, scanners,
//     repaint router, output history).
//
//   tmux_attach_bench [MiB] [runs]   (default 32 MiB, 5 runs; medians reported)
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.h"
#include "server/internal/ptyproc/spawn.h"
#include "server/internal/ptysession/session.h"

namespace ps = corvanta::ptysession;
namespace pp = corvanta::ptyproc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kCols = 200;
constexpr uint16_t kRows = 50;

std::string tmuxPath;
std::string socketPath;

// This process's environment, never pointing at a tmux server it may run in.
base::process::Env ChildEnv() {
  base::process::Env env = base::process::Env::Current();
  env.Remove("TMUX");
  env.Set("TERM", "xterm-256color");
  return env;
}

std::string Tmux(const std::vector<std::string>& args) {
  base::process::Options o;
  o.argv = {tmuxPath, "-S", socketPath, "-f", "/dev/null"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = ChildEnv();
  o.out = base::process::Stdio::Pipe();
  o.err = base::process::Stdio::Pipe();
  base::process::Captured c = base::process::Capture(base::Background(), o, 120 * base::Second, 1 << 20);
  if (c.error) std::fprintf(stderr, "tmux %s: %s %s\n", args[0].c_str(), c.error.Message().c_str(), c.err.c_str());
  return c.out;
}

pp::Spawned Spawn(const std::vector<std::string>& argv) {
  pp::SpawnOptions o;
  o.argv = argv;
  o.env = ChildEnv();
  o.cols = kCols;
  o.rows = kRows;
  base::Result<pp::Spawned> s = pp::Spawn(o);
  if (!s.ok()) {
    std::fprintf(stderr, "spawn: %s\n", s.error().Message().c_str());
    std::exit(1);
  }
  return std::move(s).value();
}

void Drain(const std::shared_ptr<pp::File>& master) {
  std::string buf(32768, '\0');
  for (;;) {
    base::Result<size_t> n = master->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) return;
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double PlainPty(const std::string& file) {
  pp::Spawned s = Spawn({"cat", file});
  const Clock::time_point t0 = Clock::now();
  Drain(s.master);
  const double secs = Seconds(Clock::now() - t0);
  (void)s.process.Wait(base::Background());
  (void)s.master->Close();
  return secs;
}

void WaitForClients(size_t n) {
  for (int i = 0; i < 1000; ++i) {
    const std::string out = Tmux({"list-clients", "-t", "bench"});
    if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::fprintf(stderr, "tmux client did not attach\n");
  std::exit(1);
}

// The time the pane takes to cat the file and tell us it is done; the pane
// stays, so the session outlives the command.
double PaneCommand(const std::string& file) {
  const std::string cmd = "cat '" + file + "'; '" + tmuxPath + "' -S '" + socketPath + "' wait-for -S bench-done; exec sleep 1000000";
  const Clock::time_point t0 = Clock::now();
  Tmux({"respawn-pane", "-k", "-t", "bench", cmd});
  Tmux({"wait-for", "bench-done"});
  return Seconds(Clock::now() - t0);
}

double PlainAttach(const std::string& file) {
  pp::Spawned s = Spawn({tmuxPath, "-S", socketPath, "-f", "/dev/null", "attach-session", "-t", "bench"});
  std::thread reader([m = s.master] { Drain(m); });
  WaitForClients(1);
  const double secs = PaneCommand(file);
  (void)s.process.SendSignal(SIGKILL);
  (void)s.process.Wait(base::Background());
  (void)s.master->Close();
  reader.join();
  return secs;
}

double AttachedSession(const std::string& file) {
  pp::Spawned s = Spawn({tmuxPath, "-S", socketPath, "-f", "/dev/null", "-T", "sync", "attach-session", "-t", "bench"});
  auto core = pp::Session::New("$0", s.master, kCols, kRows, 24 * base::Hour);
  auto session = ps::Session::NewSession("", core);
  session->SetAttach(ps::NewAttachHandle(std::move(s.process)));
  std::thread reader([session] { session->ReadLoop(); });
  WaitForClients(1);
  const double secs = PaneCommand(file);
  session->Finish();
  reader.join();
  return secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 32;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  base::Result<std::string> tmux = base::process::LookPath("tmux");
  if (!tmux.ok()) {
    std::fprintf(stderr, "tmux not found\n");
    return 1;
  }
  tmuxPath = *tmux;
  char dir_template[] = "/tmp/tmux-attach-bench.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  socketPath = dir + "/sock";
  const std::string file = dir + "/big.txt";
  {
    std::ofstream out(file);
    std::string line;
    for (int i = 0; i < 150; ++i) line += static_cast<char>('!' + i % 90);
    line += '\n';
    const size_t total = static_cast<size_t>(mib) << 20;
    for (size_t n = 0; n < total; n += line.size()) out << line;
  }
  const double bytes = static_cast<double>(static_cast<size_t>(mib) << 20);
  {
    pp::Spawned server = Spawn({tmuxPath, "-S", socketPath, "-f", "/dev/null", "new-session", "-d", "-s", "bench", "-x",
                                std::to_string(kCols), "-y", std::to_string(kRows), "sleep 100000"});
    Drain(server.master);
    (void)server.process.Wait(base::Background());
  }

  std::vector<double> pty, plain, ours;
  for (int i = 0; i < runs; ++i) {
    pty.push_back(PlainPty(file));
    plain.push_back(PlainAttach(file));
    ours.push_back(AttachedSession(file));
  }
  Tmux({"kill-server"});
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());

  const double p = Median(pty), a = Median(plain), o = Median(ours);
  std::printf("cat of %d MiB, median of %d runs\n", mib, runs);
  std::printf("plain PTY:               %8.1f MiB/s (%.3f s)\n", bytes / p / (1 << 20), p);
  std::printf("tmux pane, tmux attach:  %8.1f MiB/s (%.3f s)\n", bytes / a / (1 << 20), a);
  std::printf("tmux pane, attached:     %8.1f MiB/s (%.3f s)\n", bytes / o / (1 << 20), o);
  std::printf("attached / tmux attach:  %.3f of the time (slowdown %+.1f%%)\n", o / a, (o / a - 1) * 100);
  std::printf("attached / plain PTY:    %.3f of the time\n", o / p);
  return 0;
}
